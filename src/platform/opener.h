#pragma once
// Opening a folder with the desktop's default handler for folders (the file manager).
#include <filesystem>

#include "core/error.h"

namespace tarnlex::platform {

Fallible<void> open_folder(const std::filesystem::path& folder);

}  // namespace tarnlex::platform
