/*
 * Trims, checks, converts and quotes text held as UTF-8 bytes. utf8_sequence() is the one judge of
 * validity: the case mapping, the lossy conversion, the JSON escaping and the validity scan all go
 * through it, so they agree on where a bad sequence ends. The character counting and cutting
 * functions merely tell lead bytes from continuation bytes and expect valid input. Functions that
 * return a string_view return a part of their argument, which must outlive the result. The only
 * shared state is a locale object created on first use.
 */
#include "core/text.h"

#include "core/utf8_encode.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnlex::core {
namespace {
// The length of the valid sequence starting at i, or 0 with bad set to how many bytes to skip.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
    // The lead byte sets the length, and for four leads a narrower range for the second byte: E0
    // and F0 would otherwise allow overlong forms, ED surrogates, F4 values past U+10FFFF. Stray
    // continuation bytes, C0, C1 and F5 upwards get no length and are skipped singly.
    unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    if (len == 0) { bad = 1; return 0; }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
        unsigned char b = s[i + j];
        unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
    }
    if (j == len) return len;
    // Skips the bytes that fitted and leaves the one that did not to be read afresh: in E2 82 41
    // two bytes are bad and the 'A' survives. It is at least 1, so callers move on.
    bad = j;
    return 0;
}

// A UTF-8 locale of its own, so the mapping does not depend on the process locale.
locale_t utf8_locale() {
    // Created once, on the first call, and kept for the life of the process. "C" stands in when
    // "C.UTF-8" cannot be had.
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

// `map` for one code point; `ascii_map` the same for an ASCII byte, which spares runs of ASCII
// (most of any text) the locale calls.
template <class Map, class AsciiMap>
std::string map_case(std::string_view text, Map map, AsciiMap ascii_map) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            std::size_t end = i + 1;
            while (end < n && s[end] < 0x80) ++end;
            const std::size_t from = out.size();
            out.append(text.substr(i, end - i));
            // Maps the run just appended in place; what stood in out before it is left alone.
            for (std::size_t k = from; k < out.size(); ++k) out[k] = ascii_map(out[k]);
            i = end;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(s, n, i, bad);
        if (len == 0) {
            out.append(text.substr(i, bad));
            i += bad;
            continue;
        }
        // The mask drops the length bits of the lead byte: C3 A9 gives 0x03, then 0x03 << 6 | 0x29
        // = U+00E9.
        char32_t cp = len == 1 ? s[i] : s[i] & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        // The mapped character may take a different number of bytes, so the result is built anew
        // rather than written over the input.
        append_utf8(static_cast<char32_t>(map(static_cast<wint_t>(cp), utf8_locale())), out);
        i += len;
    }
    return out;
}

// U+200B and U+FEFF are not in the set, so trimming leaves them in place.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at i of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Cuts the length at the end of the text, so a caller stepping by len never passes it.
    if (i + len > s.size()) len = s.size() - i;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace

constexpr std::string_view kBlank = " \t\r\n\f\v";

std::string trim_unicode(std::string_view s) {
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && is_unicode_space(decode_at(s, begin, len))) begin += len;
    // Scans forward and remembers where the last character that is not a space ended: "a b " moves
    // end to 1, then 3. Text of spaces alone leaves end at begin and gives an empty string.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size(); i += len)
        if (!is_unicode_space(decode_at(s, i, len))) end = i + len;
    return std::string(s.substr(begin, end - begin));
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(kBlank);
    // Nothing but blanks. Past this point the search from the back must find something too.
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

bool is_blank(std::string_view s) { return s.find_first_not_of(kBlank) == std::string_view::npos; }

