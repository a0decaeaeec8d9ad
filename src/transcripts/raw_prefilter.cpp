#include "transcripts/raw_prefilter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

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

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four hex digits at `at`, or none.
std::optional<char32_t> code_unit(std::string_view line, std::size_t at) {
    if (line.size() < at + 4) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int h = hex_digit(line[at + i]);
        if (h < 0) return std::nullopt;
        unit = unit << 4 | static_cast<char32_t>(h);
    }
    return unit;
}

// A string's text with its escapes decoded. A bad escape stays as it is written and a lone
// surrogate becomes U+FFFD: the parser refuses such a line, so what they turn into does not matter.
std::string decode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto* hit = static_cast<const char*>(std::memchr(text.data() + i, '\\', text.size() - i));
        const std::size_t at = hit ? static_cast<std::size_t>(hit - text.data()) : text.size();
        out.append(text.substr(i, at - i));
        if (at + 1 >= text.size()) {
            out.append(text.substr(at));
            break;
        }
        i = at + 2;
        switch (const char e = text[at + 1]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = code_unit(text, i);
                if (!unit) break;
                i += 4;
                char32_t cp = *unit;
                if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(i, 2) == kUnicodeEscape) {
                    if (auto low = code_unit(text, i + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        i += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate: the parser refuses the text
                core::append_utf8(cp, out);
                break;
            }
            default: out += e;  // a quote, a backslash or a slash stands for itself
        }
    }
    return out;
}

// Whether the string around `from` is a key: the first quote at or after it that ends a string
// (after an even run of backslashes) is followed by a colon. A place outside every string (in a
// literal or a number) may be taken either way: no text lies there.
bool ends_in_key(std::string_view line, std::size_t from) {
    for (std::size_t at = line.find('"', from); at != std::string_view::npos; at = line.find('"', at + 1)) {
        std::size_t run = 0;
        while (at > run && line[at - run - 1] == '\\') ++run;
        if (run % 2) continue;
        std::size_t after = at + 1;
        while (after < line.size() && (line[after] == ' ' || line[after] == '\t' || line[after] == '\n' || line[after] == '\r')) ++after;
        return after < line.size() && line[after] == ':';
    }
    return false;
}

