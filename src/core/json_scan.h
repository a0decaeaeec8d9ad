#pragma once
// A strict scan of one JSON text (RFC 8259 as nlohmann reads it: no control characters in
// strings, lone surrogates refused, nothing after the value) that checks all of it and hands the
// few values a reader needs to a picker, without building a document: the general parser costs
// several times the rest of the work on a streamed line or a transcript line, and strings nobody
// looks at (a tool result of megabytes) are checked, never copied. What the scan does not read
// the very way the parsed document would be read (a repeated key it picks, deep nesting, or
// whatever the picker declines) it hands to the parser.
//
// A picker names where values sit (`Slot`, with `None` and `Top`) and takes them:
//   bool member(Slot object, std::string_view key, Slot& child, unsigned& bit)  false: hand over;
//        `bit` (one per picked key of that object) finds repeats; 0 lets repeats through
//   Slot element(Slot array, bool first)
//   std::string* text(Slot)                    where a string's decoded text goes, or null
//   void count(Slot, std::uint64_t)            a non-negative integer
// and, when it follows the document's shape, any of
//   void begin(Slot, JsonKind) / void end(Slot, JsonKind)     an object or array opens / closes
//   void scalar(Slot, JsonKind)                               a string, number or literal was read
//   void number(Slot, std::string_view text)                  a number's text, before its scalar()
//   std::string_view* view(Slot)               where a string's text goes without a copy, or null:
//                                              the text's own bytes when it holds no escape, else
//                                              text(Slot) decoded (which must then not be null)
//   std::string* written(Slot)                 where a string's text goes as written between its
//                                              quotes, when that is the form append_json_string
//                                              writes (escapes only where it puts them, in its
//                                              forms), so it can go out again as it came; in any
//                                              other form it is decoded into text(Slot) (which
//                                              must then not be null) and this stays empty
//   void spanned(Slot, std::string_view body)  after written(Slot) took a string: its bytes
//                                              between the quotes, as they stand in the text
//   static constexpr int kMaxDepth             nesting followed before handing over (default 32)
//   static constexpr bool kCheckUtf8           check strings' bytes as UTF-8 (default: the caller
//                                              made the text valid UTF-8 already)
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/utf8_encode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnlex::core {

enum class JsonScan {
    Picked,          // valid JSON, an object: the picker has everything it asked for
    NotAnObject,     // not JSON, or not an object
    NeedsFullParse,  // read it with the parser
};

enum class JsonKind { Object, Array, String, Number, True, False, Null };

// Nesting the scan follows before it leaves a text to the parser, unless the picker says.
inline constexpr int kJsonScanDepth = 32;

// The end of the run from p of bytes that stand for themselves in a JSON string: no quote, no
// backslash, no control character. Sixteen bytes at a time where there is SSE2 (every x86-64),
// then eight (a byte is zero in w ^ c exactly when it equals c; a byte below 0x20 sets its high
// bit in w - 0x20.. only when it was clear in w; a borrow can flag a byte above the first one
// that matches, never below it, so the lowest flag is the end).
inline const char* json_plain_end(const char* p, const char* end) {
#if defined(__SSE2__)
    {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                                 _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
            if (const int mask = _mm_movemask_epi8(special)) return p + std::countr_zero(static_cast<unsigned>(mask));
            p += 16;
        }
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
        const std::uint64_t flags = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
        if constexpr (std::endian::native == std::endian::little)
            if (flags) return p + std::countr_zero(flags) / 8;
        if (flags) break;
        p += 8;
    }
    while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
}

// The length of the escape at p (its backslash) when it is one append_json_string writes: the
// short forms of '"', '\\' and five control characters, \u00xx (lower-case hex) for the others;
// 0 for any other.
inline std::size_t json_written_escape_size(const char* p, const char* end) {
    if (end - p < 2) return 0;
    switch (p[1]) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': return 2;
        case 'u': break;
        default: return 0;
    }
    if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return 0;
    const char low = p[5];
    int unit = (p[4] - '0') << 4;
    if (low >= '0' && low <= '9') unit |= low - '0';
    else if (low >= 'a' && low <= 'f') unit |= low - 'a' + 10;
    else return 0;
    if (unit == '\b' || unit == '\t' || unit == '\n' || unit == '\f' || unit == '\r') return 0;
    return 6;
}