std::string unicode_lower(std::string_view s) {
    // One code point gives exactly one, so a mapping that needs two, such as 'ß' to "SS", cannot
    // come out of either function.
    return map_case(s, ::towlower_l, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}
std::string unicode_upper(std::string_view s) {
    return map_case(s, ::towupper_l, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // Valid runs are copied whole; only the bad bytes are looked at one by one.
    while (const auto bad_at = first_invalid_utf8(bytes.substr(i))) {
        out.append(bytes.substr(i, *bad_at));
        i += *bad_at;
        std::size_t bad = 0;
        // Run again on the bad spot just to learn how many bytes one U+FFFD stands for. ED A0 80,
        // a surrogate, fails at its second byte and becomes three of them.
        utf8_sequence(s, n, i, bad);
        out += "\xEF\xBF\xBD";
        i += bad;
    }
    out.append(bytes.substr(i));
    return out;
}

std::string strip_controls(std::string_view text, bool keep_lines) {
    // Must come first: in valid UTF-8 a C2 byte is always a lead byte, so the test for C1 controls
    // below cannot hit the middle of another character.
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            // Each of the three becomes its own space, so "\r\n" gives two. With keep_lines the
            // carriage return is dropped and "\r\n" becomes "\n".
            if (!keep_lines) out.push_back(' ');
            else if (c != '\r') out.push_back(static_cast<char>(c));
            continue;
        }
        // Drops the control byte alone: of an escape sequence such as ESC "[31m" the printable
        // rest stays.
        if (c < 0x20 || c == 0x7f) continue;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
            // Together with the loop's own step this passes both bytes.
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string escape_non_ascii_json(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    auto escape = [&out](char32_t unit) {
        const char e[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
        out.append(e, sizeof e);
    };
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Everything before copied is already in out. ASCII just advances i and is appended in one go
    // when a character to escape, or the end, is reached; escapes already in the text therefore
    // stay as they are.
    std::size_t i = 0, copied = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(s, n, i, bad);
        if (len == 0) {
            escape(0xFFFD);
            i += bad;
        } else {
            char32_t cp = s[i] & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
            if (cp >= 0x10000) {
                // U+1F600 less 0x10000 is 0xF600: the top bits 0x3D give d83d, the low ten 0x200
                // give de00.
                escape(0xD800 + ((cp - 0x10000) >> 10));
                escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                escape(cp);
            }
            i += len;
        }
        copied = i;
    }
    out.append(text.substr(copied));
    return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        // Long runs of ASCII (most of any transcript) are skipped sixteen or eight bytes at a time.
#if defined(__SSE2__)
        while (i + 16 <= n) {
            // One bit per byte, set where the byte is not ASCII. The lowest set bit is the first
            // such byte: a mask of 0b1000 moves i on by 3.
            const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
            if (high) {
                i += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
                break;
            }
            i += 16;
        }
#endif
        while (i + 8 <= n) {
            std::uint64_t word;
            // memcpy reads the word at any alignment.
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        std::size_t bad = 0;
        // Also takes single ASCII characters, when fewer than eight bytes are left or a later byte
        // of the word is not ASCII.
        auto len = utf8_sequence(s, n, i, bad);
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx; counting the others counts characters, so C3 A9
    // counts once.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts in front of the lead byte that would be one too many, so the last kept
            // character has all its bytes: "aéb" with 2 stops at offset 3.
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string_view utf8_suffix(std::string_view text, std::size_t count) {
    std::size_t pos = text.size(), seen = 0;
    // Walks back until count lead bytes are passed, so the result starts on a whole character; 0
    // gives an empty view.
    while (pos > 0 && seen < count) {
        --pos;
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++seen;
    }
    return text.substr(pos);
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

// Takes cp as a valid code point and picks the shortest form: U+20AC becomes E2 82 AC.
void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string_view trim_trailing_slashes(std::string_view text, SlashRoot root, std::string_view slashes) {
    auto kept = [&] {
        if (root == SlashRoot::Drop) return false;
        if (text.size() == 1) return true;
        return root == SlashRoot::KeepDrive && text.size() == 3 && text[1] == ':';
    };
    while (!text.empty() && slashes.find(text.back()) != std::string_view::npos && !kept()) text.remove_suffix(1);
    return text;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        // Steps past the match, so "aaa" with "aa" to "b" gives "ba". An empty from would not move
        // start and the loop would not end.
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped apostrophe and opens them again, since nothing
            // can be escaped inside single quotes. Empty text still gives '' and stays a word.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        // One pass, so the '&' of an inserted reference is not escaped again. Input that already
        // holds "&amp;" does become "&amp;amp;".
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace tarnlex::core
