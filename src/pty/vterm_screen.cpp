/*
 * Follows terminal output with libvterm's state layer and keeps the cells itself. Bytes given to
 * feed come back as callbacks on Impl, which change the pen, write or erase cells in the active
 * grid, and scroll rows, moving those that leave the top of the primary screen into the history.
 * Resizing goes through libvterm too and trades rows with that history. The readers turn grid and
 * history into plain text, or into escape sequences that redraw them. The callbacks hold a pointer
 * to Impl, so it must stay in place as long as the VTerm lives.
 */
#include "pty/vterm_screen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fmt/format.h>

extern "C" {
#include <vterm.h>
}

namespace tarnlex::pty_backend {
namespace {

using Row = std::vector<VTermScreenCell>;

// Stands in chars[0] of the right half of a wide character. It is no code point, so code that
// writes text must skip it before calling put_utf8.
constexpr std::uint32_t kWideTail = static_cast<std::uint32_t>(-1);

// Appends one code point as one to four bytes, the lead byte taking the top bits and each later
// byte six more. U+4E2D takes the three-byte branch and gives E4 B8 AD.
void put_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The type byte also carries libvterm's default-colour flags, so a default colour differs from an
// explicit one of the same value.
bool colors_equal(const VTermColor& a, const VTermColor& b) {
    if (a.type != b.type) return false;
    if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

// Compares what pen_sgr can express. Font and double-size flags are left out, since a difference
// there would produce no other sequence.
bool pen_equal(const VTermScreenCell& a, const VTermScreenCell& b) {
    return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline && a.attrs.italic == b.attrs.italic &&
           a.attrs.blink == b.attrs.blink && a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
           colors_equal(a.fg, b.fg) && colors_equal(a.bg, b.bg);
}

// Appends the colour as further SGR parameters. Foreground index 3 gives ";33", 9 gives ";91" (90
// + 9 - 8) and 200 gives ";38;5;200". A default colour adds nothing, because pen_sgr has already
// reset the pen.
void color_sgr(const VTermColor& c, bool fg, std::string& out) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        int idx = c.indexed.idx;
        if (idx < 8) out += fmt::format(";{}", (fg ? 30 : 40) + idx);
        else if (idx < 16) out += fmt::format(";{}", (fg ? 90 : 100) + idx - 8);
        else out += fmt::format(";{};5;{}", fg ? 38 : 48, idx);
    } else {
        out += fmt::format(";{};2;{};{};{}", fg ? 38 : 48, c.rgb.red, c.rgb.green, c.rgb.blue);
    }
}

// Starting from 0 (reset) means attributes that went off need no codes of their own: bold red is
// "0;1;31" whatever came before it.
std::string pen_sgr(const VTermScreenCell& c) {
    std::string s = "\x1b[0";
    if (c.attrs.bold) s += ";1";
    if (c.attrs.italic) s += ";3";
    if (c.attrs.underline == 1) s += ";4";
    if (c.attrs.underline == 2) s += ";21";
    if (c.attrs.blink) s += ";5";
    if (c.attrs.reverse) s += ";7";
    if (c.attrs.strike) s += ";9";
    color_sgr(c.fg, true, s);
    color_sgr(c.bg, false, s);
    return s + "m";
}

// An erased cell with a background colour or reverse video is visible, so it does not count as
// blank and encode_row keeps it.
bool cell_blank(const VTermScreenCell& c) {
    return c.chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.reverse;
}

// The cells of one row with their pen changes; trailing blank cells left out.
void encode_row(const Row& row, VTermScreenCell& pen, std::string& out) {
    std::size_t end = row.size();
    while (end > 0 && cell_blank(row[end - 1])) --end;
    for (std::size_t i = 0; i < end; ++i) {
        const auto& c = row[i];
        // The wide character before it already advances the cursor two columns; output here would
        // shift the rest of the row.
        if (c.chars[0] == kWideTail) continue;
        // `pen` belongs to the caller and records what the receiving terminal has set. It carries
        // over from row to row, so a sequence is written just where the pen changes.
        if (!pen_equal(c, pen)) {
            out += pen_sgr(c);
            pen = c;
        }
        // An erased cell inside the row still has to move the cursor on, hence a space under the
        // cell's own pen.
        if (c.chars[0] == 0) {
            out += ' ';
            continue;
        }
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k) put_utf8(c.chars[k], out);
    }
}

