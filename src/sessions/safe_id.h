#pragma once
// Ids that become part of a file name (memory prompt files, checkpoint snapshots, transcript
// copies) are accepted only when they cannot name anything but one plain file.
#include <string_view>

#include "core/error.h"

namespace tarnlex::sessions {

// True for a non-empty id made only of ASCII letters, digits, "_" and "-".
bool is_file_safe_id(std::string_view id);
// The refusal "{what} 含有不允许的字符: {id}" (or "{what} 不能为空") unless is_file_safe_id.
Result<void> require_file_safe_id(std::string_view what, std::string_view id);

}  // namespace tarnlex::sessions
