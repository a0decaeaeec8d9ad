#include "core/text.h"

namespace tarnlex::core {
namespace {
// The length of the valid sequence starting at i, or 0 with bad set to how many bytes to skip.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
    unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    if (len == 0) { bad = 1; return 0; }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
        unsigned char b = s[i + j];
        unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
    }
    if (j == len) return len;
    bad = j;
    return 0;
}
}  // namespace

std::string trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t bad = 0;
        if (auto len = utf8_sequence(s, n, i, bad)) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        std::size_t bad = 0;
        auto len = utf8_sequence(s, n, i, bad);
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

}  // namespace tarnlex::core
