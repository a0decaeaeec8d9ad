#pragma once
// Small text helpers shared by every area: trimming and UTF-8 checks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::core {

// The text without leading and trailing ASCII white space (space, tab, line ends, form feed, vertical tab).
std::string trim(std::string_view s);

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The offset of the first invalid UTF-8 sequence (a stray or cut-off byte, an overlong form, a
// surrogate, a value past U+10FFFF), or none when the bytes are valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tarnlex::core
