/*
 * Turns caller strings and numbers into JavaScript source text that script builders join into
 * their scripts, so that a quote or line end inside a value stays part of that value.
 */
#include "browser/js_literal.h"

#include <cmath>
#include <fmt/format.h>

namespace tarnlex::browser {

std::string js_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // U+2028 and U+2029 end a line inside a script, as a line feed does.
        if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Skips the two continuation bytes; the loop's own increment passes the first byte.
            i += 2;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string js_number(double value) {
    if (!std::isfinite(value)) return "0";
    if (value == std::trunc(value) && std::fabs(value) < 1e15) return fmt::format("{:.0f}", value);
    auto shortest = fmt::format("{}", value);
    if (shortest.find_first_of("eE") == std::string::npos) return shortest;
    // 1e-7 comes out above as "1e-07", so it is written with twenty decimals and the trailing
    // zeros are cut, giving "0.0000001"; 1e-25 rounds to nothing and ends as "0".
    auto fixed = fmt::format("{:.20f}", value);
    while (fixed.back() == '0') fixed.pop_back();
    if (fixed.back() == '.') fixed.pop_back();
    return fixed;
}

}  // namespace tarnlex::browser
