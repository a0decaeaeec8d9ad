#pragma once
// Opening paths with the desktop's default handlers through GIO: a folder in the file manager,
// a file in the program registered for its type, an entry shown selected in its folder. No
// shell and no command line are ever built from a path.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace tarnlex::platform {

// The path (file or folder) with its default handler.
Fallible<void> open_path(const std::filesystem::path& path);
Fallible<void> open_folder(const std::filesystem::path& folder);
// A folder is opened; anything else is shown selected in its folder by the file manager's
// FileManager1 interface, or, where no file manager offers it, its folder is opened.
Fallible<void> reveal_path(const std::filesystem::path& path);
// A URL in the desktop's default handler for its scheme (the system browser, the mail program)
// or, for a file URL, its type. Callers decide which URLs they admit.
Fallible<void> open_url(const std::string& uri);

}  // namespace tarnlex::platform
