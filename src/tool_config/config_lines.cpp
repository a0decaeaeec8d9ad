/*
 * Splits text into lines without copying it and escapes values for quoted TOML strings.
 */
#include "tool_config/config_lines.h"

namespace tarnlex::tool_config {

// The views point into text, which must outlive them. "a\r\nb\r" gives "a" and "b\r": the last
// "\r" has no "\n" after it and stays.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// One pass over the input, so a backslash added here is not escaped again.
std::string toml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace tarnlex::tool_config
