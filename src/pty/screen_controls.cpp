/*
 * Carries out terminal control characters and ESC, CSI and OSC sequences by changing the cursor,
 * pen, modes, margins and cells of the emulator. Control characters enter through execute and the
 * sequences through the three dispatch methods; csi_dispatch passes its parameters on to sgr,
 * set_mode and the erase methods. Two screens share one cursor and one pen, while active picks the
 * saved cursor slot in use. Sequences count rows and columns from one, the state here from zero.
 * Hyperlinks live in the pen as numbers into links, so whatever replaces or reorders that list has
 * to keep every stored number in step with it.
 */
#include "pty/screen_emulator.h"

#include <cstring>
#include <string_view>


namespace tarnlex::pty::screen {

void Emulator::execute(std::uint8_t c) {
    switch (c) {
        case 0x08:  // BS
            // With reverse wrap on, a backspace may climb to the row above; otherwise it stops at
            // column 0.
            if (input.reverse_wrap) {
                reverse_backspace();
                break;
            }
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
            // Under newline mode (ANSI mode 20) a line feed also returns the cursor to column 0;
            // without it the column is left to line_feed.
            if (newline) cur.col = 0;
            break;
        case 0x0d:
            cur.pending_wrap = false;
            cur.col = 0;
            break;
        case 0x0e: shift_to(1); break;
        case 0x0f: shift_to(0); break;
        // C1 controls (in their UTF-8 form): IND, NEL and HTS act; the others do nothing.
        case 0x84:
            restrict_cursor();
            index();
            break;
        case 0x85:
            restrict_cursor();
            cur.col = 0;
            index();
            break;
        case 0x88: set_tab(); break;
        default: break;
    }
}

// Steps back over a soft wrap. On an 80-column screen, from column 0 of row 5 that continues row
// 4, the cursor lands on row 4, column 79, or on 78 if the cell at 79 is erased. The row must lie
// below top and no lower than bottom, so the step never leaves the scroll region.
void Emulator::reverse_backspace() {
    if (cur.pending_wrap) {
        cur.pending_wrap = false;  // from past the end: onto the last column
    } else if (cur.col > 0) {
        --cur.col;
    } else if (cur.row > top && cur.row <= bottom && grid().row_wrapped(cur.row)) {
        // The mark belongs to the lower row, so it is cleared before the row number changes.
        grid().set_wrapped(cur.row, false);
        --cur.row;
        cur.col = cols() - 1;
        if (grid().row(cur.row)[cur.col].ch == 0) cur.col = std::max(cur.col - 1, 0);
    }
    restrict_cursor();
}

// Takes a zero-based position and clamps it, so callers may pass values off the screen. Under
// origin mode the row counts from the top margin: with top 4 and bottom 9, row 2 becomes 6 and row
// 10 stops at 9.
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
    // Protection and the hyperlink stay as they are.
    constexpr std::uint32_t kept = kProtected | kLinkMask;
    // Colours and the other attributes come from the saved pen, the bits in kept from the present
    // one. Text written after a restore thus goes on with the link and protection now in force,
    // not with those at the time of the save.
    pen = Pen{s.pen.fg, s.pen.bg, (s.pen.attrs & ~kept) | (pen.attrs & kept)};
    cursor_visible = s.cursor_visible;
    charset = s.charset;
}

