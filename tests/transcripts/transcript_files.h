#pragma once
// Building transcripts for the tests: lines as JSON, files with chosen modification times.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnlex::transcripts::testing {

using nlohmann::json;

// "2026-01-01T10:00:00.000Z" moved by seconds (may be negative).
std::string at(int seconds);
json user_line(const std::string& text, const std::string& ts, const std::string& uuid = "",
               const std::string& parent = "");
json assistant_line(const std::string& text, const std::string& ts, const std::string& uuid = "",
                    const std::string& parent = "");
// The user line Claude Code writes for /clear.
json clear_line(const std::string& ts);
void write_lines(const std::filesystem::path& path, const std::vector<json>& lines);
void set_mtime_ms(const std::filesystem::path& path, std::int64_t ms);
std::filesystem::path fixture(const std::string& name);

}  // namespace tarnlex::transcripts::testing
