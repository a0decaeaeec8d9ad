#pragma once
// Reading a version out of what a tool prints for "--version".
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::providers {

// The text without leading and trailing ASCII white space.
std::string trim(std::string_view text);

// The first whitespace-separated word that starts with an ASCII digit and holds a ".", cut after
// its last digit or "."; the whole text when no word qualifies.
std::string extract_version_token(std::string_view text);

// The version in a "--version" output, or none (token too long, or no version-like text at all).
std::optional<std::string> parse_version(std::string_view output);

}  // namespace tarnlex::providers
