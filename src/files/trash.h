#pragma once
// Deleting from the file panel: the entry goes to the desktop's trash, where the user can
// restore it. The file-system root, the home folder and the system's own top folders are
// refused before anything is touched.
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::files {

Fallible<void> delete_to_trash(const std::string& path);

// The refusal for a path, if any ("拒绝删除..."), judged on its canonical form.
std::optional<std::string> trash_refusal(const std::string& path);

}  // namespace tarnlex::files
