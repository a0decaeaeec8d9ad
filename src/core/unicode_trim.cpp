/*
 * Trims Unicode white space from both ends of UTF-8 text, first forwards from the start, then
 * backwards from the end, and copies what lies between.
 */
#include "core/unicode_trim.h"

#include <utility>

namespace tarnlex::core {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point and length of the UTF-8 sequence at s[i] (lead byte taken at face value).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end counts as U+FFFD, which is no space, so trimming stops there.
    if (i + n > s.size()) return {0xFFFD, 1};
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

}  // namespace

std::string trim_unicode(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto [c, n] = code_point_at(s, b);
        if (!is_unicode_space(c)) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The lead byte's length must reach exactly to e, or the tail is malformed and stays. For
        // "a" and U+3000, start goes from 3 to 1, and 1 + 3 = 4 matches.
        auto [c, n] = code_point_at(s, start);
        if (!is_unicode_space(c) || start + n != e) break;
        e = start;
    }
    return std::string(s.substr(b, e - b));
}

}  // namespace tarnlex::core
