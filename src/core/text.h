#pragma once
// Small text helpers shared by every area.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::utils {

// The text without leading and trailing spaces, tabs and line ends.
inline std::string trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n";
    auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The offset of the first invalid UTF-8 sequence, or none when the bytes are valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// ASCII letters lower-cased; every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Unicode case mapping of UTF-8 text, one code point at a time (the C library's simple
// mappings); bytes that are not valid UTF-8 pass through unchanged.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

}  // namespace tarnlex::utils
