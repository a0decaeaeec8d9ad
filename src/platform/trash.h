#pragma once
// The freedesktop trash: entries moved there can be restored from the file manager. GIO does
// the moving (home trash, or the volume's own .Trash-<uid>), so the info files match every
// desktop's.
#include <filesystem>

#include "core/error.h"

namespace tarnlex::platform {

// Moves the path itself (a link stays a link) to the trash; the error is GIO's text.
Fallible<void> move_to_trash(const std::filesystem::path& path);

}  // namespace tarnlex::platform
