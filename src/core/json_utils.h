#pragma once
// Atomic writes of JSON documents and the trailing-garbage repair of other tools' files.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/error.h"
#include "core/files.h"

namespace tarnlex::core {

// Writes value (sorted keys, two-space indent, no trailing newline) through a unique
// temporary file and rename(2), keeping the previous content in <name>.bak.
Fallible<void> write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value,
                                 NewFileMode mode = NewFileMode::Default);
// The same for a text kept byte for byte (another tool's document we never re-serialise).
Fallible<void> write_text_atomic(const std::filesystem::path& path, std::string_view text,
                                 NewFileMode mode = NewFileMode::Default);

enum class RepairOutcome { Healthy = 0, Missing = 1, Repaired = 2, Failed = 3 };
RepairOutcome repair_trailing_garbage(const std::filesystem::path& path);

}  // namespace tarnlex::core
