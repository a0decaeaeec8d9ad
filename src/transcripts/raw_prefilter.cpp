#include "transcripts/raw_prefilter.h"

#include <algorithm>
#include <functional>
#include <map>

#include "core/text.h"
#include "core/utf8_encode.h"

namespace tarnlex::transcripts {
namespace {

constexpr std::string_view kUnicodeEscape = "\\u";

// Every character whose lower-case form differs from it, grouped by that form: the characters
// a lower-cased query character can stand for in the text besides itself. Case mappings live
// below U+20000.
const std::map<std::string, std::vector<std::string>>& upper_forms() {
    static const auto forms = [] {
        std::map<std::string, std::vector<std::string>> out;
        for (char32_t cp = 0x80; cp < 0x20000; ++cp) {
            if (cp >= 0xD800 && cp < 0xE000) continue;
            std::string ch;
            core::append_utf8(cp, ch);
            std::string lower = core::unicode_lower(ch);
            if (lower != ch) out[std::move(lower)].push_back(std::move(ch));
        }
        return out;
    }();
    return forms;
}

// The first character of UTF-8 text.
std::string_view first_char(std::string_view text) {
    std::size_t len = 1;
    while (len < text.size() && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) ++len;
    return text.substr(0, len);
}

char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_literal_char(std::string_view ch, std::string_view added_chars) {
    const auto b = static_cast<unsigned char>(ch[0]);
    if (b < 0x20 || ch == "\"" || ch == "\\" || ch == "/") return false;
    return added_chars.find(ch) == std::string_view::npos;
}

// The longest run of characters that a line must spell literally when its text holds them: no
// JSON escapes and none of the reader's own characters. Any match of the query holds it, within
// one JSON string of the line.
std::string longest_literal_run(std::string_view query, std::string_view added_chars) {
    std::string_view best;
    std::size_t run = 0;
    for (std::size_t i = 0; i < query.size();) {
        const auto ch = first_char(query.substr(i));
        if (!is_literal_char(ch, added_chars)) run = i + ch.size();
        i += ch.size();
        if (i - run > best.size()) best = query.substr(run, i - run);
    }
    return std::string(best);
}

}  // namespace

RawPrefilter::RawPrefilter(std::string_view lower_query, std::string_view added_chars) {
    if (!core::is_valid_utf8(lower_query)) return;
    query_ = longest_literal_run(lower_query, core::unicode_lower(added_chars));
    applies_ = !query_.empty();
    if (!applies_) return;
    ascii_ = std::all_of(query_.begin(), query_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    anchors_.emplace_back(kUnicodeEscape);
    if (ascii_) {
        anchors_.push_back(query_);
        for (const auto& [lower, sources] : upper_forms())
            if (lower.size() == 1 && query_.find(lower) != std::string::npos)
                folds_to_ascii_.insert(folds_to_ascii_.end(), sources.begin(), sources.end());
        anchors_.insert(anchors_.end(), folds_to_ascii_.begin(), folds_to_ascii_.end());
        const std::boyer_moore_horspool_searcher searcher(
            query_.begin(), query_.end(), [](char c) { return std::hash<char>()(lower_ascii_char(c)); },
            [](char a, char b) { return lower_ascii_char(a) == lower_ascii_char(b); });
        ascii_find_ = [searcher](std::string_view line) {
            return std::search(line.begin(), line.end(), searcher) != line.end();
        };
        return;
    }
    // A line matching a non-ASCII query spells its first non-ASCII character in one of its forms.
    std::size_t at = 0;
    while (static_cast<unsigned char>(query_[at]) < 0x80) ++at;
    const std::string ch(first_char(std::string_view(query_).substr(at)));
    anchors_.push_back(ch);
    if (auto forms = upper_forms().find(ch); forms != upper_forms().end())
        anchors_.insert(anchors_.end(), forms->second.begin(), forms->second.end());
}

bool RawPrefilter::may_match(std::string_view line) const {
    if (!applies_ || line.find(kUnicodeEscape) != std::string_view::npos) return true;
    if (ascii_) {
        if (ascii_find_(line)) return true;
        if (std::none_of(folds_to_ascii_.begin(), folds_to_ascii_.end(),
                         [&](const std::string& ch) { return line.find(ch) != std::string_view::npos; }))
            return false;
    }
    return core::unicode_lower(line).find(query_) != std::string::npos;
}

}  // namespace tarnlex::transcripts
