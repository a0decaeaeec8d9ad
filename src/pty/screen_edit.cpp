/*
 * Carries out the edits that reset, erase, scroll, shift and resize the cells of the two screens.
 * Work goes through the active grid, except that init and resize size both. Scrolls finish by
 * erasing the rows they uncover. Rows leaving the top of the primary screen pass through
 * push_history, which trims and packs them, and resize unpacks them again when the screen grows
 * taller. A wide character fills two cells, so edits inside a row also blank halves they would
 * leave alone. Grids must have their new size before margins, tabs or cursor limits are taken from
 * rows() and cols().
 */
#include "pty/screen_emulator.h"

#include <cstring>
#include <emmintrin.h>

namespace tarnlex::pty::screen {

void Emulator::init(int c, int r) {
    for (auto& g : grids) {
        g.cells.clear();
        g.resize(std::max(r, 1), std::max(c, 1));
    }
    active = 0;
    combined.clear();
    // Needs the grids sized and the primary active, since it takes the bottom margin from rows().
    // It keeps the mouse modes, so `input` is cleared separately below.
    soft_reset();
    cur = {};
    reverse_screen = false;
    saved[0] = saved[1] = Saved{};
    primary_margins = {0, rows() - 1};
    scrolled = 0;
    for (auto& tabs : tab_stops) tabs.clear();
    reset_tabs(0);
    input = {};
    cursor_style = 0;
    cursor_blink = true;
    links.clear();
    utf8_need = 0;
    joining = 0;
    last_char = 0;
    parser.reset();
}

void Emulator::soft_reset() {
    pen = {};
    autowrap = true;
    insert = origin = newline = false;
    cursor_visible = true;
    top = 0;
    bottom = rows() - 1;
    std::fill(std::begin(gsets), std::end(gsets), 'B');
    glevel = 0;
    charset = 'B';
    // DECSTR resets the modes the page's emulator keeps with the others, not the mouse.
    input = InputModes{.mouse = input.mouse, .mouse_encoding = input.mouse_encoding};
}

void Emulator::mend_row_edges(Cell* row, int col, const Cell& blank) {
    if (col >= 0 && col < cols() && row[col].ch == kWideTail && (col == 0 || width_of(row[col - 1]) != 2 ||
                                                                 row[col - 1].ch == kWideTail))
        row[col] = blank;
    const int last = cols() - 1;
    // A left half in the last column has no cell after it for its right half.
    if (row[last].ch != kWideTail && width_of(row[last]) == 2) row[last] = blank;
}

void Emulator::erase(int row, int from, int to, bool selective, const Pen* fill) {
    from = std::max(from, 0);
    to = std::min(to, cols());
    if (from >= to) return;
    Grid& g = grid();
    const Cell b = blank_of(fill ? *fill : pen);
    // Without colours or protection to respect, a blank is all zero bytes, so the row's extent can
    // limit the work.
    if (!selective && b.pen.fg == 0 && b.pen.bg == 0) {
        if (from == 0 && to == cols()) return g.clear_row(row);
        // Erasing to zero: the cells past the row's extent are zero already.
        const int extent = g.row_extent(row);
        if (from >= extent) return;
        char* text = nullptr;
        Cell* r = g.edit_plain_row(row, 0, text);  // only cells below the extent change
        // With extent 10, erasing 4 to 80 clears only the 6 cells from 4 to 9, and the extent can
        // then shrink to 4.
        const auto n = static_cast<std::size_t>(std::min(to, extent) - from);
        if (text) {
            std::memset(text + from, 0, n);
        } else {
            // Both splits come before the clearing: once a right half is zeroed, nothing shows
            // that the cell before `from` held its left half.
            split_wide_at(r, from, b);
            split_wide_at(r, to, b);
            std::memset(static_cast<void*>(r + from), 0, n * sizeof(Cell));
        }
        if (to >= extent) g.zeroed_from(row, from);
        return;
    }
    // One cell more than the range, because the split at `to` may blank the right half lying
    // there.
    Cell* r = g.edit_row(row, std::min(to + 1, cols()));
    split_wide_at(r, from, b);
    split_wide_at(r, to, b);
    if (!selective) {
        // Lanes are given highest first: the character (0) ends up in lane 0, then foreground and
        // background, with the last lane zero.
        const __m128i blank = _mm_set_epi32(0, static_cast<int>(b.pen.bg), static_cast<int>(b.pen.fg), 0);
        for (int c = from; c < to; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(r + c), blank);
        return;
    }
    for (int c = from; c < to; ++c)
        if (!(r[c].pen.attrs & kProtected)) r[c] = b;
}

void Emulator::push_history(const Cell* cells, const char* text, int extent, int n, bool wrapped) {
    if (history_cap == 0) return;
    Line line;
    // At the cap the oldest line is moved out and refilled, so its buffers are reused. Each field
    // must therefore be set or cleared again below.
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
        // Must be emptied even for a blank row: `pens` then stays empty, and cells() would read
        // the recycled text.
        std::string().swap(line.ascii);
        line.chars.resize(static_cast<std::size_t>(end));
        if (end > 0) compact_row(cells, end, line.chars.data(), line.pens);
    }
    history.push_back(std::move(line));
}

