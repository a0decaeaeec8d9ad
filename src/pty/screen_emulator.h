#pragma once
// The terminal emulation behind TerminalScreen: parser actions on the cells of both screens, the
// cursor and the modes. Its work is split by job: cell edits, scrolling and resizing
// (screen_edit.cpp), printing text (screen_print.cpp), controls and sequences
// (screen_controls.cpp), and writing the screen back out as bytes or text (screen_encode.cpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "pty/char_width.h"
#include "pty/screen_cells.h"
#include "pty/terminal_screen.h"
#include "pty/vt_parser.h"

namespace tarnlex::pty::screen {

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
    char charset = 'B';     // the character set in use
};

// A hyperlink (OSC 8): its id parameter (may be empty) and its address.
struct Link {
    std::string id, uri;
    bool operator==(const Link&) const = default;
};

// Modes that change what the terminal sends rather than what it shows; a reload must keep them.
struct InputModes {
    bool app_cursor = false;       // DECCKM (?1)
    bool app_keypad = false;       // DECKPAM (ESC =, ?66)
    bool bracketed_paste = false;  // ?2004
    bool reverse_wrap = false;     // ?45
    bool send_focus = false;       // ?1004
    bool sync_output = false;      // ?2026
    int mouse = 0;                 // 0 none, else the DECSET that asked for it: 9, 1000, 1002, 1003
    int mouse_encoding = 0;        // 0 default, 1006 SGR, 1016 SGR pixels
    bool operator==(const InputModes&) const = default;
};

// The pen as SGR ("\x1b[0;1;31m"), followed by DECSCA when it protects.
std::string pen_sgr(const Pen& p);

