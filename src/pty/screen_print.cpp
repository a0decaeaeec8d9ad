#include "pty/screen_emulator.h"

#include <cstring>
#include <emmintrin.h>
#include <unordered_map>

namespace tarnlex::pty::screen {
namespace {

// A cell holds at most this many characters: the base and its combining marks.
constexpr std::size_t kMaxCharsPerCell = 6;
// Combined characters are rare; past this many, the list is rebuilt from the cells that use it.
constexpr std::size_t kCombinedCollectAt = 4096;

// The DEC special graphics set, for 0x60 to 0x7e.
constexpr char32_t kDecGraphics[31] = {0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1,
                                       0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA,
                                       0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,
                                       0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

// The national replacement sets as the page's emulator draws them: the ASCII characters each
// replaces, in order, and what it shows instead. Sets named by two finals share one entry.
struct NationalSet {
    const char* finals;
    std::string_view from;
    std::u32string_view to;
};
constexpr NationalSet kNationalSets[] = {
    {"A", "#", U"\u00A3"},                                                          // British
    {"4", "#@[\\]{|}~", U"\u00A3\u00BEi\u00BD|\u00A8f\u00BC\u00B4"},                     // Dutch
    {"C5", "[\\]^`{|}~", U"\u00C4\u00D6\u00C5\u00DC\u00E9\u00E4\u00F6\u00E5\u00FC"},     // Finnish
    {"R", "#@[\\]{|}~", U"\u00A3\u00E0\u00B0\u00E7\u00A7\u00E9\u00F9\u00E8\u00A8"},      // French
    {"Q", "@[\\]^`{|}~", U"\u00E0\u00E2\u00E7\u00EA\u00EE\u00F4\u00E9\u00F9\u00E8\u00FB"},  // French Canadian
    {"K", "@[\\]{|}~", U"\u00A7\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF"},            // German
    {"Y", "#@[\\]`{|}~", U"\u00A3\u00A7\u00B0\u00E7\u00E9\u00F9\u00E0\u00F2\u00E8\u00EC"}, // Italian
    {"E6", "@[\\]^`{|}~", U"\u00C4\u00C6\u00D8\u00C5\u00DC\u00E4\u00E6\u00F8\u00E5\u00FC"},  // Norwegian/Danish
    {"Z", "#@[\\]{|}", U"\u00A3\u00A7\u00A1\u00D1\u00BF\u00B0\u00F1\u00E7"},             // Spanish
    {"H7", "@[\\]^`{|}~", U"\u00C9\u00C4\u00D6\u00C5\u00DC\u00E9\u00E4\u00F6\u00E5\u00FC"}, // Swedish
    {"=", "#@[\\]^_`{|}~", U"\u00F9\u00E0\u00E9\u00E7\u00EA\u00EE\u00E8\u00F4\u00E4\u00F6\u00FC\u00FB"},  // Swiss
};

char32_t in_national_set(char set, char32_t cp) {
    for (const auto& n : kNationalSets) {
        if (!std::strchr(n.finals, set)) continue;
        const auto at = n.from.find(static_cast<char>(cp));
        return at == std::string_view::npos ? cp : n.to[at];
    }
    return cp;
}

}  // namespace

std::size_t Emulator::ascii_run(const std::uint8_t* p, std::size_t n) {
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
        if (high != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    }
    while (k < n && p[k] < 0x80) ++k;
    return k;
}

// Broken UTF-8 is dropped, as the page's emulator drops it: a lead byte whose sequence breaks
// off (the byte that broke it starts afresh), stray continuation bytes, overlong forms,
// surrogates, code points past U+10FFFF, and U+FEFF (a byte order mark).
void Emulator::print(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (utf8_need == 0 && *p < 0x80) {
            const std::size_t k = ascii_run(p, n);
            put_ascii(p, k);
            p += k;
            n -= k;
            continue;
        }
        const std::uint8_t b = *p++;
        --n;
        if (utf8_need > 0) {
            if ((b & 0xc0) == 0x80) {
                utf8_cp = (utf8_cp << 6) | (b & 0x3f);
                if (--utf8_need == 0) {
                    const bool bad = utf8_cp < utf8_min || (utf8_cp >= 0xd800 && utf8_cp <= 0xdfff) || utf8_cp > 0x10ffff ||
                                     utf8_cp == 0xfeff;
                    if (!bad) put_char(utf8_cp);
                }
                continue;
            }
            utf8_need = 0;
        }
        if (b < 0x80) {
            put_char(b);
        } else if ((b & 0xe0) == 0xc0) {
            utf8_cp = b & 0x1f;
            utf8_need = 1;
            utf8_min = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            utf8_cp = b & 0x0f;
            utf8_need = 2;
            utf8_min = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            utf8_cp = b & 0x07;
            utf8_need = 3;
            utf8_min = 0x10000;
        }
    }
}

void Emulator::write_ascii_cells(Cell* out, const std::uint8_t* p, std::size_t k, const Pen& pn) {
    const __m128i pen_lanes = _mm_set_epi32(static_cast<int>(pn.attrs), static_cast<int>(pn.bg), static_cast<int>(pn.fg), 0);
    const __m128i first_lane = _mm_set_epi32(0, 0, 0, -1);
    std::size_t i = 0;
    for (; i + 4 <= k; i += 4) {
        std::uint32_t four;
        std::memcpy(&four, p + i, 4);
        const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(four));
        const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()), _mm_setzero_si128());
        auto* dst = reinterpret_cast<__m128i*>(out + i);
        _mm_storeu_si128(dst, _mm_or_si128(pen_lanes, _mm_and_si128(wide, first_lane)));
        _mm_storeu_si128(dst + 1, _mm_or_si128(pen_lanes, _mm_and_si128(_mm_shuffle_epi32(wide, 1), first_lane)));
        _mm_storeu_si128(dst + 2, _mm_or_si128(pen_lanes, _mm_and_si128(_mm_shuffle_epi32(wide, 2), first_lane)));
        _mm_storeu_si128(dst + 3, _mm_or_si128(pen_lanes, _mm_and_si128(_mm_shuffle_epi32(wide, 3), first_lane)));
    }
    for (; i < k; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(pen_lanes, _mm_cvtsi32_si128(p[i])));
}

