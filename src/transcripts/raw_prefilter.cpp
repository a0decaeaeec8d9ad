#include "transcripts/raw_prefilter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "core/json_utils.h"
#include "core/text.h"
#include "core/utf8_encode.h"
#include "transcripts/byte_pattern.h"
#include "transcripts/limits.h"

namespace tarnlex::transcripts {
namespace {

constexpr std::string_view kUnicodeEscape = "\\u";

// memchr finds line breaks many bytes at a time; transcript lines run to kilobytes.
std::uint64_t count_breaks(std::string_view text) {
    std::uint64_t breaks = 0;
    for (const char* at = text.data(); at != text.data() + text.size(); ++at) {
        at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(text.data() + text.size() - at)));
        if (!at) break;
        ++breaks;
    }
    return breaks;
}
constexpr std::string_view kSlashEscape = "\\/";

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
        if (const auto escape = core::json_short_escape(c); !escape.empty()) out += escape;
        else if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        else out += c;
    }
    return out;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Each byte's value as a hex digit, or 0xFF. A lookup, since a search may decode millions of
// escapes.
constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
    std::array<std::uint8_t, 256> digits{};
    digits.fill(0xFF);
    for (int c = 0; c < 10; ++c) digits['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) digits['a' + c] = digits['A' + c] = static_cast<std::uint8_t>(10 + c);
    return digits;
}();

// The code unit of the four hex digits at `at`, or none.
std::optional<char32_t> code_unit(std::string_view line, std::size_t at) {
    if (line.size() < at + 4) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t h = kHexDigits[static_cast<unsigned char>(line[at + i])];
        if (h == 0xFF) return std::nullopt;
        unit = unit << 4 | h;
    }
    return unit;
}

// The character a \u escape stands for and the length of its spelling (a surrogate pair is two
// escapes; a lone surrogate stands for itself), with `at` on its backslash; none without four
// hex digits after the "u".
struct EscapedChar {
    char32_t cp;
    std::size_t length;
};
std::optional<EscapedChar> escaped_char(std::string_view text, std::size_t at) {
    const auto unit = code_unit(text, at + 2);
    if (!unit) return std::nullopt;
    if (*unit >= 0xD800 && *unit <= 0xDBFF && text.substr(at + 6, 2) == kUnicodeEscape)
        if (auto low = code_unit(text, at + 8); low && *low >= 0xDC00 && *low <= 0xDFFF)
            return EscapedChar{0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), 12};
    return EscapedChar{*unit, 6};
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
                const auto ch = escaped_char(text, at);
                if (!ch) break;
                i = at + ch->length;
                // A lone surrogate: the parser refuses the text.
                core::append_utf8(ch->cp >= 0xD800 && ch->cp <= 0xDFFF ? 0xFFFD : ch->cp, out);
                break;
            }
            default: out += e;  // a quote, a backslash or a slash stands for itself
        }
    }
    return out;
}

// Whether the string around `from` is a key: the first quote at or after it that ends a string
// (after an even run of backslashes) is followed by a colon. A place outside every string (in a
// literal or a number) may be taken either way: no text lies there. In a block of lines, that
// quote lies on a later line only when this one is no JSON, which parsing skips anyway.
bool ends_in_key(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find('"', from); at != std::string_view::npos; at = text.find('"', at + 1)) {
        std::size_t run = 0;
        while (at > run && text[at - run - 1] == '\\') ++run;
        if (run % 2) continue;
        std::size_t after = at + 1;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r')) ++after;
        return after < text.size() && text[after] == ':';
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

// The code point of one UTF-8 character.
char32_t code_point(std::string_view ch) {
    if (ch.size() == 1) return static_cast<unsigned char>(ch[0]);
    char32_t cp = static_cast<unsigned char>(ch[0]) & (ch.size() == 2 ? 0x1F : ch.size() == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < ch.size(); ++i) cp = cp << 6 | (static_cast<unsigned char>(ch[i]) & 0x3F);
    return cp;
}

// Every character that lower-cases into a character of one of the texts (lower-cased UTF-8),
// sorted: the ones a \u escape may stand for in a line whose text holds one of them.
std::vector<char32_t> chars_lowering_into(const std::vector<std::string>& texts) {
    std::vector<char32_t> out;
    for (std::string_view text : texts)
        for (std::size_t at = 0; at < text.size();) {
            const std::string_view ch = first_char(text.substr(at));
            out.push_back(code_point(ch));
            if (ch[0] >= 'a' && ch[0] <= 'z') out.push_back(static_cast<char32_t>(ch[0] - 'a' + 'A'));
            at += ch.size();
        }
    for (const auto& [lower, sources] : upper_forms())
        if (std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(lower) != std::string::npos; }))
            for (const auto& ch : sources) out.push_back(code_point(ch));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// How the \u escapes of the characters begin (the code unit of the first of a surrogate pair past
