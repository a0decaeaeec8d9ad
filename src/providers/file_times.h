#pragma once
// The times of other tools' session files as the listings show them.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnlex::providers {

// True when something exists at path (an error counts as nothing).
bool path_exists(const std::filesystem::path& path);

// Seconds since the epoch of a file's last write / creation (birth); none when unavailable
// (creation needs a file system that records it).
std::optional<std::time_t> file_modified_time(const std::filesystem::path& path);
std::optional<std::time_t> file_created_time(const std::filesystem::path& path);

// Local time "%Y-%m-%d %H:%M:%S"; "" when it cannot be converted.
std::string local_time_text(std::time_t seconds);

// The local time of a file time, "" when there is none.
std::string local_time_or_empty(std::optional<std::time_t> seconds);

// Milliseconds since the epoch as local time: divided by 1000 rounding down (the stores of Kimi,
// CodeBuddy and Pi) or towards zero (OpenCode's); "" when out of range.
std::string local_time_of_millis_floor(std::int64_t millis);
std::string local_time_of_millis_trunc(std::int64_t millis);
// An integer JSON value of milliseconds as local time, rounding down; none for any other value
// or one out of range.
std::optional<std::string> local_time_of_millis_value(const nlohmann::json& value);
// An RFC 3339 text as local time, or none when it does not parse.
std::optional<std::string> local_time_of_rfc3339(std::string_view text);

}  // namespace tarnlex::providers
