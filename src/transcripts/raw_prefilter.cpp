#include "transcripts/raw_prefilter.h"

#include <algorithm>
#include <map>

#include "core/text.h"
#include "core/utf8_encode.h"

namespace tarnlex::transcripts {
namespace {

constexpr std::string_view kUnicodeEscape = "\\u";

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
    const std::size_t m = lower_.size();
    shift_.fill(m);
    for (std::size_t j = 0; j + 1 < m; ++j) {
        const auto c = static_cast<unsigned char>(lower_[j]);
        shift_[c] = m - 1 - j;
        if (c >= 'a' && c <= 'z') shift_[c - 'a' + 'A'] = m - 1 - j;
    }
}

std::size_t RawPrefilter::FoldSearcher::find(std::string_view text, std::size_t from) const {
    const std::size_t m = lower_.size();
    for (std::size_t i = from; i + m <= text.size();) {
        const char last = text[i + m - 1];
        if (lower_ascii_char(last) == lower_[m - 1]) {
            std::size_t j = 0;
            while (j + 1 < m && lower_ascii_char(text[i + j]) == lower_[j]) ++j;
            if (j + 1 == m) return i;
        }
        i += shift_[static_cast<unsigned char>(last)];
    }
    return std::string_view::npos;
}

RawPrefilter::RawPrefilter(std::string_view lower_query, std::string_view added_chars) {
    if (!core::is_valid_utf8(lower_query)) return;
    run_ = longest_literal_run(lower_query, core::unicode_lower(added_chars));
    applies_ = !run_.empty();
    if (!applies_) return;
    exact_anchors_.emplace_back(kUnicodeEscape);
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
    if (!applies_ || line.find(kUnicodeEscape) != std::string_view::npos) return true;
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