std::string row_as_text(const Row& row) {
    std::string out;
    std::size_t end = row.size();
    // A written space at the end reads the same as an empty cell.
    while (end > 0 && (row[end - 1].chars[0] == 0 || row[end - 1].chars[0] == ' ')) --end;
    for (std::size_t i = 0; i < end; ++i) {
        const auto& c = row[i];
        if (c.chars[0] == kWideTail) continue;
        // Gaps before the last text become spaces, so later characters keep their columns.
        if (c.chars[0] == 0) {
            out += ' ';
            continue;
        }
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k) put_utf8(c.chars[k], out);
    }
    return out;
}

}  // namespace

// Cells of one screen buffer. Rows live in a ring, so scrolling the whole screen moves an index,
// not the cells: output that scrolls line by line costs one erased row per line.
struct Grid {
    int rows = 1, cols = 1;
    int base = 0;  // ring slot of the top row
    std::vector<VTermScreenCell> cells;

    // Screen row r lives in ring slot (base + r) % rows: with 24 rows and base 3, row 23 is in
    // slot 2. Cells within a row are contiguous, but the next row need not follow in memory.
    // Pointers end with the next resize.
    VTermScreenCell* row(int r) { return &cells[static_cast<std::size_t>((base + r) % rows) * static_cast<std::size_t>(cols)]; }
    const VTermScreenCell* row(int r) const {
        return &cells[static_cast<std::size_t>((base + r) % rows) * static_cast<std::size_t>(cols)];
    }
    // The same rows in a buffer of the new size; new cells take `blank`.
    void resize(int new_rows, int new_cols, const VTermScreenCell& blank) {
        std::vector<VTermScreenCell> next(static_cast<std::size_t>(new_rows) * static_cast<std::size_t>(new_cols), blank);
        // Empty on the first call from init, when there is nothing to copy.
        if (!cells.empty()) {
            for (int r = 0; r < std::min(rows, new_rows); ++r)
                std::copy_n(row(r), std::min(cols, new_cols), &next[static_cast<std::size_t>(r) * static_cast<std::size_t>(new_cols)]);
        }
        cells = std::move(next);
        rows = new_rows;
        cols = new_cols;
        // The copy above laid the rows out from the top, so the ring starts again at slot 0.
        base = 0;
    }
};

// The screen is kept here from libvterm's state layer: its screen layer moves every cell of the
// buffer for each scrolled line, which made a burst of output far slower than reading it.
struct VtermScreen::Impl {
    // Owned, but not freed by Impl itself: ~VtermScreen and reset() call vterm_free. `state` is
    // part of it and goes with it.
    VTerm* vt = nullptr;
    VTermState* state = nullptr;
    Grid grids[2];  // primary, alternate
    // Index into `grids`; on_prop changes it together with `alt`.
    int active = 0;
    VTermScreenCell pen{};
    VTermScreenCell default_blank{};  // an erased cell under the reset pen
    std::size_t history_cap = 0;
    // Trailing cells equal to `default_blank` are left out; `width` is the row's length when pushed.
    struct Line {
        Row cells;
        int width = 0;
    };
    // Oldest line at the front. Scrolling appends at the back, and a growing screen takes lines
    // from the back again.
    std::deque<Line> history;
    bool alt = false;
    bool cursor_visible = true;
    // libvterm keeps a pointer to this table instead of copying it, so it has to be a member and
    // not a local of init.
    VTermStateCallbacks callbacks{};

    Grid& grid() { return grids[active]; }
    const Grid& grid() const { return grids[active]; }

