#pragma once
// Reading a version out of what a tool prints for "--version".
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::providers {

// The first whitespace-separated word that starts with an ASCII digit and holds a ".", cut after
// its last digit or "."; the whole text when no word qualifies.
std::string extract_version_token(std::string_view text);

// The version in a "--version" output: the first word that starts with a digit (after an optional
// "v") and holds a ".", cut after its last digit or "."; none when there is no such word or it is
// longer than a version can be. Terminal colour codes are dropped first.
std::optional<std::string> parse_version(std::string_view output);

// The text without terminal escape sequences (colours, cursor moves).
std::string strip_terminal_codes(std::string_view text);

}  // namespace tarnlex::providers