// U+FFFF): one pattern for each high byte of their code units or, when `one`, one for all of
// them, which tells them apart by fewer digits. Only "\u" when those are too many kinds to look
// for one by one.
std::vector<BytePattern> escape_starts(const std::vector<char32_t>& chars, bool one) {
    std::map<unsigned, std::vector<char32_t>> by_high;
    for (char32_t cp : chars) {
        const char32_t unit = cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10);
        by_high[unit >> 8].push_back(unit);
    }
    if (by_high.size() > limits::kSearchEscapeStarts) return {BytePattern::escape()};
    std::vector<BytePattern> out;
    if (one) {
        std::vector<char32_t> units;
        for (const auto& [high, of_high] : by_high) units.insert(units.end(), of_high.begin(), of_high.end());
        out.push_back(BytePattern::escape_start(units));
    } else {
        for (const auto& [high, units] : by_high) out.push_back(BytePattern::escape_start(units));
    }
    return out;
}

}  // namespace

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
        plain_.ascii = BytePattern::folded(text);
        if (spelled_) spelled_->ascii = BytePattern::folded(spelled_->text);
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

const BytePattern* RawPrefilter::Needle::spelled_ascii() const {
    return spelled_ && spelled_->ascii ? &*spelled_->ascii : nullptr;
}

const std::vector<std::string>& RawPrefilter::Needle::spelled_anchors() const {
    static const std::vector<std::string> kNone;
    return spelled_ ? anchors_ : kNone;
}

bool RawPrefilter::counts(const Anchor& anchor, std::string_view text, std::size_t at) const {
    switch (anchor.place) {
        case Anchor::Place::anywhere: return true;
        case Anchor::Place::outside_keys:
            return !ends_in_key(text, at + anchor.pattern->size());
        case Anchor::Place::escape_of_needle: return escapes_needle_char(text, at);
    }
    return true;
}

std::size_t RawPrefilter::find(const Anchor& anchor, std::string_view text, std::size_t from) const {
    return anchor.pattern->find_if(text, from, [&](std::size_t at) { return counts(anchor, text, at); });
}

bool RawPrefilter::escapes_needle_char(std::string_view text, std::size_t at) const {
    const auto ch = escaped_char(text, at);
    if (!ch) return false;
    if (ch->cp < 0x10000) return needle_bmp_[ch->cp];
    return std::binary_search(needle_chars_.begin(), needle_chars_.end(), ch->cp);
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
    std::vector<std::string> needle_texts;
    for (const auto& way : ways_)
        for (const auto& needle : way) needle_texts.push_back(needle.text());
    needle_chars_ = chars_lowering_into(needle_texts);
    needle_bmp_.resize(0x10000);
    for (char32_t cp : needle_chars_)
        if (cp < 0x10000) needle_bmp_[cp] = true;
    std::vector<Anchor> needles;
    for (const auto& way : ways_) {
        // The first needle is found in the block; a spelled part of the query is rarer than a
        // trigger. One no plain line can hold is found through the escapes. What the line must
        // spell as JSON does counts only outside its keys; the characters a text needs are
        // found as characters.
        const Needle& first = way.front();
        if (const auto* pattern = first.spelled_ascii()) needles.push_back({pattern, Anchor::Place::outside_keys});
        for (const auto& a : first.spelled_anchors())
            needles.push_back(first.exact() ? kept_anchor(BytePattern::exact(a), Anchor::Place::outside_keys)
                                            : kept_anchor(BytePattern::character(a), Anchor::Place::anywhere));
    }
    // The escapes first (escapes_harmless looks for them alone): the first pass counts the
    // block's line breaks, and escapes seldom stop it. A pass more costs a block's whole read, a
    // looser escape pattern only more stops at escapes: the escapes are looked for with one
    // pattern where that saves a pass.
    if (slash_) anchors_.push_back(kept_anchor(BytePattern::exact(kSlashEscape), Anchor::Place::anywhere));
    const auto light = static_cast<std::size_t>(std::ranges::count_if(needles, [](const Anchor& a) { return a.pattern->light(); }));
    auto passes = [&](std::size_t escapes) {
        const std::size_t full = anchors_.size() + escapes + needles.size() - light;
        return std::max((full + BytePattern::kOnePass - 1) / BytePattern::kOnePass,
                        (light + BytePattern::kLightOnePass - 1) / BytePattern::kLightOnePass);
    };
    escape_starts_ = escape_starts(needle_chars_, false);
    if (escape_starts_.size() > 1 && passes(1) < passes(escape_starts_.size())) escape_starts_ = escape_starts(needle_chars_, true);
    for (const auto& start : escape_starts_) anchors_.push_back({&start, Anchor::Place::escape_of_needle});
    escape_anchors_ = anchors_.size();
    anchors_.insert(anchors_.end(), needles.begin(), needles.end());
    // Each anchor goes into the first pass with room for it.
    for (std::size_t i = 0; i < anchors_.size(); ++i) {
        const bool is_light = anchors_[i].pattern->light();
        auto room = std::ranges::find_if(passes_, [&](const Pass& pass) {
            const auto held = static_cast<std::size_t>(std::ranges::count_if(pass.patterns, [&](const BytePattern* b) { return b->light() == is_light; }));
            return held < (is_light ? BytePattern::kLightOnePass : BytePattern::kOnePass);
        });
        if (room == passes_.end()) room = passes_.emplace(passes_.end());
        room->anchors.push_back(i);
        room->patterns.push_back(anchors_[i].pattern);
    }
}