    // An erased cell takes the current pen, so erasing after a background colour was chosen fills
    // with that colour.
    VTermScreenCell blank() const {
        VTermScreenCell c = pen;
        std::memset(c.chars, 0, sizeof c.chars);
        c.width = 1;
        return c;
    }
    void erase_rect(VTermRect rect) {
        Grid& g = grid();
        const VTermScreenCell b = blank();
        // The end row and column are exclusive, and the rectangle is clipped to the grid.
        for (int r = std::max(rect.start_row, 0); r < std::min(rect.end_row, g.rows); ++r) {
            VTermScreenCell* row = g.row(r);
            for (int c = std::max(rect.start_col, 0); c < std::min(rect.end_col, g.cols); ++c) row[c] = b;
        }
    }
    void push_history(const VTermScreenCell* cells, int cols) {
        if (history_cap == 0) return;
        // Untouched cells at the end carry nothing; leaving them out keeps the history small.
        int end = cols;
        while (end > 0 && cells[end - 1].chars[0] == 0 && pen_equal(cells[end - 1], default_blank)) --end;
        Line line;
        // At the cap the oldest line is dropped and its buffer reused for the new one, which
        // spares an allocation when it is large enough.
        if (history.size() >= history_cap) {
            line = std::move(history.front());
            history.pop_front();
        }
        line.cells.assign(cells, cells + end);
        // The full width is stored although `cells` may be shorter; on_resize compares the two to
        // learn whether blanks were left out.
        line.width = cols;
        history.push_back(std::move(line));
    }
    // Looks at characters alone: a written space counts as content, an erased cell with a colour
    // does not.
    bool row_empty(int r) const {
        const VTermScreenCell* row = grid().row(r);
        for (int c = 0; c < grid().cols; ++c)
            if (row[c].chars[0] != 0) return false;
        return true;
    }

