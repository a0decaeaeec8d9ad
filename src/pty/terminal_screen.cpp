#include "pty/terminal_screen.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <emmintrin.h>
#include <fmt/format.h>
#include <unordered_map>

#include "core/utf8_encode.h"
#include "pty/char_width.h"
#include "pty/screen_cells.h"
#include "pty/vt_parser.h"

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

void color_sgr(std::uint32_t c, bool fg, std::string& out) {
    if (c == 0) return;
    if (c & kIndexedColor) {
        unsigned idx = c & 0xff;
        if (idx < 8) out += fmt::format(";{}", (fg ? 30 : 40) + idx);
        else if (idx < 16) out += fmt::format(";{}", (fg ? 90 : 100) + idx - 8);
        else out += fmt::format(";{};5;{}", fg ? 38 : 48, idx);
    } else {
        out += fmt::format(";{};2;{};{};{}", fg ? 38 : 48, (c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff);
    }
}

std::string pen_sgr(const Pen& p) {
    std::string s = "\x1b[0";
    if (p.attrs & kBold) s += ";1";
    if (p.attrs & kDim) s += ";2";
    if (p.attrs & kItalic) s += ";3";
    switch ((p.attrs & kUnderlineMask) >> kUnderlineShift) {
        case 1: s += ";4"; break;
        case 2: s += ";21"; break;
        case 3: s += ";4:3"; break;
        default: break;
    }
    if (p.attrs & kBlink) s += ";5";
    if (p.attrs & kReverse) s += ";7";
    if (p.attrs & kConceal) s += ";8";
    if (p.attrs & kStrike) s += ";9";
    color_sgr(p.fg, true, s);
    color_sgr(p.bg, false, s);
    s += "m";
    // DECSCA: protection is a pen property of its own, not part of SGR.
    if (p.attrs & kProtected) s += "\x1b[1\"q";
    return s;
}

struct Cursor {
    int row = 0, col = 0;
    // The last column was written: the next character goes to the next line first (or, without
    // autowrap, into the last column again). The cursor is then past the row's end, where erasing
    // to its end erases nothing; most moves bring it back into the last column.
    bool pending_wrap = false;
    // With a wrap pending, a combining mark with nothing to join came since: the page's emulator
    // then has the cursor a column further past the end, and a line feed takes back that column only.
    bool past = false;
};

// What DECSC keeps, one slot per screen.
struct Saved {
    Cursor cursor;
    Pen pen;
    bool cursor_visible = true;
    std::size_t ybase = 0;  // Emulator::ybase when saved
};

// A scroll region, rows inclusive.
struct Margins {
    int top = 0, bottom = 0;
};

}  // namespace

// The emulation: parser actions on the cells of both screens, the cursor and the modes.
struct Emulator {
    VtParser<Emulator> parser{*this};
    Grid grids[2];  // primary, alternate
    int active = 0;
    std::size_t history_cap = 0;
    // A scrolled-off row, kept compact. Most rows are ASCII under the default pen: those keep one
    // byte per cell and no pens. The others keep their characters, and their pens as runs (most
    // lines have one or a few), so scrolling copies a quarter of the row's cells.
    struct Line {
        std::string ascii;                         // when `pens` is empty; 0 is an erased cell
        std::vector<char32_t> chars;               // otherwise; trailing erased cells under the default pen left out
        std::vector<std::pair<int, Pen>> pens;     // each pen from its column on
        int width = 0;                             // the row's length when it was pushed
        bool wrapped = false;                      // it continued the line before

        std::vector<Cell> cells() const {
            if (pens.empty()) {
                std::vector<Cell> out(ascii.size());
                for (std::size_t c = 0; c < ascii.size(); ++c) out[c].ch = static_cast<unsigned char>(ascii[c]);
                return out;
            }
            std::vector<Cell> out(chars.size());
            std::size_t run = 0;
            for (std::size_t c = 0; c < chars.size(); ++c) {
                while (run + 1 < pens.size() && pens[run + 1].first <= static_cast<int>(c)) ++run;
                out[c] = Cell{chars[c], pens[run].second};
            }
            return out;
        }
    };
    std::deque<Line> history;
    std::vector<std::u32string> combined;

    Cursor cur;
    Pen pen;
    bool autowrap = true, insert = false, origin = false, newline = false;
    bool reverse_screen = false, cursor_visible = true;
    int top = 0, bottom = 0;  // the shown screen's scroll region, inclusive
    Margins primary_margins;  // the primary screen's while the alternate one is shown
    std::vector<bool> tabs;
    Saved saved[2];           // per screen
    // Lines the primary screen scrolled into the history, counted as the page's emulator counts
    // them (not past the history's size, back to 0 when it is erased): a saved cursor stays on
    // its line of text as lines scroll off.
    std::size_t scrolled = 0;
    int charset[2] = {0, 0};  // G0, G1: 0 ASCII, 1 DEC special graphics
    int shift = 0;            // 0: G0 in use, 1: G1 (SO)
    char32_t last_char = 0;   // for REP
    // The width of the character written last, while no control or escape came since: a
    // combining mark then joins the character left of the cursor. 0 when it does not.
    int joining = 0;
    // UTF-8 split across reads.
    char32_t utf8_cp = 0;
    int utf8_need = 0;
    char32_t utf8_min = 0;  // the least value of the sequence's length; below it the form is overlong

    Grid& grid() { return grids[active]; }
    const Grid& grid() const { return grids[active]; }
    int rows() const { return grid().rows; }
    int cols() const { return grid().cols; }

    void init(int c, int r) {
        for (auto& g : grids) {
            g.cells.clear();
            g.resize(std::max(r, 1), std::max(c, 1));
        }
        active = 0;
        combined.clear();
        soft_reset();
        cur = {};
        reverse_screen = false;
        saved[0] = saved[1] = Saved{};
        primary_margins = {0, rows() - 1};
        scrolled = 0;
        tabs.clear();
        reset_tabs(0);
        utf8_need = 0;
        joining = 0;
        last_char = 0;
        parser.reset();
    }
    void soft_reset() {
        pen = {};
        autowrap = true;
        insert = origin = newline = false;
        cursor_visible = true;
        top = 0;
        bottom = rows() - 1;
        charset[0] = charset[1] = 0;
        shift = 0;
    }
    void reset_tabs(int from) {
        tabs.resize(static_cast<std::size_t>(cols()));
        for (int c = from; c < cols(); ++c) tabs[static_cast<std::size_t>(c)] = c % 8 == 0 && c > 0;
    }

