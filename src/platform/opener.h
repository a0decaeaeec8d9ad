#pragma once
// Opening a folder with the desktop's default handler for folders (the file manager).
#include <filesystem>

#include "core/error.h"

namespace tarnlex::platform {

Fallible<void> open_folder(const std::filesystem::path& folder);
// An http(s) or mailto address in the desktop's default handler (the system browser).
Fallible<void> open_url(const std::string& uri);

}  // namespace tarnlex::platform