    static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        auto* self = static_cast<Impl*>(user);
        Grid& g = self->grid();
        // A position outside the grid is refused, since the write below indexes the row directly.
        if (pos.row < 0 || pos.row >= g.rows || pos.col < 0 || pos.col >= g.cols) return 0;
        VTermScreenCell* cell = g.row(pos.row) + pos.col;
        int i = 0;
        for (; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i]; ++i) cell->chars[i] = info->chars[i];
        // The list ends with 0 only when there is room for it; with all slots used there is no
        // terminator, so readers also stop at VTERM_MAX_CHARS_PER_CELL.
        if (i < VTERM_MAX_CHARS_PER_CELL) cell->chars[i] = 0;
        cell->attrs = self->pen.attrs;
        cell->fg = self->pen.fg;
        cell->bg = self->pen.bg;
        cell->attrs.dwl = info->dwl;
        cell->attrs.dhl = static_cast<unsigned>(info->dhl);
        cell->width = static_cast<char>(info->width);
        // Marks the columns a wide character covers. The column bound keeps one in the last column
        // from marking the start of another row.
        for (int c = 1; c < info->width && pos.col + c < g.cols; ++c) cell[c].chars[0] = kWideTail;
        return 1;
    }
    // Nothing is stored: snapshot and on_resize ask libvterm for the cursor when they need it.
    static int on_movecursor(VTermPos, VTermPos, int, void*) { return 1; }
    // Positive `downward` moves the content up by that many rows, negative moves it down.
    static int on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
        auto* self = static_cast<Impl*>(user);
        Grid& g = self->grid();
        const int height = rect.end_row - rect.start_row;
        const bool full_width = rect.start_col == 0 && rect.end_col == g.cols;
        // Lines scrolled off the top of the primary screen go to the history.
        if (self->active == 0 && rightward == 0 && downward > 0 && downward < height && rect.start_row == 0 && full_width) {
            // Top row first keeps the history in reading order. This has to come before the
            // scroll, which erases or overwrites these rows.
            for (int r = 0; r < downward; ++r) self->push_history(g.row(r), g.cols);
        }
        if (rightward == 0 && full_width && rect.start_row == 0 && rect.end_row == g.rows && std::abs(downward) < g.rows) {
            // Turning the ring replaces moving cells. With 24 rows and base 23, scrolling by 1
            // gives (23 + 1 + 24) % 24 = 0; with base 0, scrolling by -1 gives 23. Adding g.rows
            // keeps the sum from going negative.
            g.base = (g.base + downward % g.rows + g.rows) % g.rows;
            // The rows that came round still hold old content. They are erased after base has
            // changed, because erase_rect finds rows through it.
            if (downward > 0) self->erase_rect({g.rows - downward, g.rows, 0, g.cols});
            else self->erase_rect({0, -downward, 0, g.cols});
            return 1;
        }
        // Partial regions and sideways scrolls really move cells: libvterm splits them into calls
        // of on_moverect and on_erase.
        vterm_scroll_rect(rect, downward, rightward, &Impl::on_moverect, &Impl::on_erase, user);
        return 1;
    }
    static int on_moverect(VTermRect dest, VTermRect src, void* user) {
        auto* self = static_cast<Impl*>(user);
        Grid& g = self->grid();
        const int n = dest.end_row - dest.start_row;
        const auto cols = static_cast<std::size_t>(src.end_col - src.start_col);
        // A sideways scroll overlaps source and destination within one row, so this must be
        // memmove, not memcpy.
        auto move_row = [&](int i) {
            std::memmove(g.row(dest.start_row + i) + dest.start_col, g.row(src.start_row + i) + src.start_col,
                         cols * sizeof(VTermScreenCell));
        };
        // The row order keeps a source row from being overwritten before it is read. Moving rows 2
        // to 5 onto 1 to 4 starts with 2 to 1; the opposite move starts at the bottom.
        if (dest.start_row <= src.start_row) {
            for (int i = 0; i < n; ++i) move_row(i);
        } else {
            for (int i = n - 1; i >= 0; --i) move_row(i);
        }
        return 1;
    }
    static int on_erase(VTermRect rect, int, void* user) {
        static_cast<Impl*>(user)->erase_rect(rect);
        return 1;
    }
    static int on_initpen(void* user) {
        auto* self = static_cast<Impl*>(user);
        self->pen = VTermScreenCell{};
        // The zeroed cell above would mean RGB black; the default flags make both colours the
        // terminal's defaults, which color_sgr leaves out.
        self->pen.fg.type = VTERM_COLOR_DEFAULT_FG;
        self->pen.bg.type = VTERM_COLOR_DEFAULT_BG;
        return 1;
    }
    // Changes the pen alone. Cells already written keep their look; later glyphs and erasures pick
    // up the new one.
    static int on_setpenattr(VTermAttr attr, VTermValue* val, void* user) {
        auto& a = static_cast<Impl*>(user)->pen;
        switch (attr) {
        case VTERM_ATTR_BOLD: a.attrs.bold = val->boolean; break;
        case VTERM_ATTR_UNDERLINE: a.attrs.underline = static_cast<unsigned>(val->number); break;
        case VTERM_ATTR_ITALIC: a.attrs.italic = val->boolean; break;
        case VTERM_ATTR_BLINK: a.attrs.blink = val->boolean; break;
        case VTERM_ATTR_REVERSE: a.attrs.reverse = val->boolean; break;
        case VTERM_ATTR_STRIKE: a.attrs.strike = val->boolean; break;
        case VTERM_ATTR_FONT: a.attrs.font = static_cast<unsigned>(val->number); break;
        case VTERM_ATTR_FOREGROUND: a.fg = val->color; break;
        case VTERM_ATTR_BACKGROUND: a.bg = val->color; break;
        default: return 0;
        }
        return 1;
    }
    static int on_prop(VTermProp prop, VTermValue* val, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (prop == VTERM_PROP_ALTSCREEN) {
            self->alt = val->boolean;
            // Both grids stay allocated and just the index changes, so the primary cells are still
            // there when the alternate screen is left.
            self->active = val->boolean ? 1 : 0;
        }
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = val->boolean;
        return 1;
    }
    static int on_resize(int new_rows, int new_cols, VTermPos* delta, void* user) {
        auto* self = static_cast<Impl*>(user);
        Grid& g = self->grid();
        // Just the primary screen exchanges rows with the history; while the alternate one is
        // shown, both grids are simply cut or extended.
        const bool primary = self->active == 0;
        if (primary && new_rows < g.rows) {
            // Rows that would fall off the bottom scroll into the history instead, unless blank.
            VTermPos cursor;
            vterm_state_get_cursorpos(self->state, &cursor);
            // Searches upward from the bottom for the last row that has text or the cursor; the
            // blank rows below it can be dropped.
            int r = g.rows - 1;
            for (; r >= new_rows; --r)
                if (!self->row_empty(r) || cursor.row == r) break;
            const int first_blank = r + 1;
            // Going from 24 to 20 rows with the cursor on row 21 and nothing below: first_blank is
            // 22, so two rows scroll into the history and the cursor moves up 2 to row 19, the new
            // last row. If the rows being cut are all blank, nothing scrolls.
            if (first_blank > new_rows) {
                on_scrollrect({0, g.rows, 0, g.cols}, first_blank - new_rows, 0, user);
                // libvterm adds `delta` to its own cursor, which keeps the cursor on the text that
                // moved.
                delta->row -= first_blank - new_rows;
            }
        }
        // Saved first, because `g` refers to one of the grids resized next and g.rows then holds
        // the new height.
        const int old_rows = g.rows;
        for (auto& grid : self->grids) grid.resize(new_rows, new_cols, self->blank());
        if (primary && new_rows > old_rows) {
            // Rows gained at the top come back from the history.
            for (int n = new_rows - old_rows; n > 0 && !self->history.empty(); --n) {
                // The newest line returns first and each further one goes in above it. Growing
                // from 20 to 24 rows with three lines of history restores three rows, moves the
                // cursor down 3 and leaves one blank row at the bottom.
                Line line = std::move(self->history.back());
                self->history.pop_back();
                // A negative scroll opens row 0 for the line and pushes nothing into the history.
                on_scrollrect({0, g.rows, 0, g.cols}, -1, 0, user);
                // Beyond the stored cells: the left-out blanks, then past the old width the last cell's pen.
                VTermScreenCell pad = self->default_blank;
                // An 80-column line stored with all 80 cells and restored at 100 columns fills
                // columns 80 to 99 with the pen of its last cell. One stored with 10 cells gets
                // default blanks from column 10.
                if (!line.cells.empty() && static_cast<int>(line.cells.size()) == line.width) {
                    pad = line.cells.back();
                    std::memset(pad.chars, 0, sizeof pad.chars);
                    pad.width = 1;
                }
                VTermScreenCell* row = g.row(0);
                for (int c = 0; c < g.cols; ++c)
                    row[c] = c < static_cast<int>(line.cells.size()) ? line.cells[static_cast<std::size_t>(c)] : pad;
                delta->row++;
            }
        }
        return 1;
    }

    Row screen_row(int r) const { return Row(grid().row(r), grid().row(r) + grid().cols); }

    void init(std::uint16_t cols, std::uint16_t rows) {
        vt = vterm_new(std::max<int>(rows, 1), std::max<int>(cols, 1));
        vterm_set_utf8(vt, 1);
        // Replies to terminal queries belong to the front-end's emulator; this model only listens.
        vterm_output_set_callback(vt, [](const char*, std::size_t, void*) {}, nullptr);
        state = vterm_obtain_state(vt);
        // Must precede the grids, since blank() copies the pen.
        on_initpen(this);
        for (auto& g : grids) {
            // Dropping old cells makes Grid::resize fill everything with blanks instead of
            // carrying content over, which matters when reset() calls init again.
            g.cells.clear();
            g.resize(std::max<int>(rows, 1), std::max<int>(cols, 1), blank());
        }
        active = 0;
        callbacks.putglyph = &Impl::on_putglyph;
        callbacks.movecursor = &Impl::on_movecursor;
        callbacks.scrollrect = &Impl::on_scrollrect;
        callbacks.moverect = &Impl::on_moverect;
        callbacks.erase = &Impl::on_erase;
        callbacks.initpen = &Impl::on_initpen;
        callbacks.setpenattr = &Impl::on_setpenattr;
        callbacks.settermprop = &Impl::on_prop;
        callbacks.resize = &Impl::on_resize;
        // Registered before the reset so that the pen, property and erase calls it makes reach
        // this model.
        vterm_state_set_callbacks(state, &callbacks, this);
        vterm_state_reset(state, 1);
        // Taken after the reset, so it includes the default colours libvterm reported.
        // push_history compares against it by value as well as by type.
        default_blank = blank();
    }
};