    // ---- cells

    int width_of(const Cell& c) const {
        if (c.ch == 0 || c.ch == kWideTail) return 1;
        return char_width(is_combined(c.ch) ? combined[c.ch & ~kCombined][0] : c.ch);
    }
    // A wide character cut in two by an edit at `col` loses both halves, which become `blank`
    // (the edit's own blank, as the page's emulator has it).
    void split_wide_at(Cell* row, int col, const Cell& blank) {
        if (col <= 0 || col >= cols() || row[col].ch != kWideTail) return;
        row[col - 1] = blank;
        row[col] = blank;
    }
    // After cells moved within a row: a right half without its left, or a wide character whose
    // right half was pushed off the row, becomes `blank`.
    void mend_row_edges(Cell* row, int col, const Cell& blank) {
        if (col >= 0 && col < cols() && row[col].ch == kWideTail && (col == 0 || width_of(row[col - 1]) != 2 ||
                                                                     row[col - 1].ch == kWideTail))
            row[col] = blank;
        const int last = cols() - 1;
        if (row[last].ch != kWideTail && width_of(row[last]) == 2) row[last] = blank;
    }
    // Cells from..to of the row erased under the colours of `fill`, else of the pen.
    void erase(int row, int from, int to, bool selective = false, const Pen* fill = nullptr) {
        from = std::max(from, 0);
        to = std::min(to, cols());
        if (from >= to) return;
        Grid& g = grid();
        const Cell b = blank_of(fill ? *fill : pen);
        if (!selective && b.pen.fg == 0 && b.pen.bg == 0) {
            if (from == 0 && to == cols()) return g.clear_row(row);
            // Erasing to zero: the cells past the row's extent are zero already.
            const int extent = g.row_extent(row);
            if (from >= extent) return;
            char* text = nullptr;
            Cell* r = g.edit_plain_row(row, 0, text);  // only cells below the extent change
            const auto n = static_cast<std::size_t>(std::min(to, extent) - from);
            if (text) {
                std::memset(text + from, 0, n);
            } else {
                split_wide_at(r, from, b);
                split_wide_at(r, to, b);
                std::memset(static_cast<void*>(r + from), 0, n * sizeof(Cell));
            }
            if (to >= extent) g.zeroed_from(row, from);
            return;
        }
        Cell* r = g.edit_row(row, std::min(to + 1, cols()));
        split_wide_at(r, from, b);
        split_wide_at(r, to, b);
        if (!selective) {
            const __m128i blank = _mm_set_epi32(0, static_cast<int>(b.pen.bg), static_cast<int>(b.pen.fg), 0);
            for (int c = from; c < to; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(r + c), blank);
            return;
        }
        for (int c = from; c < to; ++c)
            if (!(r[c].pen.attrs & kProtected)) r[c] = b;
    }
    // Rows from..to erased; they no longer continue the rows above them.
    void erase_rows(int from, int to, bool selective = false, const Pen* fill = nullptr) {
        for (int r = from; r < to; ++r) {
            erase(r, 0, cols(), selective, fill);
            grid().set_wrapped(r, false);
        }
    }
    // A row of `n` cells whose cells from `extent` on are all zero; `text` its characters when it is plain.
    void push_history(const Cell* cells, const char* text, int extent, int n, bool wrapped) {
        if (history_cap == 0) return;
        Line line;
        if (history.size() >= history_cap) {
            line = std::move(history.front());
            history.pop_front();
        }
        line.width = n;
        line.wrapped = wrapped;
        line.pens.clear();
        if (text) {
            int end = extent;
            while (end > 0 && text[end - 1] == 0) --end;
            line.ascii.assign(text, static_cast<std::size_t>(end));
            // A recycled line keeps the room of one form only, so memory stays bounded.
            std::vector<char32_t>().swap(line.chars);
        } else {
            const int end = trimmed_width(cells, extent);
            std::string().swap(line.ascii);
            line.chars.resize(static_cast<std::size_t>(end));
            if (end > 0) compact_row(cells, end, line.chars.data(), line.pens);
        }
        history.push_back(std::move(line));
    }
    // The row's width without its trailing erased cells under the default pen (all sixteen bytes
    // zero), looked at four cells at a time.
    static int trimmed_width(const Cell* cells, int n) {
        const auto load = [cells](int c) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + c)); };
        const auto zero = [](__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; };
        int end = n;
        while (end >= 4 && zero(_mm_or_si128(_mm_or_si128(load(end - 1), load(end - 2)), _mm_or_si128(load(end - 3), load(end - 4)))))
            end -= 4;
        while (end > 0 && zero(load(end - 1))) --end;
        return end;
    }
    // The characters of a row into `chars` and its pens as runs. A cell is one vector, its first
    // lane the character and the other three its pen; four cells are taken at a time while their
    // pens equal the current run's (pens change rarely along a row).
    static void compact_row(const Cell* cells, int end, char32_t* chars, std::vector<std::pair<int, Pen>>& pens) {
        const auto load = [cells](int c) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + c)); };
        __m128i run = load(0);
        pens.emplace_back(0, cells[0].pen);
        int c = 0;
        while (c < end) {
            if (c + 4 <= end) {
                const __m128i a = load(c), b = load(c + 1), d = load(c + 2), e = load(c + 3);
                const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(a, run), _mm_cmpeq_epi32(b, run)),
                                                   _mm_and_si128(_mm_cmpeq_epi32(d, run), _mm_cmpeq_epi32(e, run)));
                if ((_mm_movemask_epi8(same) & 0xFFF0) == 0xFFF0) {
                    const __m128i ab = _mm_unpacklo_epi32(a, b), de = _mm_unpacklo_epi32(d, e);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + c), _mm_unpacklo_epi64(ab, de));
                    c += 4;
                    continue;
                }
            }
            const __m128i cell = load(c);
            chars[c] = static_cast<char32_t>(_mm_cvtsi128_si32(cell));
            if ((_mm_movemask_epi8(_mm_cmpeq_epi32(cell, run)) & 0xFFF0) != 0xFFF0) {
                run = cell;
                pens.emplace_back(c, cells[c].pen);
            }
            ++c;
        }
    }
    // Rows t..b move up by n; rows scrolled off the top of the primary screen go to the history.
    // Scrolling a region by its whole height or more only erases it.
    void scroll_up(int t, int b, int n) {
        Grid& g = grid();
        const int height = b - t + 1;
        if (n <= 0 || height <= 0) return;
        if (n >= height) {
            erase_rows(t, b + 1);
            return;
        }
        if (active == 0 && t == 0)
            for (int r = 0; r < n; ++r) {
                const char* text = g.plain_text(r);
                push_history(text ? nullptr : g.row(r), text, g.row_extent(r), g.cols, g.row_wrapped(r));
            }
        if (t == 0 && b == g.rows - 1) {
            g.base = (g.base + n) % g.rows;
            erase_rows(g.rows - n, g.rows);
            return;
        }
        for (int r = t; r + n <= b; ++r) g.copy_row(r, r + n);
        erase_rows(b - n + 1, b + 1);
    }
    // Rows t..b move down by n; the rows coming in at the top are erased under `fill`, else the pen.
    void scroll_down(int t, int b, int n, const Pen* fill = nullptr) {
        Grid& g = grid();
        const int height = b - t + 1;
        if (n <= 0 || height <= 0) return;
        if (n >= height) {
            erase_rows(t, b + 1, false, fill);
            return;
        }
        if (t == 0 && b == g.rows - 1) {
            g.base = (g.base - n % g.rows + g.rows) % g.rows;
            erase_rows(0, n, false, fill);
            return;
        }
        for (int r = b; r - n >= t; --r) g.copy_row(r, r - n);
        erase_rows(t, t + n, false, fill);
    }
    // The history's lines before the screen's top, as the page's emulator counts them.
    std::size_t ybase() const { return active == 0 ? scrolled : 0; }
    // Down a row, scrolling the region at its bottom margin; below the region the last row stays.
    void index() {
        if (cur.row == bottom) {
            scroll_up(top, bottom, 1);
            if (active == 0 && top == 0 && scrolled < history_cap) ++scrolled;
        } else if (cur.row < rows() - 1) {
            ++cur.row;
        }
    }
    // A line feed leaves a wrap pending behind (see Cursor::past), and the row it moves to no
    // longer continues the one above.
    void line_feed() {
        if (cur.pending_wrap && cur.past) cur.past = false;
        else cur.pending_wrap = false;
        const int from = cur.row;
        index();
        if (cur.row != from) grid().set_wrapped(cur.row, false);
    }
    // Text wrapping from the last column into the next row, which then continues this one.
    void wrap() {
        cur.pending_wrap = false;
        cur.col = 0;
        index();
        grid().set_wrapped(cur.row, true);
    }
    void reverse_index() {
        if (cur.row == top) scroll_down(top, bottom, 1);
        else if (cur.row > 0) --cur.row;
    }
    // Cells from `col` move right by n within the row; those pushed past its end are lost.
    void insert_cells(int col, int n) {
        Cell* row = grid().edit_row(cur.row);
        n = std::min(n, cols() - col);
        if (n <= 0) return;
        const Cell b = blank_of(pen);
        // A wide character cut in two loses its left half; its right half moves on and is erased
        // there under its own colours (see put_char for text inserted).
        if (col > 0 && row[col].ch == kWideTail) row[col - 1] = b;
        std::memmove(row + col + n, row + col, static_cast<std::size_t>(cols() - col - n) * sizeof(Cell));
        for (int c = col; c < col + n; ++c) row[c] = b;
        if (col + n < cols() && row[col + n].ch == kWideTail) row[col + n] = blank_of(row[col + n].pen);
        const int last = cols() - 1;
        if (row[last].ch != kWideTail && width_of(row[last]) == 2) row[last] = b;
    }
    void delete_cells(int col, int n) {
        Cell* row = grid().edit_row(cur.row);
        n = std::min(n, cols() - col);
        if (n <= 0) return;
        const Cell b = blank_of(pen);
        split_wide_at(row, col, b);
        split_wide_at(row, col + n, b);
        std::memmove(row + col, row + col + n, static_cast<std::size_t>(cols() - col - n) * sizeof(Cell));
        for (int c = cols() - n; c < cols(); ++c) row[c] = b;
        mend_row_edges(row, col, b);
    }

    // ---- printing

    void text_break() {
        utf8_need = 0;
        joining = 0;
    }

    // How many bytes from `p` on are ASCII, sixteen looked at a time.
    static std::size_t ascii_run(const std::uint8_t* p, std::size_t n) {
        std::size_t k = 0;
        for (; k + 16 <= n; k += 16) {
            const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
            if (high != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        }
        while (k < n && p[k] < 0x80) ++k;
        return k;
    }

    void print(const std::uint8_t* p, std::size_t n) {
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
                        const bool bad = utf8_cp < utf8_min || (utf8_cp >= 0xd800 && utf8_cp <= 0xdfff) || utf8_cp > 0x10ffff;
                        put_char(bad ? 0xFFFD : utf8_cp);
                    }
                    continue;
                }
                utf8_need = 0;
                put_char(0xFFFD);  // the sequence broke off; this byte starts afresh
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
            } else {
                put_char(0xFFFD);
            }
        }
    }

    // Four characters at a time: widened to 32-bit lanes, each moved into the first lane of its
    // cell over the pen.
    static void write_ascii_cells(Cell* out, const std::uint8_t* p, std::size_t k, const Pen& pn) {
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

    // The fast path: ASCII written straight into the row, a run at a time; a plain row's text only.
    void put_ascii(const std::uint8_t* p, std::size_t n) {
        if (insert || charset[shift] != 0) {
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

    std::u32string chars_of(char32_t ch) const {
        if (ch == 0) return {};
        if (ch == kWideTail) return std::u32string(1, kWideTail);
        if (is_combined(ch)) return combined[ch & ~kCombined];
        return std::u32string(1, ch);
    }

    // A combining mark right after the character it follows (no control or escape between) joins
    // the character left of the cursor.
    bool join_mark(char32_t mark) {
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

    // A combining mark with nothing to join takes the cell at the cursor alone, without width,
    // as the page's emulator keeps it; past the row's end there is no cell for it.
    void put_mark(char32_t mark) {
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

    // Rebuilds the list of combined characters from the cells that still use one.
    void collect_combined() {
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

    void put_char(char32_t cp) {
        if (cp < 0x80 && charset[shift] == 1 && cp >= 0x60 && cp <= 0x7e) cp = kDecGraphics[cp - 0x60];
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
            insert_cells(cur.col, width);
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
    // A character was written into the last column.
    void reach_end() {
        cur.col = cols() - 1;
        cur.pending_wrap = true;
        cur.past = false;
    }

    // ---- controls

    // Most controls and sequences first bring the cursor back onto the screen, inside the
    // margins in origin mode: a pending wrap ends.
    void restrict_cursor() {
        cur.pending_wrap = false;
        if (origin) cur.row = std::clamp(cur.row, top, bottom);
    }
    // The column erases start from: past the last one while a wrap is pending.
    int erase_col() const { return cur.pending_wrap ? cols() : cur.col; }

    void execute(std::uint8_t c) {
        switch (c) {
            case 0x08:  // BS
                restrict_cursor();
                if (cur.col > 0) --cur.col;
                break;
            case 0x09:
                if (!cur.pending_wrap) tab(1);
                break;
            case 0x0a:
            case 0x0b:
            case 0x0c:
                line_feed();
                if (newline) cur.col = 0;
                break;
            case 0x0d:
                cur.pending_wrap = false;
                cur.col = 0;
                break;
            case 0x0e: shift = 1; break;
            case 0x0f: shift = 0; break;
            default: break;
        }
    }

    void tab(int n) {
        while (n-- > 0 && cur.col < cols() - 1) {
            ++cur.col;
            while (cur.col < cols() - 1 && !tabs[static_cast<std::size_t>(cur.col)]) ++cur.col;
        }
    }
    void back_tab(int n) {
        while (n-- > 0 && cur.col > 0) {
            --cur.col;
            while (cur.col > 0 && !tabs[static_cast<std::size_t>(cur.col)]) --cur.col;
        }
    }

    // In origin mode rows count from the top margin and stay inside the region. The page's
    // emulator also adds the margin to the rows of relative moves (CUU, CUF, CHA and the like, all
    // placed through here with the current row), so a reload replays to what it showed.
    void move_to(int row, int col) {
        cur.pending_wrap = false;
        if (origin) row = std::clamp(row + top, top, bottom);
        else row = std::clamp(row, 0, rows() - 1);
        cur.row = row;
        cur.col = std::clamp(col, 0, cols() - 1);
    }

    void save_cursor() { saved[active] = Saved{cur, pen, cursor_visible, ybase()}; }
    // Where restoring the saved cursor of a screen puts it: the saved row moved up with its text
    // as lines scrolled into the history since.
    Cursor saved_cursor(int screen) const {
        const Saved& s = saved[screen];
        const auto moved = static_cast<long long>(screen == 0 ? scrolled : 0) - static_cast<long long>(s.ybase);
        const int row = static_cast<int>(std::clamp<long long>(s.cursor.row - moved, 0, rows() - 1));
        return Cursor{row, std::min(s.cursor.col, cols() - 1), false};
    }
    void restore_cursor() {
        const Saved& s = saved[active];
        cur = saved_cursor(active);
        restrict_cursor();
        pen = Pen{s.pen.fg, s.pen.bg, (s.pen.attrs & ~kProtected) | (pen.attrs & kProtected)};
        cursor_visible = s.cursor_visible;
    }

    // The alternate screen is erased when it is entered (not while it is shown) and starts with
    // the whole screen as its region; the primary's region is kept for its return.
    void set_alt(bool on) {
        if (on == (active == 1)) return;
        if (on) {
            primary_margins = {top, bottom};
            active = 1;
            erase_rows(0, rows());
            top = 0;
            bottom = rows() - 1;
        } else {
            active = 0;
            top = primary_margins.top;
            bottom = primary_margins.bottom;
        }
    }

    void esc_dispatch(char inter, char final) {
        if (inter == '(' || inter == ')') {
            charset[inter == '(' ? 0 : 1] = final == '0' ? 1 : 0;
            return;
        }
        if (inter == '#' && final == '8') {  // DECALN: the screen filled with E
            for (int r = 0; r < rows(); ++r) {
                std::fill_n(grid().edit_row(r), cols(), Cell{'E', Pen{}});
                grid().set_wrapped(r, false);
            }
            return;
        }
        if (inter != 0) return;
        switch (final) {
            case '7': save_cursor(); break;
            case '8': restore_cursor(); break;
            case 'D':
                restrict_cursor();
                index();
                break;
            case 'E':
                restrict_cursor();
                cur.col = 0;
                index();
                break;
            case 'H':
                if (!cur.pending_wrap) tabs[static_cast<std::size_t>(cur.col)] = true;
                break;
            case 'M':
                restrict_cursor();
                reverse_index();
                break;
            case 'c': {  // RIS: a full reset; the scroll-back stays
                const int c = cols(), r = rows();
                auto kept = std::move(history);
                auto kept_combined = std::move(combined);
                init(c, r);
                history = std::move(kept);
                combined = std::move(kept_combined);
                break;
            }
            default: break;
        }
    }

    void set_mode(const CsiParams& p, bool on) {
        for (int i = 0; i < p.count; ++i) {
            const int m = p.values[i];
            if (p.marker == '?') {
                switch (m) {
                    case 5: reverse_screen = on; break;
                    case 6:
                        origin = on;
                        move_to(0, 0);
                        break;
                    case 7: autowrap = on; break;
                    case 25: cursor_visible = on; break;
                    case 1047: set_alt(on); break;
                    case 1048:
                        if (on) save_cursor();
                        else restore_cursor();
                        break;
                    case 1049:
                        if (on) save_cursor();
                        set_alt(on);
                        if (!on) restore_cursor();
                        break;
                    default: break;
                }
            } else if (p.marker == 0) {
                if (m == 4) insert = on;
                if (m == 20) newline = on;
            }
        }
    }

    // Reads one colour after 38/48/58 (both ';' and ':' forms); returns the index after it.
    static int read_color(const CsiParams& p, int i, std::uint32_t& out) {
        if (i + 1 >= p.count) return i + 1;
        const int kind = p.values[i + 1];
        if (kind == 5) {
            if (i + 2 < p.count && p.values[i + 2] >= 0)
                out = kIndexedColor | static_cast<std::uint32_t>(p.values[i + 2] & 0xff);
            return i + 3;
        }
        if (kind == 2) {
            int j = i + 2;
            // The colon form may carry a colour-space id before the three components.
            if (p.sub[i + 1] && j + 3 < p.count && p.sub[j + 3]) ++j;
            if (j + 2 < p.count) {
                auto v = [&](int k) { return static_cast<std::uint32_t>(std::clamp(p.values[k], 0, 255)); };
                out = kRgbColor | (v(j) << 16) | (v(j + 1) << 8) | v(j + 2);
            }
            return j + 3;
        }
        return i + 2;
    }

    void sgr(const CsiParams& p) {
        if (p.count == 0) {
            pen = Pen{0, 0, pen.attrs & kProtected};
            return;
        }
        for (int i = 0; i < p.count;) {
            const int v = p.values[i] < 0 ? 0 : p.values[i];
            // Sub-parameters of an attribute other than underline and colours are skipped.
            auto next = [&] {
                int j = i + 1;
                while (j < p.count && p.sub[j]) ++j;
                return j;
            };
            switch (v) {
                case 0: pen = Pen{0, 0, pen.attrs & kProtected}; break;
                case 1: pen.attrs |= kBold; break;
                case 2: pen.attrs |= kDim; break;
                case 3: pen.attrs |= kItalic; break;
                case 4: {
                    int style = 1;
                    if (i + 1 < p.count && p.sub[i + 1]) style = std::clamp(p.values[i + 1] < 0 ? 0 : p.values[i + 1], 0, 3);
                    pen.attrs = (pen.attrs & ~kUnderlineMask) | (static_cast<std::uint32_t>(style) << kUnderlineShift);
                    break;
                }
                case 5: pen.attrs |= kBlink; break;
                case 7: pen.attrs |= kReverse; break;
                case 8: pen.attrs |= kConceal; break;
                case 9: pen.attrs |= kStrike; break;
                case 21: pen.attrs = (pen.attrs & ~kUnderlineMask) | (2u << kUnderlineShift); break;
                case 22: pen.attrs &= ~(kBold | kDim); break;
                case 23: pen.attrs &= ~kItalic; break;
                case 24: pen.attrs &= ~kUnderlineMask; break;
                case 25: pen.attrs &= ~kBlink; break;
                case 27: pen.attrs &= ~kReverse; break;
                case 28: pen.attrs &= ~kConceal; break;
                case 29: pen.attrs &= ~kStrike; break;
                case 38: i = read_color(p, i, pen.fg); continue;
                case 39: pen.fg = 0; break;
                case 48: i = read_color(p, i, pen.bg); continue;
                case 49: pen.bg = 0; break;
                case 58: {  // underline colour: not kept
                    std::uint32_t ignored = 0;
                    i = read_color(p, i, ignored);
                    continue;
                }
                default:
                    if (v >= 30 && v <= 37) pen.fg = kIndexedColor | static_cast<std::uint32_t>(v - 30);
                    else if (v >= 40 && v <= 47) pen.bg = kIndexedColor | static_cast<std::uint32_t>(v - 40);
                    else if (v >= 90 && v <= 97) pen.fg = kIndexedColor | static_cast<std::uint32_t>(v - 90 + 8);
                    else if (v >= 100 && v <= 107) pen.bg = kIndexedColor | static_cast<std::uint32_t>(v - 100 + 8);
                    break;
            }
            i = next();
        }
    }

    bool in_region() const { return cur.row >= top && cur.row <= bottom; }
    void csi_dispatch(const CsiParams& p, char final) {
        if (p.intermediate == '"' && final == 'q') {  // DECSCA
            if (p.get(0, 0, false) == 1) pen.attrs |= kProtected;
            else pen.attrs &= ~kProtected;
            return;
        }
        if (p.intermediate == '!' && final == 'p') {  // DECSTR
            soft_reset();
            saved[active] = Saved{};
            saved[active].ybase = ybase();
            return;
        }
        if (p.intermediate != 0) return;
        if (p.marker == '?') {
            if (final == 'h' || final == 'l') set_mode(p, final == 'h');
            else if (final == 'J') erase_display(p.get(0, 0, false), true);
            else if (final == 'K') erase_line(p.get(0, 0, false), true);
            return;
        }
        if (p.marker != 0) return;
        const int n = p.get(0, 1);
        switch (final) {
            case '@':
                restrict_cursor();
                insert_cells(cur.col, n);
                break;
            case 'A': cursor_up(n); break;
            case 'B': cursor_down(n); break;
            case 'E':
                cursor_down(n);
                cur.col = 0;
                break;
            case 'F':
                cursor_up(n);
                cur.col = 0;
                break;
            case 'e':
                restrict_cursor();
                move_to(cur.row + n, cur.col);
                break;
            case 'C':
            case 'a':
                restrict_cursor();
                move_to(cur.row, cur.col + n);
                break;
            case 'D':
                restrict_cursor();
                move_to(cur.row, cur.col - n);
                break;
            case 'G':
            case '`': move_to(cur.row, n - 1); break;
            case 'H':
            case 'f': move_to(p.get(0, 1) - 1, p.get(1, 1) - 1); break;
            case 'I':
                if (!cur.pending_wrap) tab(n);
                break;
            case 'Z':
                if (!cur.pending_wrap) back_tab(n);
                break;
            case 'J': erase_display(p.get(0, 0, false), false); break;
            case 'K': erase_line(p.get(0, 0, false), false); break;
            case 'L':
                restrict_cursor();
                if (in_region()) {
                    scroll_down(cur.row, bottom, n);
                    cur.col = 0;
                }
                break;
            case 'M':
                restrict_cursor();
                if (in_region()) {
                    scroll_up(cur.row, bottom, n);
                    cur.col = 0;
                }
                break;
            case 'P':
                restrict_cursor();
                delete_cells(cur.col, n);
                break;
            case 'S': scroll_up(top, bottom, n); break;
            case 'T':
                if (p.count <= 1) {
                    const Pen none{};  // SD brings in rows of the default colours
                    scroll_down(top, bottom, n, &none);
                }
                break;
            case 'X':
                restrict_cursor();
                erase(cur.row, cur.col, cur.col + n);
                break;
            case 'b':  // REP
                if (last_char != 0)
                    for (int i = 0; i < std::min(n, 65535); ++i) put_char(last_char);
                break;
            case 'd': move_to(n - 1, cur.col); break;
            case 'g':
                if (p.get(0, 0, false) == 0 && !cur.pending_wrap) tabs[static_cast<std::size_t>(cur.col)] = false;
                else if (p.get(0, 0, false) == 3) std::fill(tabs.begin(), tabs.end(), false);
                break;
            case 'h': set_mode(p, true); break;
            case 'l': set_mode(p, false); break;
            case 'm': sgr(p); break;
            case 'r': {
                // A region of fewer than two rows is refused; a bottom past the screen is its last row.
                const int t = p.get(0, 1);
                const int b = std::min(p.get(1, rows()), rows());
                if (b > t) {
                    top = t - 1;
                    bottom = b - 1;
                    move_to(0, 0);
                }
                break;
            }
            case 's': save_cursor(); break;
            case 'u': restore_cursor(); break;
            default: break;
        }
    }

    // CUU and CUD stop at the margin of the region when they start inside it (or beyond it,
    // towards it), else at the screen's edge.
    void cursor_up(int n) {
        const int k = cur.row >= top ? std::min(cur.row - top, n) : n;
        restrict_cursor();
        move_to(cur.row - k, cur.col);
    }
    void cursor_down(int n) {
        const int k = cur.row <= bottom ? std::min(bottom - cur.row, n) : n;
        restrict_cursor();
        move_to(cur.row + k, cur.col);
    }

    // Erasing in the display or line keeps a pending wrap: the cursor is past the last column.
    void erase_display(int mode, bool selective) {
        cur.past = false;
        if (origin) cur.row = std::clamp(cur.row, top, bottom);
        const int x = erase_col();
        Grid& g = grid();
        switch (mode) {
            case 0:
                erase(cur.row, x, cols(), selective);
                if (x == 0) g.set_wrapped(cur.row, false);
                erase_rows(cur.row + 1, rows(), selective);
                break;
            case 1:
                erase(cur.row, 0, x + 1, selective);
                g.set_wrapped(cur.row, false);
                // The page's emulator also takes the row below out of its wrap when the whole row is
                // erased, but finds that row only while no line went to the history (with a screen's
                // worth of rows, the top one then).
                if (x + 1 >= cols() && ybase() == 0) g.set_wrapped((cur.row + 1) % rows(), false);
                erase_rows(0, cur.row, selective);
                break;
            case 2: erase_rows(0, rows(), selective); break;
            case 3:
                // The history of the primary screen: the alternate one has none.
                if (!selective && active == 0) {
                    history.clear();
                    scrolled = 0;
                }
                break;
            default: break;
        }
    }
    void erase_line(int mode, bool selective) {
        cur.past = false;
        if (origin) cur.row = std::clamp(cur.row, top, bottom);
        const int x = erase_col();
        switch (mode) {
            case 0:
                erase(cur.row, x, cols(), selective);
                if (x == 0) grid().set_wrapped(cur.row, false);
                break;
            case 1: erase(cur.row, 0, x + 1, selective); break;
            case 2:
                erase(cur.row, 0, cols(), selective);
                grid().set_wrapped(cur.row, false);
                break;
            default: break;
        }
    }

    // ---- size

    bool row_empty(int r) const {
        const Cell* row = grid().row(r);
        for (int c = 0; c < cols(); ++c)
            if (row[c].ch != 0) return false;
        return true;
    }

    void resize(int new_cols, int new_rows) {
        new_cols = std::max(new_cols, 1);
        new_rows = std::max(new_rows, 1);
        Grid& g = grid();
        const bool primary = active == 0;
        if (primary && new_rows < g.rows) {
            // Rows that would fall off the bottom scroll into the history instead, unless blank.
            int r = g.rows - 1;
            for (; r >= new_rows; --r)
                if (!row_empty(r) || cur.row == r) break;
            const int first_blank = r + 1;
            if (first_blank > new_rows) {
                scroll_up(0, g.rows - 1, first_blank - new_rows);
                cur.row -= first_blank - new_rows;
            }
        }
        const int old_rows = g.rows;
        for (auto& each : grids) each.resize(new_rows, new_cols);
        if (primary && new_rows > old_rows) {
            // Rows gained at the top come back from the history.
            for (int n = new_rows - old_rows; n > 0 && !history.empty(); --n) {
                const std::vector<Cell> line = history.back().cells();
                const int width = history.back().width;
                const bool wrapped = history.back().wrapped && width == g.cols;
                history.pop_back();
                if (scrolled > 0) --scrolled;
                scroll_down(0, g.rows - 1, 1);
                g.set_wrapped(0, wrapped);
                // Beyond the stored cells: the left-out blanks, then past the old width the last cell's pen.
                Cell pad{};
                if (!line.empty() && static_cast<int>(line.size()) == width) pad = blank_of(line.back().pen);
                Cell* row = g.edit_row(0);
                for (int c = 0; c < g.cols; ++c)
                    row[c] = c < static_cast<int>(line.size()) ? line[static_cast<std::size_t>(c)] : pad;
                ++cur.row;
            }
        }
        for (auto& each : grids)
            for (int r = 0; r < each.rows; ++r) {
                const int last = each.cols - 1;
                const Cell& cell = each.row(r)[last];
                if (cell.ch != kWideTail && width_of(cell) == 2) each.edit_row(r)[last] = blank_of(cell.pen);
            }
        cur.row = std::clamp(cur.row, 0, new_rows - 1);
        cur.col = std::clamp(cur.col, 0, new_cols - 1);
        cur.pending_wrap = false;
        for (auto& each : saved) {
            each.cursor.row = std::min(each.cursor.row, new_rows - 1);
            each.cursor.col = std::min(each.cursor.col, new_cols - 1);
        }
        top = 0;
        bottom = new_rows - 1;
        primary_margins = {0, new_rows - 1};
        const int old_cols = static_cast<int>(tabs.size());
        reset_tabs(std::min(old_cols, new_cols));
        joining = 0;
    }

    // ---- output

    void append_chars(const Cell& c, std::string& out) const {
        if (c.ch == 0) {
            out += ' ';
        } else if (is_combined(c.ch)) {
            for (char32_t x : combined[c.ch & ~kCombined]) core::append_utf8(x, out);
        } else {
            core::append_utf8(c.ch, out);
        }
    }

    // A combining mark kept alone in its cell.
    bool lone_mark(const Cell& c) const { return c.ch != 0 && c.ch != kWideTail && width_of(c) == 0; }

    // The row's length without its trailing blank cells (erased, under no colour that shows).
    static int trimmed_end(const Cell* row, int n) {
        int end = n;
        while (end > 0 && row[end - 1].ch == 0 && row[end - 1].pen.bg == 0 &&
               !(row[end - 1].pen.attrs & (kReverse | kProtected)))
            --end;
        return end;
    }

    void set_pen(const Pen& p, Pen& at, std::string& out) const {
        out += pen_sgr(p);
        if ((at.attrs & kProtected) && !(p.attrs & kProtected)) out += "\x1b[0\"q";
        at = p;
    }
    void reset_pen(Pen& at, std::string& out) const {
        if (!(at == Pen{})) set_pen(Pen{}, at, out);
    }

    // Cells [0, end) of a row with their pen changes. A combining mark alone in its cell follows
    // an escape sequence, so it does not join the character before it.
    void encode_cells(const Cell* row, int end, Pen& at, std::string& out) const {
        for (int i = 0; i < end; ++i) {
            const Cell& c = row[i];
            if (c.ch == kWideTail) continue;
            if (!(c.pen == at) || lone_mark(c)) set_pen(c.pen, at, out);
            append_chars(c, out);
        }
    }

    // One row of a flow of rows written from the first column down: its cells, then a line
    // break, unless it is the last or `next` (the next row) continues it. Then the row is written
    // to its last column, so the next character wraps for real; or, when the next row starts with
    // a wide character that wrapped early, to the column before, so it wraps early again.
    void encode_line(const Cell* row, int n, bool continues, const Cell* next, bool last, Pen& at,
                     std::string& out) const {
        int end = n;
        if (!next) end = trimmed_end(row, n);
        else if (row[n - 1].ch == 0 && width_of(next[0]) == 2 && row[n - 1].pen.bg == next[0].pen.bg) end = n - 1;
        if (continues) end = std::max(end, 1);
        // A mark alone at the start of a continuing row: a space wraps into the row first.
        if (continues && lone_mark(row[0])) {
            set_pen(row[0].pen, at, out);
            out += " \r";
        }
        encode_cells(row, end, at, out);
        // A continuing row is new when the wrap into it scrolled: filled with the background of
        // its first character. The rest of it is erased again.
        if (continues && end < n && row[0].pen.bg != 0) {
            set_pen(Pen{at.fg, 0, at.attrs}, at, out);
            out += "\x1b[K";
        }
        if (next || last) return;
        // A line feed that scrolls fills the new row with the pen's background.
        if (at.bg != 0) set_pen(Pen{at.fg, 0, at.attrs}, at, out);
        out += "\r\n";
    }

    // The rows of one grid written as one flow from the top left corner. With `lead_in` a row
    // of spaces comes first, for the first row to continue; it scrolls off the top at the end.
    std::string encode_rows(const Grid& g, bool lead_in) const {
        std::string out;
        Pen at{};
        if (lead_in) out.append(static_cast<std::size_t>(g.cols), ' ');
        for (int r = 0; r < g.rows; ++r) {
            const bool last = r + 1 == g.rows;
            const Cell* next = !last && g.row_wrapped(r + 1) ? g.row(r + 1) : nullptr;
            encode_line(g.row(r), g.cols, g.row_wrapped(r), next, last, at, out);
        }
        reset_pen(at, out);
        return out;
    }

    // A scroll region other than the whole screen.
    std::string encode_margins(const Margins& m) const {
        if (m.top == 0 && m.bottom == rows() - 1) return {};
        return fmt::format("\x1b[{};{}r", m.top + 1, m.bottom + 1);
    }

    // The cursor placed (its row counted from `top`); a pending wrap is set again by writing the
    // row's last character anew.
    std::string encode_cursor(const Grid& g, const Cursor& c, int top) const {
        if (!c.pending_wrap) return fmt::format("\x1b[{};{}H", c.row - top + 1, c.col + 1);
        const Cell* row = g.row(c.row);
        const int at = row[g.cols - 1].ch == kWideTail && g.cols > 1 ? g.cols - 2 : g.cols - 1;
        std::string out = fmt::format("\x1b[{};{}H", c.row - top + 1, at + 1);
        Pen pen{};
        set_pen(row[at].pen, pen, out);
        append_chars(row[at], out);
        reset_pen(pen, out);
        // A mark with nothing to join (after an escape sequence) puts the cursor a column further.
        if (c.past) out += "\x1b[m\xcc\x80";
        return out;
    }

    // The text of a row: trailing blanks dropped, unless the next row continues it. Then the
    // whole row counts but for a last cell a wide character left erased when it wrapped early.
    std::string row_as_text(const Cell* row, int n, const Cell* next = nullptr) const {
        std::string out;
        int end = n;
        if (!next) {
            // A written space at the end reads the same as an empty cell.
            while (end > 0 && (row[end - 1].ch == 0 || row[end - 1].ch == ' ')) --end;
        } else if (row[n - 1].ch == 0 && width_of(next[0]) == 2) {
            --end;
        }
        for (int i = 0; i < end; ++i)
            if (row[i].ch != kWideTail) append_chars(row[i], out);
        return out;
    }

    TerminalScreen::CellView view(const Cell& c, bool screen_reverse) const {
        TerminalScreen::CellView v;
        v.chars = chars_of(c.ch);
        v.bold = c.pen.attrs & kBold;
        v.dim = c.pen.attrs & kDim;
        v.italic = c.pen.attrs & kItalic;
        v.underline = static_cast<int>((c.pen.attrs & kUnderlineMask) >> kUnderlineShift);
        v.blink = c.pen.attrs & kBlink;
        v.reverse = static_cast<bool>(c.pen.attrs & kReverse) != screen_reverse;
        v.strike = c.pen.attrs & kStrike;
        v.conceal = c.pen.attrs & kConceal;
        v.fg = c.pen.fg;
        v.bg = c.pen.bg;
        return v;
    }
};

}  // namespace tarnlex::pty::screen

namespace tarnlex::pty {

struct TerminalScreen::Impl : screen::Emulator {};

TerminalScreen::TerminalScreen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_lines)
    : impl_(std::make_unique<Impl>()) {
    impl_->history_cap = scrollback_lines;
    impl_->init(cols, rows);
}

TerminalScreen::~TerminalScreen() = default;

void TerminalScreen::feed(const std::uint8_t* data, std::size_t size) { impl_->parser.feed(data, size); }

void TerminalScreen::resize(std::uint16_t cols, std::uint16_t rows) { impl_->resize(cols, rows); }

void TerminalScreen::reset() {
    const int c = impl_->cols(), r = impl_->rows();
    impl_->history.clear();
    impl_->init(c, r);
}

std::uint16_t TerminalScreen::cols() const { return static_cast<std::uint16_t>(impl_->cols()); }
std::uint16_t TerminalScreen::rows() const { return static_cast<std::uint16_t>(impl_->rows()); }
bool TerminalScreen::alt_screen() const { return impl_->active == 1; }
bool TerminalScreen::reverse_video() const { return impl_->reverse_screen; }
bool TerminalScreen::cursor_visible() const { return impl_->cursor_visible; }
std::pair<int, int> TerminalScreen::cursor() const { return {impl_->cur.row, impl_->cur.col}; }

std::vector<std::uint8_t> TerminalScreen::snapshot(bool include_history, std::size_t max_bytes) const {
    const Impl& m = *impl_;
    const int rows = m.rows(), cols = m.cols();
    const screen::Grid& primary = m.grids[0];
    const bool history = include_history && !m.history.empty();
    // The history's lines and the primary screen's rows are written as one flow, rows that text
    // wrapped into without a line break before them; while the alternate screen is shown it
    // follows, switched to as the program did (the cursor saved by the switch is where the
    // primary cursor is restored to).
    std::string screen;
    if (m.reverse_screen) screen += "\x1b[?5h";
    // A first row continuing a line that is not written follows a row of spaces, which then goes
    // from the history again.
    const bool lead_in = primary.row_wrapped(0) && !history;
    screen += m.encode_rows(primary, lead_in);
    if (lead_in) screen += "\x1b[3J";
    if (m.active == 1) {
        screen += m.encode_margins(m.primary_margins);
        screen += m.encode_cursor(primary, m.saved_cursor(0), 0);
        screen += "\x1b[?1049h\x1b[H";
        screen += m.encode_rows(m.grids[1], m.grids[1].row_wrapped(0));
    }
    // Then what decides where and how the output that follows lands.
    screen += m.encode_margins({m.top, m.bottom});
    if (m.origin) screen += "\x1b[?6h";
    // In origin mode the cursor is outside the region only after leaving the alternate screen
    // (no move puts it there), so it gets there that way.
    const bool outside = m.origin && m.active == 0 && !m.in_region();
    if (outside) screen += "\x1b[?1047h";
    screen += m.encode_cursor(m.grid(), m.cur, m.origin && !outside ? m.top : 0);
    if (outside) screen += "\x1b[?1047l";
    if (!m.cursor_visible) screen += "\x1b[?25l";
    if (!m.autowrap) screen += "\x1b[?7l";
    if (m.insert) screen += "\x1b[4h";
    if (m.newline) screen += "\x1b[20h";
    if (!(m.pen == screen::Pen{})) screen += screen::pen_sgr(m.pen);

    std::string out = "\x1b[0m";
    if (history) {
        // Each line with the pen it starts under, so the oldest lines can be left out.
        std::vector<std::string> lines;
        std::vector<screen::Pen> starts;
        lines.reserve(m.history.size());
        starts.reserve(m.history.size());
        screen::Pen at{};
        // Each line knows the next (the first screen row after the last line) to end as it must.
        const std::vector<screen::Cell> row0(primary.row(0), primary.row(0) + cols);
        std::vector<screen::Cell> cells = m.history.front().cells();
        for (std::size_t i = 0; i < m.history.size(); ++i) {
            const auto& line = m.history[i];
            std::vector<screen::Cell> next = i + 1 < m.history.size() ? m.history[i + 1].cells() : row0;
            const bool next_wrapped = i + 1 < m.history.size() ? m.history[i + 1].wrapped : primary.row_wrapped(0);
            const bool next_continues = next_wrapped && line.width == cols;
            if (next_continues) {
                cells.resize(static_cast<std::size_t>(cols));
                next.resize(static_cast<std::size_t>(cols));
            }
            starts.push_back(at);
            std::string text;
            m.encode_line(cells.data(), static_cast<int>(cells.size()), line.wrapped, next_continues ? next.data() : nullptr,
                          false, at, text);
            lines.push_back(std::move(text));
            cells = std::move(next);
        }
        const std::size_t tail = 4 + screen.size() + static_cast<std::size_t>(rows) + 32;
        const std::size_t room = max_bytes > tail + 128 ? max_bytes - tail - 128 : 0;
        std::size_t first = lines.size();
        std::size_t used = 0;
        while (first > 0 && used + lines[first - 1].size() <= room) used += lines[--first].size();
        if (first > 0) {
            out += fmt::format("[{} older lines of scroll-back left out: the snapshot is limited in size]\r\n", first);
            if (first < lines.size()) out += screen::pen_sgr(starts[first]);
        }
        for (std::size_t i = first; i < lines.size(); ++i) out += lines[i];
        out += "\x1b[0m\x1b[0\"q";
    }
    out += screen;
    return {out.begin(), out.end()};
}

bool TerminalScreen::pending_wrap() const { return impl_->cur.pending_wrap; }

bool TerminalScreen::row_wrapped(int row) const { return impl_->grid().row_wrapped(row); }

std::string TerminalScreen::row_text(int row) const { return impl_->row_as_text(impl_->grid().row(row), impl_->cols()); }

std::size_t TerminalScreen::history_size() const { return impl_->history.size(); }

std::string TerminalScreen::history_text(std::size_t i) const {
    const auto cells = impl_->history.at(i).cells();
    return impl_->row_as_text(cells.data(), static_cast<int>(cells.size()));
}

std::string TerminalScreen::text() const {
    const screen::Grid& g = impl_->grid();
    std::string out;
    for (int r = 0; r < g.rows; ++r) {
        const bool joined = r + 1 < g.rows && g.row_wrapped(r + 1);
        out += impl_->row_as_text(g.row(r), g.cols, joined ? g.row(r + 1) : nullptr);
        if (!joined) out += '\n';
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TerminalScreen::CellView TerminalScreen::cell(int row, int col) const {
    const screen::Cell* r = impl_->grid().row(row);
    CellView v = impl_->view(r[col], impl_->reverse_screen);
    if (r[col].ch != screen::kWideTail && col + 1 < impl_->cols() && r[col + 1].ch == screen::kWideTail) v.width = 2;
    else if (impl_->lone_mark(r[col])) v.width = 0;
    return v;
}

std::vector<TerminalScreen::CellView> TerminalScreen::history_cells(std::size_t i) const {
    const auto cells = impl_->history.at(i).cells();
    std::vector<CellView> out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        CellView v = impl_->view(cells[c], false);
        if (cells[c].ch != screen::kWideTail && c + 1 < cells.size() && cells[c + 1].ch == screen::kWideTail) v.width = 2;
        out.push_back(std::move(v));
    }
    return out;
}

std::string screen_text(std::uint16_t cols, std::uint16_t rows, const std::vector<std::uint8_t>& data) {
    TerminalScreen screen(std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1), 0);
    screen.feed(data.data(), data.size());
    return screen.text();
}

}  // namespace tarnlex::pty