// Whether text stands between a JSON string's quotes exactly as append_json_string writes it
// (the text of valid UTF-8).
inline bool is_written_json_text(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        p = json_plain_end(p, end);
        if (p == end) return true;
        if (*p != '\\') return false;
        const std::size_t escape = json_written_escape_size(p, end);
        if (escape == 0) return false;
        p += escape;
    }
}

template <class Picker>
class JsonScanner {
public:
    using Slot = typename Picker::Slot;
    static constexpr int kMaxDepth = [] {
        if constexpr (requires { Picker::kMaxDepth; }) return Picker::kMaxDepth;
        else return kJsonScanDepth;
    }();
    static constexpr bool kCheckUtf8 = [] {
        if constexpr (requires { Picker::kCheckUtf8; }) return Picker::kCheckUtf8;
        else return false;
    }();
    JsonScanner(std::string_view text, Picker& picker) : p_(text.data()), end_(text.data() + text.size()), picker_(picker) {}

    JsonScan run() {
        skip_blank();
        const bool is_object = p_ != end_ && *p_ == '{';
        const bool ok = value(is_object ? Slot::Top : Slot::None, 0);
        if (handoff_) return JsonScan::NeedsFullParse;
        skip_blank();
        // Valid JSON that is not an object is skipped like invalid JSON.
        return ok && p_ == end_ && is_object ? JsonScan::Picked : JsonScan::NotAnObject;
    }

private:
    bool fail() { return false; }
    bool hand_over() {
        handoff_ = true;
        return false;
    }

    void begin(Slot slot, JsonKind kind) {
        if constexpr (requires { picker_.begin(slot, kind); }) picker_.begin(slot, kind);
    }
    void end(Slot slot, JsonKind kind) {
        if constexpr (requires { picker_.end(slot, kind); }) picker_.end(slot, kind);
    }
    bool scalar(Slot slot, JsonKind kind) {
        if constexpr (requires { picker_.scalar(slot, kind); }) picker_.scalar(slot, kind);
        return true;
    }

    void skip_blank() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return fail();
        p_ += word.size();
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool code_unit(unsigned& unit) {
        if (end_ - p_ < 4) return fail();
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return fail();
            unit = unit << 4 | static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }

    // A string after its opening quote. `view` (when given) gets the text: the raw bytes when it
    // holds no escape, else `out` decoded; without `view`, `out` (when given) gets the decoded
    // text; with neither the string is only checked.
    bool string(std::string* out, std::string_view* view) {
        const char* run = p_;
        if (!skip_plain()) return fail();
        if (p_ == end_) return fail();
        if (*p_ == '"') {
            if (view) *view = std::string_view(run, static_cast<std::size_t>(p_ - run));
            else if (out) out->assign(run, p_);
            ++p_;
            return true;
        }
        if (out) out->assign(run, p_);
        while (p_ != end_) {
            if (*p_ == '"') {
                ++p_;
                if (view) *view = *out;  // keys decode into a buffer of their own
                return true;
            }
            if (*p_ != '\\' || !escape(out)) return fail();
            run = p_;
            if (!skip_plain()) return fail();
            if (out) out->append(run, p_);
        }
        return fail();
    }

    // A string after its opening quote, for a picker that takes it as written: its bytes go to
    // `written` while every escape in it is one append_json_string writes; at the first other
    // one the string is read again from its start, decoded into `out`.
    bool string_as_written(std::string& written, std::string* out) {
        const char* start = p_;
        written.clear();
        for (;;) {
            if (!skip_plain()) return fail();
            if (p_ == end_) return fail();
            if (*p_ == '"') {
                written.assign(start, p_);
                ++p_;
                return true;
            }
            if (*p_ != '\\') return fail();
            if (!written_escape()) {
                p_ = start;
                return string(out, nullptr);
            }
        }
    }

    // Past the escape at p_ (the backslash) when it is one append_json_string writes.
    bool written_escape() {
        const std::size_t size = json_written_escape_size(p_, end_);
        p_ += size;
        return size != 0;
    }

