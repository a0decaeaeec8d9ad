#pragma once
// Another program's JSON file written back with our changes only: a member whose value did not
// change keeps its text byte for byte (its spacing, an inline array, its escapes and number forms,
// the text around the document such as the final newline), and a new member is laid out like its
// siblings. Every JSON write over an existing file goes through here.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::core {

// The text of `updated` written over `original`; none when `original` is not one JSON document
// the patch can follow (it does not parse, or an object repeats a key). Members keep the
// original's order, new ones follow in `updated`'s order.
std::optional<std::string> patch_json_text(std::string_view original, const nlohmann::ordered_json& updated);

// The text to write `value` to `path` with: patched over the file there, or the two-space
// pretty form when there is none (or it cannot be followed). Throws what the serialiser throws.
std::string json_text_over(const std::filesystem::path& path, const nlohmann::json& value);
std::string json_text_over(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace tarnlex::core
