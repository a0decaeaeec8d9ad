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

}  // namespace tarnlex::utils