int Emulator::trimmed_width(const Cell* cells, int n) {
    const auto load = [cells](int c) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + c)); };
    const auto zero = [](__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; };
    int end = n;
    // With 10 cells of which 0 to 2 are used, one block takes `end` from 10 to 6; the next would
    // include cell 2, so single steps finish at 3.
    while (end >= 4 && zero(_mm_or_si128(_mm_or_si128(load(end - 1), load(end - 2)), _mm_or_si128(load(end - 3), load(end - 4)))))
        end -= 4;
    while (end > 0 && zero(load(end - 1))) --end;
    return end;
}

void Emulator::compact_row(const Cell* cells, int end, char32_t* chars, std::vector<std::pair<int, Pen>>& pens) {
    const auto load = [cells](int c) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + c)); };
    // Cell 0 is read before any check, so `end` must be at least 1. It also opens the first run,
    // which cells() relies on.
    __m128i run = load(0);
    pens.emplace_back(0, cells[0].pen);
    int c = 0;
    while (c < end) {
        if (c + 4 <= end) {
            const __m128i a = load(c), b = load(c + 1), d = load(c + 2), e = load(c + 3);
            const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(a, run), _mm_cmpeq_epi32(b, run)),
                                               _mm_and_si128(_mm_cmpeq_epi32(d, run), _mm_cmpeq_epi32(e, run)));
            // The mask drops the low four bytes, the character, so only the twelve pen bytes must
            // match.
            if ((_mm_movemask_epi8(same) & 0xFFF0) == 0xFFF0) {
                // Interleaving gathers the first lane of each cell, giving the four characters in
                // column order.
                const __m128i ab = _mm_unpacklo_epi32(a, b), de = _mm_unpacklo_epi32(d, e);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + c), _mm_unpacklo_epi64(ab, de));
                c += 4;
                continue;
            }
        }
        const __m128i cell = load(c);
        chars[c] = static_cast<char32_t>(_mm_cvtsi128_si32(cell));
        // A block holding a pen change is walked cell by cell. If the pen changes at column 5,
        // cells 0 to 3 go as a block, 4 and 5 singly, and blocks resume at 6 under the new run.
        if ((_mm_movemask_epi8(_mm_cmpeq_epi32(cell, run)) & 0xFFF0) != 0xFFF0) {
            run = cell;
            pens.emplace_back(c, cells[c].pen);
        }
        ++c;
    }
}

void Emulator::scroll_up(int t, int b, int n, bool to_history) {
    Grid& g = grid();
    const int height = b - t + 1;
    if (n <= 0 || height <= 0) return;
    if (n >= height) {
        erase_rows(t, b + 1);
        return;
    }
    // Must run before the base moves or rows are copied, while the outgoing rows are still rows 0
    // to n - 1.
    if (to_history && active == 0 && t == 0)
        for (int r = 0; r < n; ++r) {
            const char* text = g.plain_text(r);
            push_history(text ? nullptr : g.row(r), text, g.row_extent(r), g.cols, g.row_wrapped(r));
        }
    if (t == 0 && b == g.rows - 1) {
        // The rows form a ring, so moving its start scrolls without copying: with 24 rows, base 23
        // and n 3 give base 2. The old top rows become the bottom ones and still hold their text
        // until erased.
        g.base = (g.base + n) % g.rows;
        erase_rows(g.rows - n, g.rows);
        return;
    }
    // Going upwards in row number reads each source before it is overwritten. For t 2, b 6, n 2,
    // rows 4 to 6 land on 2 to 4, then 5 and 6 are erased.
    for (int r = t; r + n <= b; ++r) g.copy_row(r, r + n);
    erase_rows(b - n + 1, b + 1);
}

void Emulator::scroll_down(int t, int b, int n, const Pen* fill) {
    Grid& g = grid();
    const int height = b - t + 1;
    if (n <= 0 || height <= 0) return;
    if (n >= height) {
        erase_rows(t, b + 1, false, fill);
        return;
    }
    if (t == 0 && b == g.rows - 1) {
        // Adding the row count keeps the result from going negative: base 1, n 3 and 24 rows give
        // 22.
        g.base = (g.base - n % g.rows + g.rows) % g.rows;
        erase_rows(0, n, false, fill);
        return;
    }
    // Runs from the bottom, the reverse of scroll_up, so no source row is overwritten before it is
    // copied.
    for (int r = b; r - n >= t; --r) g.copy_row(r, r - n);
    erase_rows(t, t + n, false, fill);
}