RawPrefilter::Anchor RawPrefilter::kept_anchor(BytePattern pattern, Anchor::Place place) {
    return {&texts_.emplace_back(std::move(pattern)), place};
}

bool RawPrefilter::escapes_harmless(std::string_view line) const {
    return std::none_of(anchors_.begin(), anchors_.begin() + static_cast<std::ptrdiff_t>(escape_anchors_),
                        [&](const Anchor& escape) { return find(escape, line, 0) != std::string_view::npos; });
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

RawPrefilter::Scan::Scan(const RawPrefilter& filter, std::string_view block, PlaceTests place)
    : filter_(filter), block_(block), lines_(filter.passes_.size()), one_pass_(filter.passes_.size() == 1) {
    if (place)
        for (std::size_t k = 0; k < filter_.passes_.size(); ++k) tests_.push_back(place());
    for (std::size_t k = 0; k < filter_.passes_.size(); ++k) {
        std::uint64_t breaks = 0;
        found_.push_back(find(k, 0, k == 0 ? &breaks : nullptr));
        if (k > 0) continue;
        if (one_pass_) {
            counted_ = std::min(found_[0], block_.size());
            breaks_ = breaks;
        } else if (found_[0] == std::string_view::npos) {
            all_breaks_ = breaks;
        }
    }
}

std::size_t RawPrefilter::Scan::next(std::size_t from) {
    std::size_t first = std::string_view::npos, pass = 0;
    for (std::size_t k = 0; k < found_.size(); ++k) {
        if (found_[k] != std::string_view::npos && found_[k] < from) {
            if (one_pass_) {
                // The bytes the caller passed over are counted here, the rest by the pass.
                if (const std::size_t to = std::min(from, block_.size()); to > counted_)
                    breaks_ += count_breaks(block_.substr(counted_, to - counted_));
                std::uint64_t breaks = 0;
                found_[k] = find(k, from, &breaks);
                breaks_ += breaks;
                counted_ = std::min(found_[k], block_.size());
            } else {
                found_[k] = find(k, from, nullptr);
            }
        }
        if (found_[k] < first) {
            first = found_[k];
            pass = k;
        }
    }
    if (first != std::string_view::npos) line_start_ = line_start_of(lines_[pass], first);
    return first;
}

std::uint64_t RawPrefilter::Scan::breaks_before(std::size_t at) {
    if (!one_pass_ && all_breaks_ && at == block_.size()) return *all_breaks_;
    at = std::min(at, block_.size());
    if (at > counted_) {
        breaks_ += count_breaks(block_.substr(counted_, at - counted_));
        counted_ = at;
    }
    return breaks_;
}

std::size_t RawPrefilter::Scan::find(std::size_t pass, std::size_t from, std::uint64_t* breaks) {
    const Pass& p = filter_.passes_[pass];
    Lines& lines = lines_[pass];
    auto counted = [&](std::size_t k, std::size_t at) {
        if (at < lines.refused_to || !filter_.counts(filter_.anchors_[p.anchors[k]], block_, at)) return false;
        if (tests_.empty()) return true;
        const std::size_t start = line_start_of(lines, at);
        const PlaceAnswer answer = tests_[pass]->at(block_.substr(start), at - start);
        if (!answer.counts) lines.refused_to = start + answer.refused_to;
        return answer.counts;
    };
    return BytePattern::find_any_if(p.patterns, block_, from, counted, breaks);
}

// The places of one pass come in order: only the bytes since the last are looked at.
std::size_t RawPrefilter::Scan::line_start_of(Lines& lines, std::size_t at) const {
    if (at > lines.searched) {
        if (const auto* before = static_cast<const char*>(::memrchr(block_.data() + lines.searched, '\n', at - lines.searched)))
            lines.line_start = static_cast<std::size_t>(before - block_.data()) + 1;
        lines.searched = at;
    }
    return lines.line_start;
}

}  // namespace tarnlex::transcripts
