#pragma once
// Reading one record of another tool's JSON-lines file without exceptions.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnlex::providers {

// The lines of a whole-file text (split at "\n"; a "\r" stays for the caller's trim).
std::vector<std::string_view> split_lines(std::string_view text);

// The line's value; null for a blank line or one that is not JSON.
nlohmann::json parse_json_line(std::string_view line);

// obj[key] when obj is an object and the member is a string, else null.
const std::string* string_member(const nlohmann::json& obj, std::string_view key);

// True when the record's "type" is the text `type`.
bool type_is(const nlohmann::json& record, std::string_view type);

// obj[key] when obj is an object and the member is a non-negative integer, else none.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& obj, std::string_view key);
// An integer JSON value that fits a signed 64-bit number, else none.
std::optional<std::int64_t> i64_value(const nlohmann::json& value);

// A message's "content" as text: a string as it is, else the "text" of every part whose "type" is
// one of `types`, joined with one blank; none for any other value or when no part has text.
std::optional<std::string> content_text(const nlohmann::json& content,
                                        std::initializer_list<std::string_view> types = {"text"});

// The member at a path of object keys (obj["a"]["b"]...), or null when any step is missing.
const nlohmann::json& member_at(const nlohmann::json& obj, std::initializer_list<std::string_view> keys);

}  // namespace tarnlex::providers