void Emulator::put_ascii(const std::uint8_t* p, std::size_t n) {
    if (insert || maps_ascii()) {
        for (std::size_t i = 0; i < n; ++i) put_char(p[i]);
        return;
    }
    Grid& g = grid();
    const Pen pn = pen;
    const bool default_pen = pn == Pen{};
    while (n > 0) {
        if (cur.pending_wrap) {
            if (!autowrap) {
                // Without autowrap every further character lands in the last column.
                char* text = nullptr;
                Cell* row = default_pen ? g.edit_plain_row(cur.row, g.cols, text) : g.edit_row(cur.row, g.cols);
                if (text) {
                    text[g.cols - 1] = static_cast<char>(p[n - 1]);
                } else {
                    split_wide_at(row, g.cols - 1, blank_of(pn));
                    row[g.cols - 1] = Cell{p[n - 1], pn};
                }
                last_char = p[n - 1];
                joining = 1;
                return;
            }
            wrap();
        }
        const int col = cur.col;
        const std::size_t k = std::min(n, static_cast<std::size_t>(g.cols - col));
        char* text = nullptr;
        Cell* row = default_pen ? g.edit_plain_row(cur.row, col + static_cast<int>(k), text)
                                : g.edit_row(cur.row, col + static_cast<int>(k));
        const int end = col + static_cast<int>(k);
        if (text) {
            std::memcpy(text + col, p, k);
        } else {
            split_wide_at(row, col, blank_of(pn));
            write_ascii_cells(row + col, p, k, pn);
            if (end < g.cols && row[end].ch == kWideTail) row[end] = blank_of(pn);
        }
        p += k;
        n -= k;
        last_char = p[-1];
        joining = 1;
        if (end < g.cols) {
            cur.col = end;
        } else {
            reach_end();
        }
    }
}