void Emulator::set_alt(bool on) {
    // A repeated request must stop here: entering twice would overwrite primary_margins with the
    // alternate screen's margins and erase what was drawn there.
    if (on == (active == 1)) return;
    if (on) {
        // The margins are parked before they are widened to the full screen, since top and bottom
        // serve both screens. The cursor is not touched; callers that want it kept save and
        // restore it around the switch.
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
    // The test for 0 comes first because strchr also finds the terminating null, so a sequence
    // without an intermediate would otherwise count as a match.
    if (inter != 0 && std::strchr("()*+-.", inter) && std::strchr("0AB4C5RQKYE6ZH7=", final)) {
        static constexpr std::string_view levels = "()*+-.";
        // Runs parallel to levels: ')' is at index 1 and gives set 1, and '-' at index 4 gives set
        // 1 too.
        static constexpr int level_of[] = {0, 1, 2, 3, 1, 2};
        set_gset(level_of[levels.find(inter)], final);
        return;
    }
    if (inter == '#' && final == '8') {  // DECALN: the screen filled with E under the pen's colours, the cursor home
        // The fill may have colours and attributes, so the rows are taken through edit_row, which
        // marks them not plain. The link bits are dropped so that the pattern does not become
        // clickable text.
        const Pen fill{pen.fg, pen.bg, pen.attrs & ~kLinkMask};
        for (int r = 0; r < rows(); ++r) {
            std::fill_n(grid().edit_row(r), cols(), Cell{'E', fill});
            grid().set_wrapped(r, false);
        }
        move_to(0, 0);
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
        case 'H': set_tab(); break;
        case '=': input.app_keypad = true; break;
        case '>': input.app_keypad = false; break;
        case 'n': shift_to(2); break;
        // The right-hand shifts LS3R, LS2R and LS1R ('|', '}' and '~') are handled like their
        // left-hand counterparts, with the same set number.
        case 'o':
        case '|': shift_to(3); break;
        case '}': shift_to(2); break;
        case '~': shift_to(1); break;
        case 'M':
            restrict_cursor();
            reverse_index();
            break;
        case 'c': {  // RIS: a full reset; the scroll-back stays
            const int c = cols(), r = rows();
            // The pens in the history hold numbers into links, so that list must survive along
            // with the history. All three are moved out before init and put back after it, which
            // keeps the numbers valid.
            auto kept = std::move(history);
            auto kept_combined = std::move(combined);
            auto kept_links = std::move(links);
            init(c, r);
            history = std::move(kept);
            combined = std::move(kept_combined);
            links = std::move(kept_links);
            break;
        }
        default: break;
    }
}

// Applies each parameter in turn, so one sequence can switch several modes; unknown numbers are
// passed over. The marker tells the private modes from the ANSI ones: 4 means insert mode only
// without '?'.
void Emulator::set_mode(const CsiParams& p, bool on) {
    for (int i = 0; i < p.count; ++i) {
        const int m = p.values[i];
        if (p.marker == '?') {
            switch (m) {
                case 1: input.app_cursor = on; break;
                case 2:  // DECANM: every set back to ASCII
                    for (int g = 0; g < 4; ++g) set_gset(g, 'B');
                    break;
                case 5: reverse_screen = on; break;
                case 6:
                    // Set before the move, because move_to reads it: switching on homes to the top
                    // margin, switching off to row 0.
                    origin = on;
                    move_to(0, 0);
                    break;
                case 7: autowrap = on; break;
                case 12: cursor_blink = on; break;
                case 25: cursor_visible = on; break;
                case 45: input.reverse_wrap = on; break;
                case 66: input.app_keypad = on; break;
                case 9:
                case 1000:
                case 1002:
                // One field holds the tracking mode, so the last one set wins and resetting any of
                // them turns tracking off: 1000 then 1003 set leaves 1003, and a reset of 1000
                // then gives 0.
                case 1003: input.mouse = on ? m : 0; break;
                case 1004: input.send_focus = on; break;
                case 1006:
                case 1016: input.mouse_encoding = on ? m : 0; break;
                case 2004: input.bracketed_paste = on; break;
                case 2026: input.sync_output = on; break;
                case 47:
                case 1047: set_alt(on); break;
                case 1048:
                    if (on) save_cursor();
                    else restore_cursor();
                    break;
                case 1049:
                    // The saved slot goes by active, so the save precedes the switch and the
                    // restore follows the switch back. Both then use the primary screen's slot; in
                    // another order the cursor would go to or come from the alternate one's.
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

// Reads the colour that follows a 38, 48 or 58 at index i and returns the index of the next
// parameter to handle. 38;5;196 gives kIndexedColor with 196 and returns i + 3; 38;2;255;128;0
// gives 0x02FF8000 and returns i + 5. When parameters are short or the kind is unknown, out keeps
// its value.
int Emulator::read_color(const CsiParams& p, int i, std::uint32_t& out) {
    if (i + 1 >= p.count) return i + 1;
    const int kind = p.values[i + 1];
    if (kind == 5) {
        if (i + 2 < p.count && p.values[i + 2] >= 0)
            out = kIndexedColor | static_cast<std::uint32_t>(p.values[i + 2] & 0xff);
        return i + 3;
    }
    if (kind == 2) {
        // The first component's index. In 38:2::255:128:0 the empty colour-space field sits at i +
        // 2, so j moves to i + 3 and the result is i + 6.
        int j = i + 2;
        // The colon form may carry a colour-space id before the three components.
        if (p.sub[i + 1] && j + 3 < p.count && p.sub[j + 3]) ++j;
        if (j + 2 < p.count) {
            // Components are forced into a byte so that none spills into its neighbour: 300
            // becomes 255, and a negative value 0.
            auto v = [&](int k) { return static_cast<std::uint32_t>(std::clamp(p.values[k], 0, 255)); };
            out = kRgbColor | (v(j) << 16) | (v(j + 1) << 8) | v(j + 2);
        }
        return j + 3;
    }
    return i + 2;
}

void Emulator::sgr(const CsiParams& p) {
    if (p.count == 0) {
        // A reset leaves protection and the link alone, as they are set by DECSCA and OSC 8 and
        // not by SGR.
        pen = Pen{0, 0, pen.attrs & (kProtected | kLinkMask)};
        return;
    }
    // The step is left to the body: colours take the index read_color returns, everything else
    // takes next(). Both are greater than i, so the loop ends. The colour cases use continue
    // because next() would move on from an index that is already the following attribute.
    for (int i = 0; i < p.count;) {
        const int v = p.values[i] < 0 ? 0 : p.values[i];
        // Sub-parameters of an attribute other than underline and colours are skipped.
        auto next = [&] {
            int j = i + 1;
            while (j < p.count && p.sub[j]) ++j;
            return j;
        };
        switch (v) {
            case 0: pen = Pen{0, 0, pen.attrs & (kProtected | kLinkMask)}; break;
            case 1: pen.attrs |= kBold; break;
            case 2: pen.attrs |= kDim; break;
            case 3: pen.attrs |= kItalic; break;
            case 4: {
                int style = 1;
                // Only a sub-parameter picks the style: 4:3 is curly, 4:0 none and 4:7 is held to
                // 3, while 4;3 is a single underline followed by italic.
                if (i + 1 < p.count && p.sub[i + 1]) style = std::clamp(p.values[i + 1] < 0 ? 0 : p.values[i + 1], 0, 3);
                pen.attrs = (pen.attrs & ~kUnderlineMask) | (static_cast<std::uint32_t>(style) << kUnderlineShift);
                break;
            }
            case 5: pen.attrs |= kBlink; break;
            case 7: pen.attrs |= kReverse; break;
            case 8: pen.attrs |= kConceal; break;
            case 9: pen.attrs |= kStrike; break;
            case 21: pen.attrs = (pen.attrs & ~kUnderlineMask) | (2u << kUnderlineShift); break;
            // Bold and dim share this one off code, so both go.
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
                // The colour is still read, to step over its parameters; otherwise 58;5;1 would go
                // on to switch on blink and bold.
                std::uint32_t ignored = 0;
                i = read_color(p, i, ignored);
                continue;
            }
            default:
                // The bright ranges map to palette entries 8 to 15: 31 is index 1, 91 is index 9
                // and 104 is index 12 for the background.
                if (v >= 30 && v <= 37) pen.fg = kIndexedColor | static_cast<std::uint32_t>(v - 30);
                else if (v >= 40 && v <= 47) pen.bg = kIndexedColor | static_cast<std::uint32_t>(v - 40);
                else if (v >= 90 && v <= 97) pen.fg = kIndexedColor | static_cast<std::uint32_t>(v - 90 + 8);
                else if (v >= 100 && v <= 107) pen.bg = kIndexedColor | static_cast<std::uint32_t>(v - 100 + 8);
                break;
        }
        i = next();
    }
}

// Sorts a sequence by intermediate and marker before looking at its final letter, since the same
// letter means different things under each. Requests are offered to answer_request first, and
// those it declines carry on below.
void Emulator::csi_dispatch(const CsiParams& p, char final) {
    // Requests end in one of four letters; the common sequences (SGR, moves) pass by at once.
    if ((final == 'c' || final == 'n' || final == 'p' || final == 'q') && answer_request(p, final)) return;
    if (p.intermediate == ' ' && final == 'q' && p.marker == 0) {  // DECSCUSR
        cursor_style = std::clamp(p.get(0, 0, false), 0, 6);
        return;
    }
    if (p.intermediate == '"' && final == 'q') {  // DECSCA
        if (p.get(0, 0, false) == 1) pen.attrs |= kProtected;
        else pen.attrs &= ~kProtected;
        return;
    }
    if (p.intermediate == '!' && final == 'p') {  // DECSTR
        // Only the slot of the screen in use is replaced here, and it takes the current ybase with
        // it.
        soft_reset();
        saved[active] = Saved{};
        saved[active].ybase = ybase();
        return;
    }
    if (p.intermediate == '\'' && p.marker == 0 && (final == '}' || final == '~')) {  // DECIC, DECDC
        edit_columns(p.get(0, 1), final == '}');
        return;
    }
    // An unrecognised intermediate must end here, or its final letter would run as the plain
    // sequence: a space before 'A' would move the cursor up.
    if (p.intermediate != 0) return;
    if (p.marker == '?') {
        if (final == 'h' || final == 'l') set_mode(p, final == 'h');
        else if (final == 'J') erase_display(p.get(0, 0, false), true);
        else if (final == 'K') erase_line(p.get(0, 0, false), true);
        return;
    }
    if (p.marker != 0) return;
    // The count or one-based position used by many cases below, 1 when left out; cases with
    // another default read the parameter again.
    const int n = p.get(0, 1);
    switch (final) {
        case '@':
            restrict_cursor();
            insert_cells(cur.row, cur.col, n);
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
        // From one-based to zero-based: 5;10 goes to row 4, column 9, and no parameters at all go
        // home.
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
            // Outside the scroll region the sequence does nothing, and the column stays too.
            // Inside, only the rows from the cursor to the bottom margin move.
            if (in_region()) {
                scroll_down(cur.row, bottom, n);
                cur.col = 0;
            }
            break;
        case 'M':
            restrict_cursor();
            if (in_region()) {
                scroll_up(cur.row, bottom, n, false);  // DL: the lines are gone, also from the top
                cur.col = 0;
            }
            break;
        case 'P':
            restrict_cursor();
            delete_cells(cur.row, cur.col, n);
            break;
        case 'S': scroll_up(top, bottom, n, false); break;  // SU: the lines are gone, not history
        case 'T':
            // With several parameters this letter is xterm's mouse highlight tracking, not a
            // scroll.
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
            // 0 means there is no character to repeat. The cap bounds the work one sequence can
            // ask for.
            if (last_char != 0)
                for (int i = 0; i < std::min(n, 65535); ++i) put_char(last_char);
            break;
        case 'd': move_to(n - 1, cur.col); break;
        case 'g':
            if (p.get(0, 0, false) == 0 && !cur.pending_wrap) tabs()[static_cast<std::size_t>(cur.col)] = false;
            else if (p.get(0, 0, false) == 3) std::fill(tabs().begin(), tabs().end(), false);
            break;
        case 'h': set_mode(p, true); break;
        case 'l': set_mode(p, false); break;
        case 'm': sgr(p); break;
        case 'r': {
            // A region of fewer than two rows is refused; a bottom past the screen is its last row.
            const int t = p.get(0, 1);
            // On 24 rows, 5;30 gives t 5 and b 24, so top is 4 and bottom 23; without parameters
            // the region is the whole screen. For 5;5 the test fails, and neither the margins nor
            // the cursor change.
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
    // Under origin mode the row is brought inside the margins before anything is erased, so the
    // erase starts from a row of the region.
    if (origin) cur.row = std::clamp(cur.row, top, bottom);
    const int x = erase_col();
    Grid& g = grid();
    switch (mode) {
        case 0:
            erase(cur.row, x, cols(), selective);
            // Erased from its first column, the row no longer continues the one above; when
            // erasing starts further right, its beginning is still there and the mark stays.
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

// The wrap mark goes when the row is erased from column 0 to its end, by mode 2 or by mode 0
// starting there; mode 1 leaves it. The cursor's own cell is part of the erase in modes 0 and 1.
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

namespace tarnlex::pty::screen {
namespace {

// Links are few; past this many, the list is rebuilt from what still uses it.
constexpr std::size_t kLinksCollectAt = 4096;

// Returns a view into s, valid no longer than s is. An all-blank input returns early, so the
// search from the end always finds a character.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// OSC 8 `params;uri` starts a link (its id is the `id=` parameter), `;` alone ends it; text
// written meanwhile carries it. A malformed one changes nothing.
void Emulator::osc_dispatch(std::string_view payload) {
    if (!payload.starts_with("8;")) return;
    payload.remove_prefix(2);
    // Only the first semicolon separates, so any later ones remain part of the URI.
    const auto semi = payload.find(';');
    if (semi == std::string_view::npos) return;
    const std::string_view params = trimmed(payload.substr(0, semi));
    const std::string_view uri = payload.substr(semi + 1);
    if (uri.empty()) {
        if (params.empty()) pen.attrs &= ~kLinkMask;
        return;
    }
    Link link{{}, std::string(uri)};
    // For foo=1:id=x the first pass ends at 5 and the second reads id=x from 6. The bound keeps at
    // within what substr accepts, since a start past the end would throw.
    for (std::size_t at = 0; at <= params.size();) {
        const auto end = std::min(params.find(':', at), params.size());
        const std::string_view param = params.substr(at, end - at);
        if (param.starts_with("id=")) {
            link.id = std::string(param.substr(3));
            break;
        }
        at = end + 1;
    }
    // intern_link may renumber the links, pen.attrs included. That changes link bits alone, which
    // are masked out here, so the result is the same whichever operand is evaluated first.
    pen.attrs = (pen.attrs & ~kLinkMask) | (intern_link(std::move(link)) << kLinkShift);
}

// Returns the link's number, its index plus one, leaving 0 for no link. An equal link is reused,
// searched for from the newest back. The limit of 4096 also keeps numbers well inside the 16 bits
// the attributes have for them.
std::uint32_t Emulator::intern_link(Link link) {
    for (std::size_t i = links.size(); i-- > 0;)
        if (links[i] == link) return static_cast<std::uint32_t>(i + 1);
    if (links.size() >= kLinksCollectAt) collect_links();
    // Still full, every one of them shown: the text goes without its link.
    if (links.size() >= kLinksCollectAt) return 0;
    links.push_back(std::move(link));
    return static_cast<std::uint32_t>(links.size());
}

// Rebuilds links from those still in use, numbering them in the order met: if 4 and then 2 are
// found, they become 1 and 2. Each place that stores a link number must be visited exactly once,
// as a second visit would take the new number for an old one. A new holder of pens has to be added
// here.
void Emulator::collect_links() {
    std::vector<std::uint32_t> moved(links.size() + 1, 0);
    std::vector<Link> kept;
    auto visit = [&](std::uint32_t& attrs) {
        const std::uint32_t id = link_of(attrs);
        // Guards both lookups below: 0 is no link, and a number past the list has no entry in
        // moved or links.
        if (id == 0 || id > links.size()) return;
        if (moved[id] == 0) {
            kept.push_back(links[id - 1]);
            moved[id] = static_cast<std::uint32_t>(kept.size());
        }
        attrs = (attrs & ~kLinkMask) | (moved[id] << kLinkShift);
    };
    for (auto& g : grids)
        for (int r = 0; r < g.rows; ++r) {
            if (g.plain_text(r)) continue;  // plain rows carry no pen
            // Asking for no more than the present extent keeps the row from growing. Cells past it
            // have the default pen and so no link.
            Cell* row = g.edit_row(r, g.row_extent(r));
            for (int c = 0; c < g.row_extent(r); ++c) visit(row[c].pen.attrs);
        }
    for (auto& line : history)
        for (auto& run : line.pens) visit(run.second.attrs);
    visit(pen.attrs);
    for (auto& s : saved) visit(s.pen.attrs);
    // Replaced last, because visit copies from the old list and checks numbers against its size.
    links = std::move(kept);
}

}  // namespace tarnlex::pty::screen
