#pragma once
// The cells of the terminal screen model: a pen (colours and attributes), a cell (one character
// and its pen) and a grid of rows kept in a ring, so a scroll of the whole screen moves an index.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pty/zeroed_array.h"

namespace tarnlex::pty::screen {

// Cell colours: 0 is the default colour.
inline constexpr std::uint32_t kIndexedColor = 0x01000000;
inline constexpr std::uint32_t kRgbColor = 0x02000000;

enum Attr : std::uint32_t {
    kBold = 1u << 0,
    kItalic = 1u << 1,
    kUnderlineShift = 2,  // two bits: 1 single, 2 double, 3 curly
    kUnderlineMask = 3u << kUnderlineShift,
    kBlink = 1u << 4,
    kReverse = 1u << 5,
    kStrike = 1u << 6,
    kConceal = 1u << 7,
    kProtected = 1u << 8,  // kept from selective erase (DECSCA)
    kDim = 1u << 9,
    // The hyperlink the text carries (OSC 8): an index into the screen's list of links, 0 none.
    kLinkShift = 16,
    kLinkMask = 0xFFFFu << kLinkShift,
};

inline std::uint32_t link_of(std::uint32_t attrs) { return attrs >> kLinkShift; }

struct Pen {
    std::uint32_t fg = 0, bg = 0, attrs = 0;
    bool operator==(const Pen&) const = default;
};

// `ch` 0 is an erased cell; kWideTail the right half of a wide character; with kCombined set,
// the low bits index the screen's list of combined characters.
struct Cell {
    char32_t ch = 0;
    Pen pen;
};
static_assert(sizeof(Cell) == 16, "a cell is one 16-byte vector: character then pen");
inline constexpr char32_t kWideTail = 0xFFFFFFFF;
inline constexpr char32_t kCombined = 0x40000000;

inline bool is_combined(char32_t ch) { return ch != kWideTail && (ch & kCombined); }

// What an erase leaves: the pen's colours, no attributes.
inline Cell blank_of(const Pen& pen) { return Cell{0, Pen{pen.fg, pen.bg, 0}}; }

struct Grid {
    int rows = 1, cols = 1;
    int base = 0;  // ring slot of the top row
    // Every row's cells; those of a plain row may lag its text (see `plain`) until they are read.
    mutable ZeroedArray<Cell> cells;  // all zero is an erased cell
    // Per ring slot: every cell at or past this column is erased under the default pen, so
    // erasing or trimming a row touches only the part ever written.
    std::vector<int> extent;
    // Per ring slot, whether the row is plain: below its extent it holds only ASCII or erased cells
    // under the default pen, and `text` holds those a byte each (0 for erased). Busy output is
    // mostly such rows: they are written, erased and sent to the scroll-back as text alone, and
    // their cells are brought up to date only when they are read or edited otherwise. Any edit but
    // ASCII under the default pen and erasing to zero makes a row not plain, until it is wholly erased.
    std::vector<std::uint8_t> plain;
    ZeroedArray<char> text;
    mutable std::vector<std::uint8_t> stale;  // per slot: a plain row's cells lag its text
    // Per ring slot: the row continues the one above, the text having wrapped into it.
    std::vector<std::uint8_t> wrapped;