    // Past the bytes that stand for themselves in a string; false when they are not UTF-8.
    bool skip_plain() {
        const char* run = p_;
        p_ = json_plain_end(p_, end_);
        if constexpr (kCheckUtf8) return !first_invalid_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)));
        return true;
    }

    // One escape at p_ (the backslash), appended decoded to `out` when given.
    bool escape(std::string* out) {
        if (++p_ == end_) return fail();
        const char e = *p_++;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                unsigned unit = 0;
                if (!code_unit(unit)) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return fail();  // a low surrogate alone
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
                    p_ += 2;
                    if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return fail();
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(static_cast<char32_t>(unit), *out);
                return true;
            }
            default: return fail();
        }
        if (out) *out += plain;
        return true;
    }

    bool number(Slot slot) {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
                magnitude = magnitude * 10 + digit;
                ++p_;
            }
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        // The parser reads an integer too large for 64 bits as a floating-point number; "-0" is
        // the integer 0.
        if (integral && !overflow && (!negative || magnitude == 0)) picker_.count(slot, magnitude);
        if constexpr (requires { picker_.number(slot, std::string_view()); })
            picker_.number(slot, std::string_view(start, static_cast<std::size_t>(p_ - start)));
        return scalar(slot, JsonKind::Number);
    }

    // The slot of a member's value; a key the picker reads may appear once per object (the parser
    // keeps the last of repeated keys, so a repeat goes to the parser).
    bool member_slot(Slot object, std::string_view key, unsigned& seen, Slot& child) {
        unsigned bit = 0;
        child = Slot::None;
        if (!picker_.member(object, key, child, bit)) return hand_over();
        if (bit) {
            if (seen & bit) return hand_over();
            seen |= bit;
        }
        return true;
    }

    bool object(Slot slot, int depth) {
        ++p_;
        begin(slot, JsonKind::Object);
        skip_blank();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            end(slot, JsonKind::Object);
            return true;
        }
        unsigned seen = 0;
        std::string key_buffer;
        for (;;) {
            skip_blank();
            if (p_ == end_ || *p_ != '"') return fail();
            ++p_;
            std::string_view key;
            if (!string(&key_buffer, &key)) return false;
            skip_blank();
            if (p_ == end_ || *p_ != ':') return fail();
            ++p_;
            Slot child;
            if (!member_slot(slot, key, seen, child)) return false;
            if (!value(child, depth + 1)) return false;
            skip_blank();
            if (p_ == end_) return fail();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return fail();
            ++p_;
            end(slot, JsonKind::Object);
            return true;
        }
    }

    bool array(Slot slot, int depth) {
        ++p_;
        begin(slot, JsonKind::Array);
        skip_blank();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            end(slot, JsonKind::Array);
            return true;
        }
        for (bool first = true;; first = false) {
            if (!value(picker_.element(slot, first), depth + 1)) return false;
            skip_blank();
            if (p_ == end_) return fail();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return fail();
            ++p_;
            end(slot, JsonKind::Array);
            return true;
        }
    }

    bool value(Slot slot, int depth) {
        if (depth > kMaxDepth) return hand_over();
        skip_blank();
        if (p_ == end_) return fail();
        switch (*p_) {
            case '{': return object(slot, depth);
            case '[': return array(slot, depth);
            case '"': {
                ++p_;
                if constexpr (requires { picker_.written(slot); })
                    if (std::string* written = picker_.written(slot)) {
                        const char* body = p_;
                        if (!string_as_written(*written, picker_.text(slot))) return false;
                        if constexpr (requires { picker_.spanned(slot, std::string_view()); })
                            picker_.spanned(slot, std::string_view(body, static_cast<std::size_t>(p_ - 1 - body)));
                        return scalar(slot, JsonKind::String);
                    }
                std::string_view* view = nullptr;
                if constexpr (requires { picker_.view(slot); }) view = picker_.view(slot);
                return string(picker_.text(slot), view) && scalar(slot, JsonKind::String);
            }
            case 't': return literal("true") && scalar(slot, JsonKind::True);
            case 'f': return literal("false") && scalar(slot, JsonKind::False);
            case 'n': return literal("null") && scalar(slot, JsonKind::Null);
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(slot);
                return fail();
        }
    }

    const char* p_;
    const char* end_;
    Picker& picker_;
    bool handoff_ = false;
};

template <class Picker>
JsonScan scan_json(std::string_view text, Picker& picker) {
    return JsonScanner<Picker>(text, picker).run();
}

}  // namespace tarnlex::core
