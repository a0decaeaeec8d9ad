#include "pty/screen_emulator.h"


namespace tarnlex::pty::screen {

void Emulator::execute(std::uint8_t c) {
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

void Emulator::move_to(int row, int col) {
    cur.pending_wrap = false;
    if (origin) row = std::clamp(row + top, top, bottom);
    else row = std::clamp(row, 0, rows() - 1);
    cur.row = row;
    cur.col = std::clamp(col, 0, cols() - 1);
}

void Emulator::restore_cursor() {
    const Saved& s = saved[active];
    cur = saved_cursor(active);
    restrict_cursor();
    pen = Pen{s.pen.fg, s.pen.bg, (s.pen.attrs & ~kProtected) | (pen.attrs & kProtected)};
    cursor_visible = s.cursor_visible;
}

void Emulator::set_alt(bool on) {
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

void Emulator::esc_dispatch(char inter, char final) {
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

void Emulator::set_mode(const CsiParams& p, bool on) {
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

int Emulator::read_color(const CsiParams& p, int i, std::uint32_t& out) {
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

void Emulator::sgr(const CsiParams& p) {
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

void Emulator::csi_dispatch(const CsiParams& p, char final) {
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

void Emulator::erase_display(int mode, bool selective) {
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

void Emulator::erase_line(int mode, bool selective) {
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

}  // namespace tarnlex::pty::screen
