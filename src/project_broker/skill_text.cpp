/*
 * Splits a skill's markdown into name, description and body, shortens descriptions, and scores
 * skills against a query. The parser works on views of its input from text_lines and copies out
 * what it keeps. Ranking takes two steps: skill_query_tokens turns the query into a sorted,
 * distinct token list, and skill_score looks for those tokens as substrings. No state is shared
 * between calls.
 */
#include "project_broker/skill_text.h"

#include <algorithm>

#include "core/text.h"

namespace tarnlex::project_broker {

namespace {

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' || s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

// Takes off the whole run of double quotes at each end, paired or not; single quotes stay. Text
// made only of quotes becomes empty.
std::string strip_quotes(std::string_view s) {
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    return std::string(s);
}

// The code points of valid UTF-8 text with their byte spans.
struct Char {
    char32_t cp;
    std::string_view bytes;
};
// The lead byte gives the length, and 0x7F >> len masks off its length bits: for C3 A9, 0xC3 &
// 0x1F is 3, then (3 << 6) | 0x29 is U+00E9. The spans point into the caller's text, which must
// outlive the result.
std::vector<Char> chars_of(std::string_view text) {
    std::vector<Char> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is shortened to the bytes left, so the loop
        // below never reads past the end.
        len = std::min(len, text.size() - at);
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        out.push_back({cp, text.substr(at, len)});
        at += len;
    }
    return out;
}

bool is_query_separator(char32_t cp) {
    static constexpr std::u32string_view kSeparators = U"，。、,.;；:：/\\|()（）[]【】\"'`<>";
    if (kSeparators.find(cp) != std::u32string_view::npos) return true;
    // Unicode White_Space.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// The views point into the text and hold no copy. "a\r\n\nb\n" gives "a", "" and "b"; an empty
// text gives no lines.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

SkillFrontMatter parse_skill_front_matter(std::string_view text) {
    SkillFrontMatter out;
    std::string_view rest = text;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    const auto lines = text_lines(rest);
    std::size_t closing = 0;
    if (!lines.empty() && trim_end(lines[0]) == "---")
        for (std::size_t i = 1; i < lines.size() && closing == 0; ++i)
            if (trim_end(lines[i]) == "---") closing = i;
    if (closing == 0) {
        // Taken from text, not rest, so a byte-order mark stays in the body here.
        out.body = std::string(text);
        return out;
    }
    for (std::size_t i = 1; i < closing; ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with("name:")) {
            out.name = strip_quotes(core::trim_unicode(line.substr(5)));
        } else if (line.starts_with("description:")) {
            const std::string value = core::trim_unicode(line.substr(12));
            // An empty value or a block marker means the description stands on the indented lines
            // below. Blank lines inside it are kept as empty ones, which leaves summary_line its
            // "\n\n" paragraph break. The block ends at the first unindented line or the closing
            // marker.
            if (value.empty() || value == "|" || value == ">" || value == "|-" || value == ">-") {
                std::string block;
                bool any = false;
                while (i + 1 < closing) {
                    const std::string_view next = lines[i + 1];
                    const bool blank = core::is_blank(next);
                    if (!blank && !next.starts_with(' ') && !next.starts_with('\t')) break;
                    if (any) block += '\n';
                    block += blank ? std::string() : core::trim_unicode(next);
                    any = true;
                    ++i;
                }
                out.description = core::trim_unicode(block);
            } else {
                out.description = strip_quotes(value);
            }
        }
    }
    // Joining with "\n" turns "\r\n" into "\n" and drops a final line end.
    for (std::size_t i = closing + 1; i < lines.size(); ++i) {
        if (i > closing + 1) out.body += '\n';
        out.body += lines[i];
    }
    return out;
}

std::string summary_line(std::string_view text, std::size_t n) {
    // Without a blank line cut is npos, and substr then takes the whole text.
    const std::size_t cut = text.find("\n\n");
    std::string line = core::replace_all(core::trim_unicode(text.substr(0, cut)), "\n", " ");
    return std::string(core::utf8_prefix(line, n));
}

CutText take_chars(std::string_view text, std::size_t n) {
    const std::string_view kept = core::utf8_prefix(text, n);
    return {std::string(kept), kept.size() < text.size()};
}

std::vector<std::string> skill_query_tokens(std::string_view query) {
    std::vector<std::string> tokens;
    auto take_piece = [&](std::string_view piece) {
        std::string trimmed = core::trim_unicode(piece);
        if (trimmed.empty()) return;
        const auto chars = chars_of(trimmed);
        const bool cjk = std::any_of(chars.begin(), chars.end(), [](const Char& c) { return c.cp >= 0x4E00 && c.cp <= 0x9FFF; });
        if (cjk) {
            // Overlapping pairs let a longer phrase match in part: 部署脚本 gives 部署, 署脚, 脚本 and
            // itself. A lone ideograph gives only itself, and a two-character piece repeats its
            // one pair, which the unique step below removes.
            for (std::size_t i = 0; i + 1 < chars.size(); ++i)
                tokens.push_back(std::string(chars[i].bytes) + std::string(chars[i + 1].bytes));
            tokens.push_back(trimmed);
        } else if (chars.size() >= 2) {
            tokens.push_back(core::unicode_lower(trimmed));
        }
    };
    std::size_t start = 0;
    for (const auto& c : chars_of(query)) {
        // The span lies inside query's own buffer, so the pointer difference is its byte offset.
        const auto offset = static_cast<std::size_t>(c.bytes.data() - query.data());
        if (!is_query_separator(c.cp)) continue;
        take_piece(query.substr(start, offset - start));
        start = offset + c.bytes.size();
    }
    take_piece(query.substr(start));
    // unique removes only neighbouring repeats, so the sort must come first.
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    return tokens;
}

// A token found in the name earns 7, since the name is part of the joined text too; repeated
// occurrences add nothing. Tokens "deploy" and "web" against "deploy-app" and "web server" score 7
// + 2 = 9.
std::size_t skill_score(const std::vector<std::string>& tokens, std::string_view name, std::string_view description) {
    const std::string lower_name = core::unicode_lower(name);
    const std::string lower_all = core::unicode_lower(std::string(name) + " " + std::string(description));
    std::size_t score = 0;
    for (const auto& token : tokens) {
        if (contains(lower_name, token)) score += 5;
        if (contains(lower_all, token)) score += 2;
    }
    return score;
}

}  // namespace tarnlex::project_broker
