#pragma once
// The times of other tools' session files as the listings show them.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnlex::providers {

// Seconds since the epoch of a file's last write / creation (birth); none when unavailable
// (creation needs a file system that records it).
std::optional<std::time_t> file_modified_time(const std::filesystem::path& path);
std::optional<std::time_t> file_created_time(const std::filesystem::path& path);

// Local time "%Y-%m-%d %H:%M:%S"; "" when it cannot be converted.
std::string local_time_text(std::time_t seconds);

}  // namespace tarnlex::providers
