#pragma once
// Project probes over local folders: which known application framework a project is built on.
// Reads only; never fails, an unreadable marker simply does not count.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnlex::files {

struct FrameworkInfo {
    std::string id;
    std::string name;
};
nlohmann::ordered_json to_json(const FrameworkInfo& info);

// The Selvo Plus UniApp family when its marker files and folders score at least 2.
std::optional<FrameworkInfo> detect_framework(const std::filesystem::path& project);

}  // namespace tarnlex::files