VtermScreen::VtermScreen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_lines)
    : impl_(std::make_unique<Impl>()) {
    impl_->history_cap = scrollback_lines;
    impl_->init(cols, rows);
}

VtermScreen::~VtermScreen() { vterm_free(impl_->vt); }

void VtermScreen::feed(const std::uint8_t* data, std::size_t size) {
    // The callbacks run inside this call, so the grids are up to date on return. A sequence cut
    // off at the end of `data` is continued by the next feed.
    vterm_input_write(impl_->vt, reinterpret_cast<const char*>(data), size);
}

void VtermScreen::resize(std::uint16_t cols, std::uint16_t rows) {
    // libvterm takes rows before columns. The cells change in on_resize, which it calls from here.
    vterm_set_size(impl_->vt, std::max<int>(rows, 1), std::max<int>(cols, 1));
}

void VtermScreen::reset() {
    int rows, cols;
    // The size has to be read before the VTerm is freed; init then creates a new one of that size.
    vterm_get_size(impl_->vt, &rows, &cols);
    vterm_free(impl_->vt);
    impl_->history.clear();
    // init does not assign these members itself, so they are put back here; history_cap stays as
    // constructed.
    impl_->alt = false;
    impl_->cursor_visible = true;
    impl_->init(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
}

std::uint16_t VtermScreen::cols() const {
    int rows, cols;
    vterm_get_size(impl_->vt, &rows, &cols);
    return static_cast<std::uint16_t>(cols);
}

std::uint16_t VtermScreen::rows() const {
    int rows, cols;
    vterm_get_size(impl_->vt, &rows, &cols);
    return static_cast<std::uint16_t>(rows);
}

bool VtermScreen::alt_screen() const { return impl_->alt; }

std::vector<std::uint8_t> VtermScreen::snapshot(bool include_history, std::size_t max_bytes) const {
    const int rows = this->rows();
    VTermScreenCell pen{};
    pen.fg.type = VTERM_COLOR_DEFAULT_FG;
    pen.bg.type = VTERM_COLOR_DEFAULT_BG;
    const VTermScreenCell reset_pen = pen;
    std::string screen;
    if (impl_->alt) screen += "\x1b[?1049h";
    for (int r = 0; r < rows; ++r) {
        Row row = impl_->screen_row(r);
        std::string cells;
        encode_row(row, pen, cells);
        // The receiving screen is blank, so an empty row needs no output, not even a cursor move.
        if (cells.empty()) continue;
        // Each row is addressed by its number, counted from 1, so skipped rows do not shift the
        // ones after them.
        screen += fmt::format("\x1b[{};1H", r + 1);
        screen += cells;
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &cursor);
    screen += fmt::format("\x1b[0m\x1b[{};{}H", cursor.row + 1, cursor.col + 1);
    if (!impl_->cursor_visible) screen += "\x1b[?25l";

    std::string out = "\x1b[0m";
    if (include_history && !impl_->history.empty()) {
        // Each line with the pen it starts under, so the oldest lines can be left out.
        std::vector<std::string> lines;
        std::vector<VTermScreenCell> starts;
        lines.reserve(impl_->history.size());
        VTermScreenCell hpen = reset_pen;
        for (const auto& line : impl_->history) {
            // Recorded before encoding, because encode_row leaves hpen at the pen the line ends
            // with.
            starts.push_back(hpen);
            std::string text;
            encode_row(line.cells, hpen, text);
            text += "\r\n";
            lines.push_back(std::move(text));
        }
        // Bytes that are needed whatever history is kept: the opening reset (4), the screen, the
        // line feeds and the closing sequences.
        const std::size_t tail = 4 + screen.size() + static_cast<std::size_t>(rows) + 16;
        std::size_t first = lines.size();
        std::size_t used = 0;
        // A further 128 bytes are set aside for the notice and the starting pen. With max_bytes
        // 10000, a 2000-byte screen and 24 rows, tail is 2044 and room 7828. If the limit does not
        // even cover tail and reserve, room is 0 and no history line is kept.
        const std::size_t room = max_bytes > tail + 128 ? max_bytes - tail - 128 : 0;
        while (first > 0 && used + lines[first - 1].size() <= room) used += lines[--first].size();
        if (first > 0) {
            out += fmt::format("[{} older lines of scroll-back left out: the snapshot is limited in size]\r\n", first);
            // The first kept line was encoded against a pen set by lines now left out, so that pen
            // is set again here.
            if (first < lines.size()) out += pen_sgr(starts[first]);
        }
        for (std::size_t i = first; i < lines.size(); ++i) out += lines[i];
        // Enough line feeds that exactly these lines scroll off the top.
        out += "\x1b[0m";
        // After 30 lines on a 24-row screen, 7 have scrolled off and the cursor is on the last
        // row; 23 line feeds push out the other 23. After 3 lines, the same 23 feeds first reach
        // the bottom, then scroll 3 times.
        out.append(static_cast<std::size_t>(rows - 1), '\n');
        out += "\x1b[H\x1b[2J";
    }
    out += screen;
    return {out.begin(), out.end()};
}

std::string VtermScreen::row_text(int row) const { return row_as_text(impl_->screen_row(row)); }

std::size_t VtermScreen::history_size() const { return impl_->history.size(); }

// at() throws std::out_of_range for an index past the history. The blanks left out when the line
// was stored do not change its text.
std::string VtermScreen::history_text(std::size_t i) const { return row_as_text(impl_->history.at(i).cells); }

std::string VtermScreen::text() const {
    const int rows = this->rows();
    // The rows are copied up front because deciding on a line break needs the row below as well.
    std::vector<Row> all;
    for (int r = 0; r < rows; ++r) all.push_back(impl_->screen_row(r));
    // libvterm does not say which rows wrapped; a row whose last cell is written is taken as wrapped.
    auto wrapped = [&](int r) {
        const auto& row = all[static_cast<std::size_t>(r)];
        // The right half of a wide character counts as written here. The last row never counts as
        // wrapped, so the lookup of row r + 1 below stays in range.
        return r + 1 < rows && !row.empty() && row.back().chars[0] != 0 && row.back().chars[0] != ' ';
    };
    std::string out;
    for (int r = 0; r < rows; ++r) {
        std::string t = row_as_text(all[static_cast<std::size_t>(r)]);
        out += t;
        if (!wrapped(r)) {
            out += '\n';
        } else if (row_as_text(all[static_cast<std::size_t>(r + 1)]).empty()) {
            // A full row above an empty one has no text running on, so the line ends here.
            out += '\n';
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string screen_text(std::uint16_t cols, std::uint16_t rows, const std::vector<std::uint8_t>& data) {
    // With a history cap of 0, rows that scroll off are discarded and the result covers just the
    // final screen.
    VtermScreen screen(std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1), 0);
    screen.feed(data.data(), data.size());
    return screen.text();
}

}  // namespace tarnlex::pty_backend
