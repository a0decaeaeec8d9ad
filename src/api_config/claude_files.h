#pragma once
// Reading and writing Claude Code's JSON files and credential copies. Documents keep the key order
// their owner wrote, so a change rewrites only what it changes. A file that exists but
// cannot be read, does not parse or is not an object is refused and never rewritten; credential
// files and every copy of them are 0600. Errors are Custom: display() is the plain text.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::api_config {

// path as a JSON object: a missing or blank file is an empty object. Errors:
// "读取 {label} 失败: {e}", "解析 {label} 失败（拒绝覆盖以保护用户配置）: {e}", and not_object.
Result<nlohmann::ordered_json> read_json_object(const std::filesystem::path& path, std::string_view label,
                                          std::string_view not_object);
// settings.json with the refusal of the shared convention for a top level that is not an object.
Result<nlohmann::ordered_json> read_claude_settings_file(const std::filesystem::path& path);
// .claude.json with its own refusal ".claude.json 顶层不是 JSON 对象，拒绝覆盖".
Result<nlohmann::ordered_json> read_claude_json_file(const std::filesystem::path& path);

// Writes doc through the atomic writer (keeps <path>.bak), owner-only: settings.json and
// .claude.json receive keys here; errors "写入 {label} 失败: {e}".
Result<void> write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& doc, std::string_view label);

// The whole text of a file, or none when it does not exist; errors carry the system's text.
Result<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path);
// Writes a credential text byte for byte, 0600 (also over a wider existing file).
Result<void> write_credential_text(const std::filesystem::path& path, std::string_view text);
// Renames a credential file and leaves the new name 0600.
Result<void> rename_credential(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies a credential file to a new name, 0600.
Result<void> copy_credential(const std::filesystem::path& from, const std::filesystem::path& to);

// "<local %Y%m%d-%H%M%S>-<first 6 characters of a fresh UUID>".
std::string backup_stamp();

bool path_exists(const std::filesystem::path& path);

}  // namespace tarnlex::api_config