// The texts of a line's JSON strings that are values, not keys (no key's text is ever part of a
// message), decoded; `store` keeps the decoded ones. In valid JSON a quote outside a string opens
// one, and inside it the first quote after an even run of backslashes closes it. False when a
// string is left open: such a line is no JSON, and parsing skips it.
bool value_texts(std::string_view line, std::vector<std::string_view>& out, std::deque<std::string>& store) {
    for (std::size_t i = 0;;) {
        const auto* open = static_cast<const char*>(std::memchr(line.data() + i, '"', line.size() - i));
        if (!open) return true;
        const std::size_t start = static_cast<std::size_t>(open - line.data()) + 1;
        std::size_t end = start;
        for (;;) {
            const auto* quote = static_cast<const char*>(std::memchr(line.data() + end, '"', line.size() - end));
            if (!quote) return false;
            std::size_t at = static_cast<std::size_t>(quote - line.data()), run = 0;
            while (at - run > start && line[at - run - 1] == '\\') ++run;
            end = at;
            if (run % 2 == 0) break;
            ++end;
        }
        std::size_t after = end + 1;
        while (after < line.size() && (line[after] == ' ' || line[after] == '\t' || line[after] == '\n' || line[after] == '\r')) ++after;
        const bool key = after < line.size() && line[after] == ':';
        if (!key) {
            const std::string_view text = line.substr(start, end - start);
            if (text.find('\\') != std::string_view::npos) {
                store.push_back(decode_escapes(text));
                out.emplace_back(store.back());
            } else {
                out.push_back(text);
            }
        }
        i = end + 1;
    }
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

namespace {

bool folds_to_ascii(char32_t cp) {
    static const auto code_points = [] {
        std::vector<char32_t> out;
        for (const auto& ch : chars_folding_to_ascii()) {
            char32_t c = 0;
            for (std::size_t i = 0; i < ch.size(); ++i)
                c = i == 0 ? static_cast<unsigned char>(ch[0]) & (ch.size() == 2 ? 0x1F : ch.size() == 3 ? 0x0F : 0x07)
                           : c << 6 | (static_cast<unsigned char>(ch[i]) & 0x3F);
            out.push_back(c);
        }
        return out;
    }();
    return std::find(code_points.begin(), code_points.end(), cp) != code_points.end();
}

}  // namespace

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

RawPrefilter::Needle::Needle(std::string plain, bool exact) : exact_(exact) {
    if (exact_) {
        anchors_.push_back(plain);
        spelled_ = Form{plain, std::nullopt};
        plain_ = Form{std::move(plain), std::nullopt};
        return;
    }
    if (auto spelled = json_spelling(plain)) spelled_ = Form{std::move(*spelled), std::nullopt};
    plain_.text = std::move(plain);
    const std::string& text = plain_.text;
    if (is_ascii(text)) {
        plain_.ascii.emplace(text);
        if (spelled_) spelled_->ascii.emplace(spelled_->text);
        for (const auto& ch : chars_folding_to_ascii())
            if (text.find(core::unicode_lower(ch)) != std::string::npos) anchors_.push_back(ch);
        return;
    }
    // A line holding a non-ASCII text spells its first non-ASCII character in one of its forms.
    std::size_t at = 0;
    while (static_cast<unsigned char>(text[at]) < 0x80) ++at;
    const std::string ch(first_char(std::string_view(text).substr(at)));
    anchors_.push_back(ch);
    if (auto forms = upper_forms().find(ch); forms != upper_forms().end())
        anchors_.insert(anchors_.end(), forms->second.begin(), forms->second.end());
}

bool RawPrefilter::Needle::held_in(const Form& form, std::string_view line) const {
    if (exact_) return line.find(form.text) != std::string_view::npos;
    if (form.ascii) {
        if (form.ascii->find(line, 0) != std::string_view::npos) return true;
        // Only a character folding into the text can spell it otherwise.
        if (anchors_.empty()) return false;
    }
    if (std::none_of(anchors_.begin(), anchors_.end(),
                     [&](const std::string& a) { return line.find(a) != std::string_view::npos; }))
        return false;
    return core::unicode_lower(line).find(form.text) != std::string::npos;
}

bool RawPrefilter::Needle::held_by(std::string_view text) const { return held_in(plain_, text); }

bool RawPrefilter::Needle::held_as_spelled(std::string_view line) const {
    if (!spelled_) return false;
    const Form& form = *spelled_;
    if (exact_ || form.ascii) {
        auto next = [&](std::size_t from) { return exact_ ? line.find(form.text, from) : form.ascii->find(line, from); };
        for (auto at = next(0); at != std::string_view::npos; at = next(at + 1))
            if (!ends_in_key(line, at + form.text.size())) return true;
        // Only a character folding into the text can spell it otherwise.
        if (exact_ || anchors_.empty()) return false;
    }
    // Found on the lower-cased line, whose offsets are not the line's: any place will do.
    if (std::none_of(anchors_.begin(), anchors_.end(),
                     [&](const std::string& a) { return line.find(a) != std::string_view::npos; }))
        return false;
    return core::unicode_lower(line).find(form.text) != std::string::npos;
}

const RawPrefilter::FoldSearcher* RawPrefilter::Needle::spelled_ascii() const {
    return spelled_ && spelled_->ascii ? &*spelled_->ascii : nullptr;
}

const std::vector<std::string>& RawPrefilter::Needle::spelled_anchors() const {
    static const std::vector<std::string> kNone;
    return spelled_ ? anchors_ : kNone;
}

std::size_t RawPrefilter::Anchor::find(std::string_view block, std::size_t from) const {
    return fold ? fold->find(block, from) : block.find(exact, from);
}

// The ways a match of the query may lie over one occurrence of `added` in the text: for each
// placing where they agree, the line holds the trigger and spells each part of the query beside
// it that cannot reach into any added text (that part lies inside one JSON string).
void RawPrefilter::add_ways_over(std::string_view q, std::string_view added, std::string_view trigger,
                                 const std::vector<std::string>& all_added) {
    const auto n = static_cast<std::ptrdiff_t>(q.size()), m = static_cast<std::ptrdiff_t>(added.size());
    for (std::ptrdiff_t shift = 1 - m; shift < n; ++shift) {  // added[0] sits at q[shift]
        const std::ptrdiff_t from = std::max<std::ptrdiff_t>(shift, 0), to = std::min(n, shift + m);
        if (q.substr(from, to - from) != added.substr(from - shift, to - from)) continue;
        std::vector<Needle> way;
        std::array<std::string_view, 2> parts = {q.substr(0, from), q.substr(to)};
        // The longer part first: it is the one looked for in a block.
        if (parts[0].size() < parts[1].size()) std::swap(parts[0], parts[1]);
        for (auto part : parts) {
            if (part.empty() || std::any_of(all_added.begin(), all_added.end(),
                                            [&](const std::string& a) { return may_overlap(part, a); }))
                continue;
            way.emplace_back(std::string(part), false);
        }
        if (!trigger.empty()) way.emplace_back(std::string(trigger), true);
        ways_.push_back(std::move(way));
    }
}

RawPrefilter::RawPrefilter(std::string_view lower_query, const std::vector<AddedText>& added_texts) {
    if (lower_query.empty() || !core::is_valid_utf8(lower_query)) return;
    slash_ = lower_query.find('/') != std::string_view::npos;
    // A match inside one JSON string: the line holds the whole query.
    ways_.push_back({});
    ways_.back().emplace_back(std::string(lower_query), false);
    std::vector<std::string> all_added;
    for (const auto& added : added_texts) all_added.push_back(core::unicode_lower(added.text));
    for (std::size_t i = 0; i < added_texts.size(); ++i)
        if (may_overlap(lower_query, all_added[i])) add_ways_over(lower_query, all_added[i], added_texts[i].trigger, all_added);
    // A way that asks for nothing lets every line through.
    if (std::any_of(ways_.begin(), ways_.end(), [](const auto& way) { return way.empty(); })) {
        ways_.clear();
        return;
    }
    applies_ = true;
    for (const auto& way : ways_)
        for (const auto& needle : way) needle_texts_.push_back(needle.text());
    ascii_needles_ = std::all_of(needle_texts_.begin(), needle_texts_.end(), [](const std::string& t) { return is_ascii(t); });
    anchors_.push_back({std::string(kUnicodeEscape)});
    if (slash_) anchors_.push_back({std::string(kSlashEscape)});
    for (const auto& way : ways_) {
        // The first needle is found in the block; a spelled part of the query is rarer than a
        // trigger. One no plain line can hold is found through the escapes.
        const Needle& first = way.front();
        if (const auto* fold = first.spelled_ascii()) anchors_.push_back({{}, fold});
        for (const auto& a : first.spelled_anchors()) anchors_.push_back({a});
    }
}

bool RawPrefilter::escapes_harmless(std::string_view line) const {
    if (slash_ && line.find(kSlashEscape) != std::string_view::npos) return false;
    for (auto at = line.find(kUnicodeEscape); at != std::string_view::npos; at = line.find(kUnicodeEscape, at + 2)) {
        auto unit = code_unit(line, at + 2);
        if (!unit) return false;
        char32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            auto low = line.substr(at + 6, 2) == kUnicodeEscape ? code_unit(line, at + 8) : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            at += 6;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp >= 0x80 && ascii_needles_ && !folds_to_ascii(cp)) continue;
        std::string ch;
        core::append_utf8(cp, ch);
        const std::string lower = core::unicode_lower(ch);
        if (std::any_of(needle_texts_.begin(), needle_texts_.end(),
                        [&](const std::string& text) { return text.find(lower) != std::string::npos; }))
            return false;
    }
    return true;
}

