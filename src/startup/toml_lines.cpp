#include "startup/toml_lines.h"

#include <sstream>

#include "core/text.h"

namespace tarnlex::startup {

// The dotted key path of a TOML key or table header text, quotes removed.
std::vector<std::string> toml_key_path(std::string_view text) {
    std::vector<std::string> parts;
    std::string cur;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
            else cur.push_back(c);
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            parts.push_back(core::trim(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(core::trim(cur));
    return parts;
}

// The header path of a table line ("[a.b]" or "[[a.b]]"), none for other lines.
std::optional<std::vector<std::string>> toml_header_path(std::string_view line) {
    auto t = core::trim(line);
    if (t.empty() || t[0] != '[') return std::nullopt;
    bool array = t.starts_with("[[");
    auto close = t.find(array ? "]]" : "]");
    if (close == std::string::npos) return std::nullopt;
    auto inner = std::string_view(t).substr(array ? 2 : 1, close - (array ? 2 : 1));
    return toml_key_path(inner);
}

// The key path of a "key = value" line, none for other lines.
std::optional<std::vector<std::string>> toml_assignment_key(std::string_view line) {
    auto t = core::trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '[') return std::nullopt;
    char quote = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '=') {
            return toml_key_path(std::string_view(t).substr(0, i));
        }
    }
    return std::nullopt;
}

// Net count of open brackets and braces on a line, outside strings and comments, so a value
// spread over several lines is removed whole.
int toml_bracket_balance(std::string_view line) {
    int depth = 0;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '#') break;
        if (c == '"' || c == '\'') quote = c;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') --depth;
    }
    return depth;
}

std::optional<std::size_t> toml_comment_start(std::string_view line, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return i;
        }
    }
    return std::nullopt;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace tarnlex::startup
