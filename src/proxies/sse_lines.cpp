/*
 * Extracts the payload of one complete line, copying text only for invalid UTF-8 or a non-ASCII
 * byte at an end.
 */
#include "proxies/sse_lines.h"

#include "core/text.h"

namespace tarnlex::proxies {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// White space off both ends; the Unicode rule only where a non-ASCII byte stands at an end.
std::string_view trim_line(std::string_view s, std::string& storage) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    // Every byte of a non-ASCII UTF-8 character is at least 0x80, so checking the two end bytes is
    // enough.
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
        storage = core::trim_unicode(s);
        return storage;
    }
    return s;
}

}  // namespace

std::optional<std::string_view> SseDataLines::data_payload(std::string_view raw) {
    if (!core::is_valid_utf8(raw)) {
        decoded_ = core::lossy_utf8(raw);
        raw = decoded_;
    }
    const std::string_view text = trim_line(raw, line_storage_);
    if (!text.starts_with("data:")) return std::nullopt;
    // Separate storage is needed because text may already point into line_storage_. "data: hi\r"
    // gives "hi".
    return trim_line(text.substr(5), payload_storage_);
}

}  // namespace tarnlex::proxies