bool RawPrefilter::may_match(std::string_view line) const {
    if (!applies_) return true;
    // Where no escape of the line can stand for a character of a needle, a line holding a needle
    // in a string value spells it there as JSON does: the line's strings need not be read.
    if (escapes_harmless(line))
        return std::any_of(ways_.begin(), ways_.end(), [&](const std::vector<Needle>& way) {
            return std::all_of(way.begin(), way.end(), [&](const Needle& needle) { return needle.held_as_spelled(line); });
        });
    // Each needle lies inside one JSON string of the text, which is a value.
    std::vector<std::string_view> values;
    std::deque<std::string> store;  // the decoded texts, which stay where they are as it grows
    if (!value_texts(line, values, store)) return false;
    return std::any_of(ways_.begin(), ways_.end(), [&](const std::vector<Needle>& way) {
        return std::all_of(way.begin(), way.end(), [&](const Needle& needle) {
            return std::any_of(values.begin(), values.end(), [&](std::string_view v) { return needle.held_by(v); });
        });
    });
}

RawPrefilter::Scan::Scan(const RawPrefilter& filter, std::string_view block) : filter_(filter), block_(block) {
    for (const auto& anchor : filter_.anchors_) found_.push_back(anchor.find(block_, 0));
}

std::size_t RawPrefilter::Scan::next(std::size_t from) {
    std::size_t first = std::string_view::npos;
    for (std::size_t k = 0; k < found_.size(); ++k) {
        if (found_[k] != std::string_view::npos && found_[k] < from) found_[k] = filter_.anchors_[k].find(block_, from);
        first = std::min(first, found_[k]);
    }
    return first;
}

}  // namespace tarnlex::transcripts
