#include "transcripts/raw_prefilter.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/text.h"
#include "core/utf8_encode.h"

namespace tarnlex::transcripts {
namespace {

constexpr std::string_view kUnicodeEscape = "\\u";
constexpr std::string_view kSlashEscape = "\\/";

char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

// Whether some placing of the two texts side by side shares at least one character position on
// which both agree: a match of `query` could then take part of its letters from `added`.
bool may_overlap(std::string_view query, std::string_view added) {
    if (query.empty() || added.empty()) return false;
    const auto n = static_cast<std::ptrdiff_t>(query.size()), m = static_cast<std::ptrdiff_t>(added.size());
    for (std::ptrdiff_t shift = 1 - m; shift < n; ++shift) {  // added[0] sits at query[shift]
        const std::ptrdiff_t from = std::max<std::ptrdiff_t>(shift, 0), to = std::min(n, shift + m);
        if (query.substr(from, to - from) == added.substr(from - shift, to - from)) return true;
    }
    return false;
}

// The query as a JSON string spells it on the raw line: the short escapes JSON writers use. A
// writer may also spell a slash as \/ or any character as a \u escape; the caller lets lines
// holding those through. None for a control character without a short escape (always \u).
std::optional<std::string> json_spelling(std::string_view query) {
    std::string out;
    for (char c : query) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
                out += c;
        }
    }
    return out;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

const std::vector<std::string>& chars_folding_to_ascii() {
    static const auto chars = [] {
        std::vector<std::string> out;
        for (const auto& [lower, sources] : upper_forms())
            if (lower.size() == 1) out.insert(out.end(), sources.begin(), sources.end());
        return out;
    }();
    return chars;
}

RawPrefilter::FoldSearcher::FoldSearcher(std::string lower) : lower_(std::move(lower)) {
    // English letters from the most to the least frequent; anything else counts as rarer still.
    constexpr std::string_view kByFrequency = " etaoinshrdlcumwfgypbvkjxqz";
    auto rank = [&](char c) {
        const auto at = kByFrequency.find(c);
        return at == std::string_view::npos ? kByFrequency.size() : at;
    };
    for (std::size_t i = 1; i < lower_.size(); ++i)
        if (rank(lower_[i]) > rank(lower_[rare_])) rare_ = i;
    const char c = lower_[rare_];
    if (c >= 'a' && c <= 'z') rare_upper_ = static_cast<char>(c - 'a' + 'A');
}

std::size_t RawPrefilter::FoldSearcher::find(std::string_view text, std::size_t from) const {
    const std::size_t m = lower_.size();
    if (text.size() < m || from > text.size() - m) return std::string_view::npos;
    const char* const begin = text.data();
    const char* const last = begin + (text.size() - m) + rare_;  // the last place the rare byte may sit
    auto next_of = [&](char c, const char* at) -> const char* {
        if (!c || at > last) return nullptr;
        return static_cast<const char*>(std::memchr(at, c, static_cast<std::size_t>(last - at) + 1));
    };
    const char* lower_at = next_of(lower_[rare_], begin + from + rare_);
    const char* upper_at = next_of(rare_upper_, begin + from + rare_);
    while (lower_at || upper_at) {
        const char* at = !upper_at || (lower_at && lower_at < upper_at) ? lower_at : upper_at;
        const std::size_t start = static_cast<std::size_t>(at - begin) - rare_;
        std::size_t j = 0;
        while (j < m && lower_ascii_char(begin[start + j]) == lower_[j]) ++j;
        if (j == m) return start;
        if (at == lower_at) lower_at = next_of(lower_[rare_], at + 1);
        else upper_at = next_of(rare_upper_, at + 1);
    }
    return std::string_view::npos;
}

RawPrefilter::RawPrefilter(std::string_view lower_query, const std::vector<std::string_view>& added_texts) {
    if (!core::is_valid_utf8(lower_query)) return;
    std::string added_chars;
    bool overlaps = false;
    for (auto added : added_texts) {
        const std::string lower = core::unicode_lower(added);
        overlaps = overlaps || may_overlap(lower_query, lower);
        added_chars += lower;
    }
    // A match that cannot reach into anything the reader adds lies inside one JSON string, which
    // spells the whole query; otherwise only a run free of the added characters is certain.
    auto whole = overlaps ? std::nullopt : json_spelling(lower_query);
    run_ = whole ? *whole : longest_literal_run(lower_query, added_chars);
    applies_ = !run_.empty();
    if (!applies_) return;
    exact_anchors_.emplace_back(kUnicodeEscape);
    if (whole && lower_query.find('/') != std::string_view::npos) exact_anchors_.emplace_back(kSlashEscape);
    always_pass_ = exact_anchors_.size();
    if (is_ascii(run_)) {
        ascii_searcher_.emplace(run_);
        for (const auto& ch : chars_folding_to_ascii())
            if (run_.find(core::unicode_lower(ch)) != std::string::npos) folds_to_ascii_.push_back(ch);
        exact_anchors_.insert(exact_anchors_.end(), folds_to_ascii_.begin(), folds_to_ascii_.end());
        return;
    }
    // A line matching a non-ASCII run spells its first non-ASCII character in one of its forms.
    std::size_t at = 0;
    while (static_cast<unsigned char>(run_[at]) < 0x80) ++at;
    const std::string ch(first_char(std::string_view(run_).substr(at)));
    exact_anchors_.push_back(ch);
    if (auto forms = upper_forms().find(ch); forms != upper_forms().end())
        exact_anchors_.insert(exact_anchors_.end(), forms->second.begin(), forms->second.end());
}

bool RawPrefilter::may_match(std::string_view line) const {
    if (!applies_) return true;
    for (std::size_t k = 0; k < always_pass_; ++k)
        if (line.find(exact_anchors_[k]) != std::string_view::npos) return true;
    if (ascii_searcher_) {
        if (ascii_searcher_->find(line, 0) != std::string_view::npos) return true;
        if (std::none_of(folds_to_ascii_.begin(), folds_to_ascii_.end(),
                         [&](const std::string& ch) { return line.find(ch) != std::string_view::npos; }))
            return false;
    }
    return core::unicode_lower(line).find(run_) != std::string::npos;
}

RawPrefilter::Scan::Scan(const RawPrefilter& filter, std::string_view block) : filter_(filter), block_(block) {
    const std::size_t anchors = filter_.exact_anchors_.size() + (filter_.ascii_searcher_ ? 1 : 0);
    for (std::size_t k = 0; k < anchors; ++k) found_.push_back(find(k, 0));
}

std::size_t RawPrefilter::Scan::find(std::size_t anchor, std::size_t from) const {
    if (anchor < filter_.exact_anchors_.size()) return block_.find(filter_.exact_anchors_[anchor], from);
    return filter_.ascii_searcher_->find(block_, from);
}

std::size_t RawPrefilter::Scan::next(std::size_t from) {
    std::size_t first = std::string_view::npos;
    for (std::size_t k = 0; k < found_.size(); ++k) {
        if (found_[k] != std::string_view::npos && found_[k] < from) found_[k] = find(k, from);
        first = std::min(first, found_[k]);
    }
    return first;
}

}  // namespace tarnlex::transcripts