// A scroll region, rows inclusive.
struct Margins {
    int top = 0, bottom = 0;
};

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
    std::vector<Link> links;  // index + 1 is a pen's link

    Cursor cur;
    Pen pen;
    bool autowrap = true, insert = false, origin = false, newline = false;
    bool reverse_screen = false, cursor_visible = true;
    int top = 0, bottom = 0;  // the shown screen's scroll region, inclusive
    Margins primary_margins;  // the primary screen's while the alternate one is shown
    std::vector<bool> tab_stops[2];  // per screen
    Saved saved[2];           // per screen
    InputModes input;
    // Answers to the program's requests, in order, for its input; the owner takes them.
    std::string answers;
    // DECSCUSR as last set (0: the page's own, a blinking block), and the blink of ?12.
    int cursor_style = 0;
    bool cursor_blink = true;
    // Lines the primary screen scrolled into the history, counted as the page's emulator counts
    // them (not past the history's size, back to 0 when it is erased): a saved cursor stays on
    // its line of text as lines scroll off.
    std::size_t scrolled = 0;
    // G0 to G3 by the final byte of their designation ('B' ASCII, '0' DEC special graphics, the
    // rest national replacement sets, 'A' British among them); the set in use is that of `glevel`, but DECRC brings back
    // the one saved with the cursor, which stays until the next shift or designation of that level.
    char gsets[4] = {'B', 'B', 'B', 'B'};
    int glevel = 0;
    char charset = 'B';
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

    // ---- state (screen_edit.cpp)

    void init(int c, int r);
    void soft_reset();
    void reset_tabs(int from) {
        for (auto& tabs : tab_stops) {
            tabs.resize(static_cast<std::size_t>(cols()));
            for (int c = from; c < cols(); ++c) tabs[static_cast<std::size_t>(c)] = c % 8 == 0 && c > 0;
        }
    }
    std::vector<bool>& tabs() { return tab_stops[active]; }
    bool default_tabs(int screen) const {
        const auto& tabs = tab_stops[screen];
        for (std::size_t c = 0; c < tabs.size(); ++c)
            if (tabs[c] != (c % 8 == 0 && c > 0)) return false;
        return true;
    }
    void set_gset(int g, char final) {
        gsets[g] = final;
        if (glevel == g) charset = final;
    }
    // The set in use maps some ASCII characters to others: every set but ASCII does.
    bool maps_ascii() const { return charset != 'B'; }
    void shift_to(int g) {
        glevel = g;
        charset = gsets[g];
    }
    // The link of OSC 8 `params;uri`, added to the list when new. The list is rebuilt from what
    // still uses it when it grows long.
    std::uint32_t intern_link(Link link);
    void collect_links();
    void osc_dispatch(std::string_view payload);

    // ---- cells (screen_edit.cpp)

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
    void mend_row_edges(Cell* row, int col, const Cell& blank);
    // Cells from..to of the row erased under the colours of `fill`, else of the pen.
    void erase(int row, int from, int to, bool selective = false, const Pen* fill = nullptr);
    // Rows from..to erased; they no longer continue the rows above them.
    void erase_rows(int from, int to, bool selective = false, const Pen* fill = nullptr) {
        for (int r = from; r < to; ++r) {
            erase(r, 0, cols(), selective, fill);
            grid().set_wrapped(r, false);
        }
    }
    // A row of `n` cells whose cells from `extent` on are all zero; `text` its characters when it is plain.
    void push_history(const Cell* cells, const char* text, int extent, int n, bool wrapped);
    // The row's width without its trailing erased cells under the default pen (all sixteen bytes
    // zero), looked at four cells at a time.
    static int trimmed_width(const Cell* cells, int n);
    // The characters of a row into `chars` and its pens as runs. A cell is one vector, its first
    // lane the character and the other three its pen; four cells are taken at a time while their
    // pens equal the current run's (pens change rarely along a row).
    static void compact_row(const Cell* cells, int end, char32_t* chars, std::vector<std::pair<int, Pen>>& pens);
    // Rows t..b move up by n; rows scrolled off the top of the primary screen go to the history,
    // unless `to_history` is false (SU drops them, as the page's emulator does). Scrolling a region
    // by its whole height or more only erases it.
    void scroll_up(int t, int b, int n, bool to_history = true);
    // Rows t..b move down by n; the rows coming in at the top are erased under `fill`, else the pen.
    void scroll_down(int t, int b, int n, const Pen* fill = nullptr);
    // The history's lines before the screen's top, as the page's emulator counts them.
    std::size_t ybase() const { return active == 0 ? scrolled : 0; }
    // Down a row, scrolling the region at its bottom margin; below the region the last row stays.
    void index();
    // A line feed leaves a wrap pending behind (see Cursor::past), and the row it moves to no
    // longer continues the one above.
    void line_feed();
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
    // Cells of a row from `col` move right by n; those pushed past its end are lost.
    void insert_cells(int row, int col, int n);
    void delete_cells(int row, int col, int n);
    // DECIC / DECDC: cells inserted or deleted at the cursor's column in every row of the region.
    // The page's emulator takes the column modulo the width, so with a wrap pending it works from
    // the first column (the second when a mark went past the end).
    void edit_columns(int n, bool insert);

    // ---- printing (screen_print.cpp)

    void text_break() {
        utf8_need = 0;
        joining = 0;
    }

    // How many bytes from `p` on are ASCII, sixteen looked at a time.
    static std::size_t ascii_run(const std::uint8_t* p, std::size_t n);

    void print(const std::uint8_t* p, std::size_t n);

    // Four characters at a time: widened to 32-bit lanes, each moved into the first lane of its
    // cell over the pen.
    static void write_ascii_cells(Cell* out, const std::uint8_t* p, std::size_t k, const Pen& pn);

    // The fast path: ASCII written straight into the row, a run at a time; a plain row's text only.
    void put_ascii(const std::uint8_t* p, std::size_t n);

    std::u32string chars_of(char32_t ch) const {
        if (ch == 0) return {};
        if (ch == kWideTail) return std::u32string(1, kWideTail);
        if (is_combined(ch)) return combined[ch & ~kCombined];
        return std::u32string(1, ch);
    }

    // A combining mark right after the character it follows (no control or escape between) joins
    // the character left of the cursor.
    bool join_mark(char32_t mark);

    // A combining mark with nothing to join takes the cell at the cursor alone, without width,
    // as the page's emulator keeps it; past the row's end there is no cell for it.
    void put_mark(char32_t mark);

    // Rebuilds the list of combined characters from the cells that still use one.
    void collect_combined();

    void put_char(char32_t cp);
    // A character was written into the last column.
    void reach_end() {
        cur.col = cols() - 1;
        cur.pending_wrap = true;
        cur.past = false;
    }

    // ---- controls (screen_controls.cpp)

    // Most controls and sequences first bring the cursor back onto the screen, inside the
    // margins in origin mode: a pending wrap ends.
    void restrict_cursor() {
        cur.pending_wrap = false;
        if (origin) cur.row = std::clamp(cur.row, top, bottom);
    }
    // The column erases start from: past the last one while a wrap is pending.
    int erase_col() const { return cur.pending_wrap ? cols() : cur.col; }

    void execute(std::uint8_t c);
    // BS with reverse wraparound (?45): from the first column back onto the end of the row the
    // text wrapped from, inside the scroll region, as the page's emulator does it.
    void reverse_backspace();
    // HTS: a tab stop at the cursor's column (none past the row's end).
    void set_tab() {
        if (!cur.pending_wrap) tabs()[static_cast<std::size_t>(cur.col)] = true;
    }

    void tab(int n) {
        const auto& stops = tabs();
        while (n-- > 0 && cur.col < cols() - 1) {
            ++cur.col;
            while (cur.col < cols() - 1 && !stops[static_cast<std::size_t>(cur.col)]) ++cur.col;
        }
    }
    void back_tab(int n) {
        const auto& stops = tabs();
        while (n-- > 0 && cur.col > 0) {
            --cur.col;
            while (cur.col > 0 && !stops[static_cast<std::size_t>(cur.col)]) --cur.col;
        }
    }

    // In origin mode rows count from the top margin and stay inside the region. The page's
    // emulator also adds the margin to the rows of relative moves (CUU, CUF, CHA and the like, all
    // placed through here with the current row), so a reload replays to what it showed.
    void move_to(int row, int col);

    void save_cursor() { saved[active] = Saved{cur, pen, cursor_visible, ybase(), charset}; }
    // Where restoring the saved cursor of a screen puts it: the saved row moved up with its text
    // as lines scrolled into the history since.
    Cursor saved_cursor(int screen) const {
        const Saved& s = saved[screen];
        const auto moved = static_cast<long long>(screen == 0 ? scrolled : 0) - static_cast<long long>(s.ybase);
        const int row = static_cast<int>(std::clamp<long long>(s.cursor.row - moved, 0, rows() - 1));
        return Cursor{row, std::min(s.cursor.col, cols() - 1), false};
    }
    void restore_cursor();

    // The alternate screen is erased when it is entered (not while it is shown) and starts with
    // the whole screen as its region; the primary's region is kept for its return.
    void set_alt(bool on);

    void esc_dispatch(char inter, char final);

    void set_mode(const CsiParams& p, bool on);

    // Reads one colour after 38/48/58 (both ';' and ':' forms); returns the index after it.
    static int read_color(const CsiParams& p, int i, std::uint32_t& out);

    void sgr(const CsiParams& p);

    bool in_region() const { return cur.row >= top && cur.row <= bottom; }
    void csi_dispatch(const CsiParams& p, char final);

    // ---- reports (screen_reports.cpp)

    // A request the terminal answers (device attributes, status and cursor position, a mode's
    // state, the version): the answer goes to `answers`, as the page's emulator would send it.
    bool answer_request(const CsiParams& p, char final);
    // DECRQSS ("$q" and the setting): the setting's state, or the refusal.
    void dcs_dispatch(std::string_view payload);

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
    void erase_display(int mode, bool selective);
    void erase_line(int mode, bool selective);

    // ---- size (screen_edit.cpp)

    bool row_empty(int r) const;

    void resize(int new_cols, int new_rows);

    // ---- output (screen_encode.cpp)

    void append_chars(const Cell& c, std::string& out) const;

    // A combining mark kept alone in its cell.
    bool lone_mark(const Cell& c) const { return c.ch != 0 && c.ch != kWideTail && width_of(c) == 0; }

    // The row's length without its trailing blank cells (erased, under no colour that shows).
    static int trimmed_end(const Cell* row, int n);

    void set_pen(const Pen& p, Pen& at, std::string& out) const;
    void reset_pen(Pen& at, std::string& out) const;

    // Cells [0, end) of a row with their pen changes. A combining mark alone in its cell follows
    // an escape sequence, so it does not join the character before it.
    void encode_cells(const Cell* row, int end, Pen& at, std::string& out) const;

    // One row of a flow of rows written from the first column down: its cells, then a line
    // break, unless it is the last or `next` (the next row) continues it. Then the row is written
    // to its last column, so the next character wraps for real; or, when the next row starts with
    // a wide character that wrapped early, to the column before, so it wraps early again.
    void encode_line(const Cell* row, int n, bool continues, const Cell* next, bool last, Pen& at,
                     std::string& out) const;

    // The rows of one grid written as one flow from the top left corner. With `lead_in` a row
    // of spaces comes first, for the first row to continue; it scrolls off the top at the end.
    std::string encode_rows(const Grid& g, bool lead_in) const;

    // A scroll region other than the whole screen.
    std::string encode_margins(const Margins& m) const;

    // Tab stops other than every eighth column: cleared, then set one by one.
    std::string encode_tabs(int screen) const;
    // The screen's saved cursor (DECSC) made again where it is now, when it is not the default.
    std::string encode_saved(int screen) const;
    // G0 to G3 and the shift between them.
    std::string encode_charsets() const;
    std::string encode_input_modes() const;

    // The cursor placed (its row counted from `top`); a pending wrap is set again by writing the
    // row's last character anew.
    std::string encode_cursor(const Grid& g, const Cursor& c, int top) const;

    // The text of a row: trailing blanks dropped, unless the next row continues it. Then the
    // whole row counts but for a last cell a wide character left erased when it wrapped early.
    std::string row_as_text(const Cell* row, int n, const Cell* next = nullptr) const;

    TerminalScreen::CellView view(const Cell& c, bool screen_reverse) const;
};

}  // namespace tarnlex::pty::screen

namespace tarnlex::pty {

struct TerminalScreen::Impl : screen::Emulator {};

}  // namespace tarnlex::pty
