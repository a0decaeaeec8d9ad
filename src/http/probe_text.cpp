/*
 * Stateless text helpers for probes: each builds a new string from its input.
 */
#include "http/probe_text.h"

#include "core/text.h"

namespace tarnlex::http {

std::string normalize_base(std::string_view base_url) {
    return std::string(core::trim_trailing_slashes(core::trim_unicode(base_url)));
}

std::string body_excerpt(std::string_view body, std::size_t max_chars) {
    const std::string text = core::trim_unicode(core::lossy_utf8(body));
    // The ellipsis comes on top of the limit: 300 characters with a limit of 240 give 241.
    if (core::utf8_length(text) <= max_chars) return text;
    return std::string(core::utf8_prefix(text, max_chars)) + "…";
}

std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, since a negative char would index before kHex; byte 0xE9 becomes "%E9".
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace tarnlex::http
