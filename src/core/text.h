#pragma once
// Small text helpers shared by every area: trimming and UTF-8 checks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::core {

// The text without leading and trailing ASCII white space (space, tab, line ends, form feed, vertical tab).
std::string trim(std::string_view s);

// The length of the valid UTF-8 sequence that starts at text[i], or 0 when none does (a stray or
// cut-off byte, an overlong form, a surrogate, a value past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
// The offset of the first byte that starts no valid sequence, or none for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);
// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace tarnlex::core
