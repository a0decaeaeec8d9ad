#pragma once
// The terminal screen model: fed raw output, it keeps the cells of the primary and alternate
// screens and the scroll-back, and yields them as text or as terminal output that rebuilds them.
// Its own parser takes runs of printable text on a fast path, so following a busy terminal costs
// little more than copying its output. One thread at a time, reads included: reading a row may
// bring its cells up to date.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnlex::pty {

class TerminalScreen {
public:
    // `scrollback_lines` 0 keeps no history.
    TerminalScreen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_lines);
    ~TerminalScreen();
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    void feed(const std::uint8_t* data, std::size_t size);
    // What the terminal answers to the requests fed so far (device attributes, status, cursor
    // position, modes, settings, version), in order, for the program's input; taken once.
    std::string take_answers();
    void resize(std::uint16_t cols, std::uint16_t rows);
    // Back to a blank screen, default modes, no history.
    void reset();
    std::uint16_t cols() const;
    std::uint16_t rows() const;
    bool alt_screen() const;
    bool reverse_video() const;
    bool cursor_visible() const;
    // Row and column of the cursor, from 0.
    std::pair<int, int> cursor() const;
    // The cursor's row was written to its last column: the next character goes to the next row.
    bool pending_wrap() const;
    // Text wrapped into the row from the one above, so it continues that row.
    bool row_wrapped(int row) const;

    // Terminal output that, fed to a fresh parser of cols x rows, shows the same screen, rows
    // that text wrapped into wrapped again and a pending wrap pending again: while the alternate
    // screen is shown, the primary screen (and its history) comes first. Beyond `max_bytes`, only
    // the newest scroll-back that fits is kept, under a first line that says how many older lines
    // were left out.
    std::vector<std::uint8_t> snapshot(bool include_history, std::size_t max_bytes = SIZE_MAX) const;
    // The visible rows as text: a newline after each row unless text wrapped from it into the
    // next (trailing blanks dropped there), trailing newlines removed.
    std::string text() const;
    // One row of cells as text (tests compare screens with it); history row i counts from the oldest.
    std::string row_text(int row) const;
    std::size_t history_size() const;
    std::string history_text(std::size_t i) const;

    // One cell as the model holds it, for comparing models cell by cell.
    struct CellView {
        std::u32string chars;  // empty for an erased cell; the right half of a wide character is U+FFFFFFFF
        int width = 1;         // 0 for a combining mark alone in its cell
        bool bold = false, dim = false, italic = false, blink = false, reverse = false, strike = false, conceal = false;
        int underline = 0;
        std::uint32_t fg = 0, bg = 0;  // 0 default; 0x01000000 | index; 0x02000000 | 0xRRGGBB
        std::string link;              // the hyperlink's address (OSC 8), empty for none
        bool operator==(const CellView&) const = default;
    };
    CellView cell(int row, int col) const;
    // Cells of history line i (oldest first), trailing blank cells left out.
    std::vector<CellView> history_cells(std::size_t i) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The text of a screen that `data` draws in a cols x rows model without history; 0 counts as 1.
std::string screen_text(std::uint16_t cols, std::uint16_t rows, const std::vector<std::uint8_t>& data);

}  // namespace tarnlex::pty
