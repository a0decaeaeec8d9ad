#pragma once
// UTF-8 checks and cuts by character (code point), for texts read from other tools' files.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnlex::core {

// True when every byte sequence is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// The number of characters of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `count` characters of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnlex::core