    std::size_t slot(int r) const { return static_cast<std::size_t>((base + r) % rows); }
    const Cell* row(int r) const {
        const std::size_t s = slot(r);
        if (stale[s]) refresh(s);
        return cells_of(s);
    }
    int row_extent(int r) const { return extent[slot(r)]; }
    bool row_wrapped(int r) const { return wrapped[slot(r)] != 0; }
    void set_wrapped(int r, bool on) { wrapped[slot(r)] = on; }
    // The characters of a plain row; null when the row is not plain.
    const char* plain_text(int r) const {
        const std::size_t s = slot(r);
        return plain[s] ? &text[s * static_cast<std::size_t>(cols)] : nullptr;
    }
    // A row to change in columns below `upto` (the whole row by default).
    Cell* edit_row(int r) { return edit_row(r, cols); }
    Cell* edit_row(int r, int upto) {
        const std::size_t s = slot(r);
        if (stale[s]) refresh(s);
        plain[s] = 0;
        return grow(s, upto);
    }
    // A row to write ASCII to under the default pen, or to erase to zero, in columns below `upto`.
    // A plain row gives its text in `text_out`, and only the text is to be changed; any other row
    // gives null there and its cells.
    Cell* edit_plain_row(int r, int upto, char*& text_out) {
        const std::size_t s = slot(r);
        text_out = nullptr;
        if (plain[s]) {
            text_out = &text[s * static_cast<std::size_t>(cols)];
            // Past the extent the row is erased: so are those characters once the extent grows.
            if (upto > extent[s]) std::fill(text_out + extent[s], text_out + upto, '\0');
            stale[s] = 1;
        }
        return grow(s, upto);
    }
    // Row `to` becomes a copy of row `from`.
    void copy_row(int to, int from) {
        const std::size_t t = slot(to), f = slot(from);
        const auto width = static_cast<std::size_t>(cols);
        if (plain[f]) {
            std::copy_n(&text[f * width], extent[f], &text[t * width]);
            plain[t] = 1;
            stale[t] = 1;
        } else {
            // Cells past both rows' extents are zero in both, unless `to`'s lag its text.
            const auto n = stale[t] ? width : static_cast<std::size_t>(std::max(extent[t], extent[f]));
            std::copy_n(cells_of(f), n, cells_of(t));
            plain[t] = 0;
            stale[t] = 0;
        }
        extent[t] = extent[f];
        wrapped[t] = wrapped[f];
    }
    // The row erased whole under the default pen. A plain row's text past its extent counts as
    // erased already, so only other rows have cells to clear.
    void clear_row(int r) {
        const std::size_t s = slot(r);
        if (plain[s]) {
            stale[s] = extent[s] > 0 || stale[s];
        } else {
            std::fill_n(cells_of(s), extent[s], Cell{});
            plain[s] = 1;
        }
        extent[s] = 0;
    }
    // After the row's columns from `from` on were erased to zero.
    void zeroed_from(int r, int from) {
        const std::size_t s = slot(r);
        extent[s] = std::min(extent[s], from);
        if (extent[s] == 0) plain[s] = 1;
    }
    // The same rows in a grid of the new size; new cells are erased. Rows of another width no
    // longer continue one another.
    void resize(int new_rows, int new_cols) {
        ZeroedArray<Cell> next(static_cast<std::size_t>(new_rows) * static_cast<std::size_t>(new_cols));
        std::vector<int> next_extent(static_cast<std::size_t>(new_rows), 0);
        ZeroedArray<char> next_text(next.size());
        std::vector<std::uint8_t> next_plain(static_cast<std::size_t>(new_rows), 1);
        std::vector<std::uint8_t> next_wrapped(static_cast<std::size_t>(new_rows), 0);
        if (!cells.empty()) {
            for (int r = 0; r < std::min(rows, new_rows); ++r) {
                const auto at = static_cast<std::size_t>(r) * static_cast<std::size_t>(new_cols);
                const int kept = std::min(cols, new_cols);
                std::copy_n(row(r), kept, &next[at]);
                next_extent[static_cast<std::size_t>(r)] = std::min(row_extent(r), new_cols);
                const char* t = plain_text(r);
                next_plain[static_cast<std::size_t>(r)] = t != nullptr;
                if (t) std::copy_n(t, std::min(row_extent(r), kept), &next_text[at]);
                next_wrapped[static_cast<std::size_t>(r)] = new_cols == cols && row_wrapped(r);
            }
        }
        cells = std::move(next);
        extent = std::move(next_extent);
        text = std::move(next_text);
        plain = std::move(next_plain);
        wrapped = std::move(next_wrapped);
        stale.assign(static_cast<std::size_t>(new_rows), 0);
        rows = new_rows;
        cols = new_cols;
        base = 0;
    }

private:
    Cell* cells_of(std::size_t s) const { return &cells[s * static_cast<std::size_t>(cols)]; }
    Cell* grow(std::size_t s, int upto) {
        extent[s] = std::max(extent[s], upto);
        return cells_of(s);
    }
    // A plain row's cells made to match its text again.
    void refresh(std::size_t s) const {
        Cell* c = cells_of(s);
        const char* t = &text[s * static_cast<std::size_t>(cols)];
        const int e = extent[s];
        for (int i = 0; i < e; ++i) c[i] = Cell{static_cast<unsigned char>(t[i]), Pen{}};
        std::fill(c + e, c + cols, Cell{});
        stale[s] = 0;
    }
};

}  // namespace tarnlex::pty::screen