bool Emulator::join_mark(char32_t mark) {
    const int x = cur.pending_wrap ? cols() : cur.col;
    if (joining == 0 || x == 0) return false;
    Cell* row = grid().edit_row(cur.row, x);
    int at = x - 1;
    const bool no_width = row[at].ch == kWideTail || (row[at].ch != 0 && width_of(row[at]) == 0);
    if (no_width && at > 0) --at;
    Cell& c = row[at];
    if (c.ch == 0 || c.ch == kWideTail) {
        // Only where a wide character was dropped: the mark takes the cell.
        if (c.ch == 0) c.ch = mark;
        return true;
    }
    if (is_combined(c.ch)) {
        auto& s = combined[c.ch & ~kCombined];
        if (s.size() < kMaxCharsPerCell) s += mark;
        return true;
    }
    if (combined.size() >= kCombinedCollectAt) collect_combined();
    combined.push_back(std::u32string{c.ch, mark});
    c.ch = kCombined | static_cast<char32_t>(combined.size() - 1);
    return true;
}

void Emulator::put_mark(char32_t mark) {
    if (join_mark(mark)) return;
    joining = 0;
    if (cur.pending_wrap) {
        if (!cur.past) {
            cur.past = true;
            return;
        }
        // Further past the end a mark goes where a character would.
        if (autowrap) wrap();
        else cur.pending_wrap = false;
    }
    Cell* row = grid().edit_row(cur.row, cur.col + 1);
    split_wide_at(row, cur.col, blank_of(pen));
    row[cur.col] = Cell{mark, pen};
    const int end = cur.col + 1;
    if (end < cols() && row[end].ch == kWideTail) row[end] = blank_of(pen);
    if (end < cols()) cur.col = end;
    else reach_end();
}

void Emulator::collect_combined() {
    std::vector<std::u32string> kept;
    std::unordered_map<char32_t, char32_t> moved;
    auto visit = [&](Cell& c) {
        if (!is_combined(c.ch)) return;
        auto [it, fresh] = moved.try_emplace(c.ch, 0);
        if (fresh) {
            kept.push_back(combined[c.ch & ~kCombined]);
            it->second = kCombined | static_cast<char32_t>(kept.size() - 1);
        }
        c.ch = it->second;
    };
    for (auto& g : grids)
        for (auto& c : g.cells) visit(c);
    for (auto& line : history)
        for (auto& ch : line.chars) {
            Cell c{ch, {}};
            visit(c);
            ch = c.ch;
        }
    if (is_combined(last_char)) {
        auto it = moved.find(last_char);
        last_char = it == moved.end() ? 0 : it->second;
    }
    combined = std::move(kept);
}

void Emulator::put_char(char32_t cp) {
    if (cp < 0x7f && maps_ascii()) {
        if (charset == '0') {
            if (cp >= 0x60) cp = kDecGraphics[cp - 0x60];
        } else {
            cp = in_national_set(charset, cp);
        }
    }
    const int width = is_combined(cp) ? width_of(Cell{cp, {}}) : char_width(cp);
    if (width == 0) {
        put_mark(cp);
        return;
    }
    Grid& g = grid();
    if (cur.pending_wrap || cur.col + width > g.cols) {
        if (autowrap) {
            // A wide character that no longer fits the row leaves its last cell erased.
            if (!cur.pending_wrap) erase(cur.row, cur.col, g.cols);
            wrap();
        } else {
            // Without autowrap a character goes into the last column; a wide one does not fit there.
            cur.pending_wrap = false;
            cur.col = g.cols - 1;
            if (width == 2) {
                joining = 2;
                return;
            }
        }
    }
    // Inserted text moves a right half cut from its left one on to just after it, where it is
    // erased under the text's colours.
    bool moved_half = false;
    if (insert) {
        moved_half = cur.col > 0 && g.row(cur.row)[cur.col].ch == kWideTail;
        insert_cells(cur.row, cur.col, width);
    }
    const int end = std::min(cur.col + width, g.cols);  // a screen one column wide keeps half
    Cell* row = g.edit_row(cur.row, end);
    split_wide_at(row, cur.col, blank_of(pen));
    row[cur.col] = Cell{cp, pen};
    if (end == cur.col + 2) row[cur.col + 1] = Cell{kWideTail, pen};
    if (end < g.cols && (row[end].ch == kWideTail || moved_half)) row[end] = blank_of(pen);
    joining = width;
    last_char = cp;
    if (end < g.cols) cur.col = end;
    else reach_end();
}

}  // namespace tarnlex::pty::screen
