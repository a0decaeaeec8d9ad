/*
 * Turns a piece of terminal output into the path of an existing file or folder. The text is first
 * peeled of surrounding punctuation, then tried in widening readings: as it stands, without a line
 * and column suffix, and as a file URL with and without that suffix. Each reading goes through the
 * same lookup, which places relative text under the base folder and asks the file system. The
 * first reading that exists wins, so the literal ones come before those that cut something off.
 */
#include "files/terminal_path.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>

#include "core/text.h"
#include "files/local_files.h"

namespace tarnlex::files {
namespace {

constexpr std::array<std::pair<char, char>, 7> kTerminalPairs = {
    {{'"', '"'}, {'\'', '\''}, {'`', '`'}, {'(', ')'}, {'[', ']'}, {'<', '>'}, {'{', '}'}}};

// Strings rather than chars, because the full-width marks take several bytes in UTF-8 and have to
// be cut whole.
constexpr std::array<std::string_view, 21> kTrailingPunctuation = {
    ",", ";", ")", "]", "}", "\"", "'", "`", ".", "，", "；", "）", "】", "》", "」", "』", "。", "、", "：", "！", "？"};

constexpr std::string_view kLeadingPunctuation = "([{\"'`";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool path_exists(const std::string& path) {
    struct stat st {};
    // c_str() ends at the first NUL, so without this check stat would test a shorter path than the
    // one given. stat follows links, so a link whose target is gone counts as missing.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// A closing bracket that closes one opened in the text ("main.rs(12,5)") belongs to it: only an
// unmatched one is punctuation around the path.
bool closes_a_bracket(std::string_view text, std::string_view closer) {
    char open = closer == ")" ? '(' : closer == "]" ? '[' : closer == "}" ? '{' : 0;
    if (!open) return false;
    const auto opened = std::count(text.begin(), text.end(), open);
    const auto closed = std::count(text.begin(), text.end(), closer[0]);
    // In "main.rs(12,5)" one bracket opens and one closes, so the last one stays. In "main.rs)"
    // none opens against one that closes, and it is cut.
    return opened >= closed;
}

}  // namespace

std::string clean_terminal_text(const std::string& raw) {
    std::string text = raw;
    // One round can expose work for the next. With ("src/a.cpp"), the first round cuts the comma,
    // keeps the matched bracket and drops the leading (" pair; the second finds the closing
    // bracket unmatched and cuts it and the quote, leaving src/a.cpp. A third changes nothing and
    // returns.
    for (;;) {
        const std::size_t before = text.size();
        text = core::trim_unicode(core::lossy_utf8(text));
        for (auto [open, close] : kTerminalPairs)
            if (text.size() >= 2 && text.front() == open && text.back() == close) text = text.substr(1, text.size() - 2);
        for (bool cut = true; cut && !text.empty();) {
            cut = false;
            for (std::string_view p : kTrailingPunctuation)
                if (text.ends_with(p) && !closes_a_bracket(text, p)) {
                    text.resize(text.size() - p.size());
                    cut = true;
                    // Start the list again after each cut, since the mark now at the end may stand
                    // earlier in it.
                    break;
                }
        }
        std::size_t lead = 0;
        while (lead < text.size() && kLeadingPunctuation.find(text[lead]) != std::string_view::npos) ++lead;
        text.erase(0, lead);
        if (text.size() == before) return text;
    }
}

std::optional<std::string> resolve_terminal_path_in(const std::string& candidate, const std::optional<std::string>& base_dir) {
    if (candidate.empty()) return std::nullopt;
    std::string path = expand_tilde(candidate);
    if (!path.starts_with("/")) {
        // An empty base would turn "src/a.cpp" into "/src/a.cpp" and look it up from the root.
        if (!base_dir || core::trim_unicode(core::lossy_utf8(*base_dir)).empty()) return std::nullopt;
        path = base_dir->ends_with("/") ? *base_dir + path : *base_dir + "/" + path;
    }
    if (path_exists(path)) return core::lossy_utf8(path);
    // Tools that print Windows-style separators ("src\\main.rs") name the same file here.
    if (path.find('\\') != std::string::npos) {
        // Tried second, because a backslash is an ordinary character in a file name here and the
        // literal path has to win.
        std::string slashed = core::replace_all(path, "\\", "/");
        if (path_exists(slashed)) return core::lossy_utf8(slashed);
    }
    return std::nullopt;
}

// A real name can look like a position, as "copy(2)" does, so callers should try the whole text
// first.
std::string strip_position_suffix(const std::string& text) {
    if (text.find('(') != std::string::npos && text.ends_with(")")) {
        const std::size_t open = text.rfind('(');
        // For "main.rs(12,5)" the bracket opens at 7 of 13 characters, so 13 - 7 - 2 = 4
        // characters lie inside: "12,5".
        std::string_view inside = std::string_view(text).substr(open + 1, text.size() - open - 2);
        bool position = !inside.empty();
        for (char c : inside) position = position && (is_ascii_digit(c) || c == ':' || c == ',');
        if (position) return core::trim_unicode(text.substr(0, open));
    }
    std::string out = text;
    // Two rounds for line and column: "main.rs:12:5" becomes "main.rs:12", then "main.rs".
    for (int round = 0; round < 2; ++round) {
        const std::size_t colon = out.rfind(':');
        if (colon == std::string::npos) break;
        std::string_view after = std::string_view(out).substr(colon + 1);
        bool digits = !after.empty();
        for (char c : after) digits = digits && is_ascii_digit(c);
        // In "C:12" the colon follows a drive letter and stays.
        const bool drive = colon == 1 && is_ascii_letter(out[0]);
        if (!digits || drive) break;
        out.resize(colon);
    }
    return out;
}

std::optional<std::string> file_url_to_path(const std::string& text) {
    std::string_view rest;
    if (text.starts_with("file://") || text.starts_with("FILE://")) rest = std::string_view(text).substr(7);
    else return std::nullopt;
    if (rest.starts_with("localhost")) rest.remove_prefix(9);
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // An escape needs both hex digits; a "%" without them is copied as it is. Bytes are
        // gathered before the UTF-8 repair, because one character may be spread over several
        // escapes.
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
            i += 2;
        } else {
            bytes.push_back(rest[i]);
        }
    }
    std::string path = core::lossy_utf8(bytes);
    // "/C:/x" becomes "C:/x": the slash belongs to the URL, not to the drive path.
    if (path.size() >= 3 && path[0] == '/' && is_ascii_letter(path[1]) && path[2] == ':') path.erase(0, 1);
    if (path.empty()) return std::nullopt;
    return path;
}

std::optional<std::string> resolve_terminal_path(const std::string& raw, const std::optional<std::string>& base_dir) {
    const std::string k = clean_terminal_text(raw);
    if (k.empty()) return std::nullopt;
    if (auto hit = resolve_terminal_path_in(k, base_dir)) return hit;
    // Skipped when nothing was cut, which would only repeat the lookup just made.
    if (auto s = strip_position_suffix(k); s != k)
        if (auto hit = resolve_terminal_path_in(s, base_dir)) return hit;
    if (auto u = file_url_to_path(k)) {
        if (auto hit = resolve_terminal_path_in(*u, base_dir)) return hit;
        if (auto s = strip_position_suffix(*u); s != *u)
            if (auto hit = resolve_terminal_path_in(s, base_dir)) return hit;
    }
    return std::nullopt;
}

}  // namespace tarnlex::files
