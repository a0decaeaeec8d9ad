#pragma once
// The cells of the terminal screen model: a pen (colours and attributes), a cell (one character
// and its pen) and a grid of rows kept in a ring, so a scroll of the whole screen moves an index.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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
};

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
    std::vector<Cell> cells;

    Cell* row(int r) { return &cells[static_cast<std::size_t>((base + r) % rows) * static_cast<std::size_t>(cols)]; }
    const Cell* row(int r) const {
        return &cells[static_cast<std::size_t>((base + r) % rows) * static_cast<std::size_t>(cols)];
    }
    // The same rows in a grid of the new size; new cells are erased.
    void resize(int new_rows, int new_cols) {
        std::vector<Cell> next(static_cast<std::size_t>(new_rows) * static_cast<std::size_t>(new_cols));
        if (!cells.empty()) {
            for (int r = 0; r < std::min(rows, new_rows); ++r)
                std::copy_n(row(r), std::min(cols, new_cols),
                            &next[static_cast<std::size_t>(r) * static_cast<std::size_t>(new_cols)]);
        }
        cells = std::move(next);
        rows = new_rows;
        cols = new_cols;
        base = 0;
    }
};

}  // namespace tarnlex::pty::screen