void Emulator::index() {
    // Only the exact bottom margin scrolls; a cursor already below the region just moves down.
    if (cur.row == bottom) {
        scroll_up(top, bottom, 1);
        if (active == 0 && top == 0 && scrolled < history_cap) ++scrolled;
    } else if (cur.row < rows() - 1) {
        ++cur.row;
    }
}

void Emulator::line_feed() {
    if (cur.pending_wrap && cur.past) cur.past = false;
    else cur.pending_wrap = false;
    const int from = cur.row;
    index();
    // If the cursor stayed because the region scrolled, erase_rows has already cleared the flag of
    // the new row.
    if (cur.row != from) grid().set_wrapped(cur.row, false);
}

void Emulator::insert_cells(int r, int col, int n) {
    Cell* row = grid().edit_row(r);
    n = std::min(n, cols() - col);
    if (n <= 0) return;
    const Cell b = blank_of(pen);
    // A wide character cut in two loses its left half; its right half moves on and is erased
    // there under its own colours (see put_char for text inserted).
    if (col > 0 && row[col].ch == kWideTail) row[col - 1] = b;
    // With 10 columns, col 3 and n 2, cells 3 to 7 move to 5 to 9, and the old 8 and 9 are lost.
    std::memmove(row + col + n, row + col, static_cast<std::size_t>(cols() - col - n) * sizeof(Cell));
    for (int c = col; c < col + n; ++c) row[c] = b;
    if (col + n < cols() && row[col + n].ch == kWideTail) row[col + n] = blank_of(row[col + n].pen);
    const int last = cols() - 1;
    if (row[last].ch != kWideTail && width_of(row[last]) == 2) row[last] = b;
}

void Emulator::delete_cells(int r, int col, int n) {
    Cell* row = grid().edit_row(r);
    n = std::min(n, cols() - col);
    if (n <= 0) return;
    const Cell b = blank_of(pen);
    // Both ends of the deleted range are split before the move, while each half still lies beside
    // its partner.
    split_wide_at(row, col, b);
    split_wide_at(row, col + n, b);
    std::memmove(row + col, row + col + n, static_cast<std::size_t>(cols() - col - n) * sizeof(Cell));
    for (int c = cols() - n; c < cols(); ++c) row[c] = b;
    mend_row_edges(row, col, b);
}

void Emulator::edit_columns(int n, bool insert_them) {
    if (!in_region()) return;
    const int col = cur.pending_wrap ? (cur.past ? 1 : 0) : cur.col;
    for (int r = top; r <= bottom; ++r) {
        if (insert_them) insert_cells(r, col, n);
        else delete_cells(r, col, n);
        grid().set_wrapped(r, false);
    }
}

// Looks at characters only, so a row of coloured blanks counts as empty.
bool Emulator::row_empty(int r) const {
    const Cell* row = grid().row(r);
    for (int c = 0; c < cols(); ++c)
        if (row[c].ch != 0) return false;
    return true;
}

void Emulator::resize(int new_cols, int new_rows) {
    new_cols = std::max(new_cols, 1);
    new_rows = std::max(new_rows, 1);
    Grid& g = grid();
    const bool primary = active == 0;
    if (primary && new_rows < g.rows) {
        // Rows that would fall off the bottom scroll into the history instead, unless blank.
        int r = g.rows - 1;
        // Stops at the lowest row with text or the cursor. Going from 24 rows to 10 with text down
        // to row 15 and the cursor on 12, first_blank is 16, so 6 rows scroll off and the cursor
        // moves to 6.
        for (; r >= new_rows; --r)
            if (!row_empty(r) || cur.row == r) break;
        const int first_blank = r + 1;
        if (first_blank > new_rows) {
            scroll_up(0, g.rows - 1, first_blank - new_rows);
            cur.row -= first_blank - new_rows;
        }
    }
    // Read before the resize, which changes the size `g` refers to.
    const int old_rows = g.rows;
    for (auto& each : grids) each.resize(new_rows, new_cols);
    if (primary && new_rows > old_rows) {
        // Rows gained at the top come back from the history.
        for (int n = new_rows - old_rows; n > 0 && !history.empty(); --n) {
            const std::vector<Cell> line = history.back().cells();
            const int width = history.back().width;
            // A line of another width no longer meets the row above at the last column, so it is
            // not marked as its continuation.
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
    // Narrowing can cut a wide character at the new right edge, on either screen; its left half
    // becomes a blank in its own colours.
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
    const int old_cols = static_cast<int>(tab_stops[0].size());
    // Stops in columns that remain are kept, and only added columns get the default. Widening from
    // 80 to 100 sets 80, 88 and 96.
    reset_tabs(std::min(old_cols, new_cols));
    joining = 0;
}

}  // namespace tarnlex::pty::screen
