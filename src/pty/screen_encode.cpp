#include "pty/screen_emulator.h"

#include <fmt/format.h>

#include "core/utf8_encode.h"

namespace tarnlex::pty::screen {
namespace {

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

}  // namespace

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

void Emulator::append_chars(const Cell& c, std::string& out) const {
    if (c.ch == 0) {
        out += ' ';
    } else if (is_combined(c.ch)) {
        for (char32_t x : combined[c.ch & ~kCombined]) core::append_utf8(x, out);
    } else {
        core::append_utf8(c.ch, out);
    }
}

int Emulator::trimmed_end(const Cell* row, int n) {
    int end = n;
    while (end > 0 && row[end - 1].ch == 0 && row[end - 1].pen.bg == 0 &&
           !(row[end - 1].pen.attrs & (kReverse | kProtected)))
        --end;
    return end;
}

void Emulator::set_pen(const Pen& p, Pen& at, std::string& out) const {
    out += pen_sgr(p);
    if ((at.attrs & kProtected) && !(p.attrs & kProtected)) out += "\x1b[0\"q";
    // SGR leaves the hyperlink alone: it is started and ended by OSC 8.
    if (const std::uint32_t id = link_of(p.attrs); id != link_of(at.attrs)) {
        if (id == 0 || id > links.size()) {
            out += "\x1b]8;;\x1b\\";
        } else {
            const Link& l = links[id - 1];
            out += fmt::format("\x1b]8;{}{};{}\x1b\\", l.id.empty() ? "" : "id=", l.id, l.uri);
        }
    }
    at = p;
}

void Emulator::reset_pen(Pen& at, std::string& out) const {
    if (!(at == Pen{})) set_pen(Pen{}, at, out);
}

void Emulator::encode_cells(const Cell* row, int end, Pen& at, std::string& out) const {
    for (int i = 0; i < end; ++i) {
        const Cell& c = row[i];
        if (c.ch == kWideTail) continue;
        if (!(c.pen == at) || lone_mark(c)) set_pen(c.pen, at, out);
        append_chars(c, out);
    }
}

void Emulator::encode_line(const Cell* row, int n, bool continues, const Cell* next, bool last, Pen& at,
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

std::string Emulator::encode_rows(const Grid& g, bool lead_in) const {
    std::string out;
    Pen at{};
    if (lead_in) out.append(static_cast<std::size_t>(g.cols), ' ');
    for (int r = 0; r < g.rows; ++r) {
        const bool last = r + 1 == g.rows;
        const Cell* next = !last && g.row_wrapped(r + 1) ? g.row(r + 1) : nullptr;
        encode_line(g.row(r), g.cols, g.row_wrapped(r), next, last, at, out);
    }
    reset_pen(at, out);
    // A row the next one continues was written to its end, its erased cells as spaces, so that
    // the text wraps; they are erased again (ECH keeps the wrap), so the row reads as it did.
    for (int r = 0; r + 1 < g.rows; ++r) {
        if (!g.row_wrapped(r + 1)) continue;
        const Cell* row = g.row(r);
        int end = g.cols;
        if (row[end - 1].ch == 0 && width_of(g.row(r + 1)[0]) == 2 && row[end - 1].pen.bg == g.row(r + 1)[0].pen.bg) --end;
        if (end <= 0 || row[end - 1].ch != 0) continue;
        const Pen blank = row[end - 1].pen;
        int from = end - 1;
        while (from > 0 && row[from - 1].ch == 0 && row[from - 1].pen == blank) --from;
        out += fmt::format("\x1b[{};{}H", r + 1, from + 1);
        set_pen(blank, at, out);
        out += fmt::format("\x1b[{}X", end - from);
    }
    reset_pen(at, out);
    return out;
}

std::string Emulator::encode_margins(const Margins& m) const {
    if (m.top == 0 && m.bottom == rows() - 1) return {};
    return fmt::format("\x1b[{};{}r", m.top + 1, m.bottom + 1);
}

std::string Emulator::encode_tabs(int screen) const {
    if (default_tabs(screen)) return {};
    std::string out = "\x1b[3g";
    const auto& tabs = tab_stops[screen];
    for (std::size_t c = 0; c < tabs.size(); ++c)
        if (tabs[c]) out += fmt::format("\x1b[1;{}H\x1bH", c + 1);
    return out;
}

std::string Emulator::encode_saved(int screen) const {
    const Saved& s = saved[screen];
    const Cursor at = saved_cursor(screen);
    // What restoring takes: protection and the link stay as they are then.
    const Pen pen_of{s.pen.fg, s.pen.bg, s.pen.attrs & ~(kProtected | kLinkMask)};
    if (at.row == 0 && at.col == 0 && pen_of == Pen{} && s.charset == 'B') return {};
    std::string out;
    if (s.charset != 'B') out += fmt::format("\x1b({}", s.charset);
    Pen p{};
    if (!(pen_of == Pen{})) set_pen(pen_of, p, out);
    out += fmt::format("\x1b[{};{}H\x1b" "7", at.row + 1, at.col + 1);
    reset_pen(p, out);
    if (s.charset != 'B') out += "\x1b(B";
    return out;
}

std::string Emulator::encode_charsets() const {
    std::string out;
    static constexpr char kDesignate[] = "()*+";
    for (int g = 0; g < 4; ++g)
        if (gsets[g] != 'B') out += fmt::format("\x1b{}{}", kDesignate[g], gsets[g]);
    static constexpr const char* kShift[] = {"", "\x0e", "\x1bn", "\x1bo"};
    out += kShift[glevel];
    return out;
}

std::string Emulator::encode_input_modes() const {
    std::string out;
    if (input.app_cursor) out += "\x1b[?1h";
    if (input.app_keypad) out += "\x1b=";
    if (input.bracketed_paste) out += "\x1b[?2004h";
    if (input.mouse) out += fmt::format("\x1b[?{}h", input.mouse);
    if (input.mouse_encoding) out += fmt::format("\x1b[?{}h", input.mouse_encoding);
    if (input.send_focus) out += "\x1b[?1004h";
    if (input.reverse_wrap) out += "\x1b[?45h";
    if (input.sync_output) out += "\x1b[?2026h";
    return out;
}

std::string Emulator::encode_cursor(const Grid& g, const Cursor& c, int top) const {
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

std::string Emulator::row_as_text(const Cell* row, int n, const Cell* next) const {
    std::string out;
    int end = n;
    // A written space at the end of a line reads the same as an empty cell; in a row the line
    // goes on from, only the empty cells at its end are left out.
    while (end > 0 && (row[end - 1].ch == 0 || (!next && row[end - 1].ch == ' '))) --end;
    for (int i = 0; i < end; ++i)
        if (row[i].ch != kWideTail) append_chars(row[i], out);
    return out;
}

TerminalScreen::CellView Emulator::view(const Cell& c, bool screen_reverse) const {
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
    if (const std::uint32_t id = link_of(c.pen.attrs); id > 0 && id <= links.size()) v.link = links[id - 1].uri;
    return v;
}

}  // namespace tarnlex::pty::screen

namespace tarnlex::pty {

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
    // Each screen keeps its own tab stops and saved cursor (with its pen and character set).
    screen += m.encode_tabs(0);
    if (m.active == 1) {
        // What ?1049h saved, saved as DECSC does; ?1047h then switches without saving again
        // (and erases the alternate screen under the default pen, as it was entered).
        screen += m.encode_margins(m.primary_margins);
        screen += m.encode_saved(0);
        screen += "\x1b[?1047h";
        screen += "\x1b[H";
        screen += m.encode_rows(m.grids[1], m.grids[1].row_wrapped(0));
        screen += m.encode_tabs(1);
        screen += m.encode_saved(1);
    } else {
        screen += m.encode_saved(0);
        // The alternate screen keeps its stops and saved cursor while it is not shown.
        const std::string alt = m.encode_tabs(1) + m.encode_saved(1);
        if (!alt.empty()) screen += "\x1b[?1047h" + alt + "\x1b[?1047l";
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
    // The character sets after the cursor, whose character may be written again above. The set
    // in use differs from its level's only after DECRC brought back the saved one: so again.
    screen += m.encode_charsets();
    if (m.charset != m.gsets[m.glevel] && m.saved[m.active].charset == m.charset) {
        screen += "\x1b" "8";
        screen += fmt::format("\x1b[{};{}H", m.cur.row - (m.origin ? m.top : 0) + 1, m.cur.col + 1);
    }
    if (!m.cursor_visible) screen += "\x1b[?25l";
    if (!m.autowrap) screen += "\x1b[?7l";
    if (m.insert) screen += "\x1b[4h";
    if (m.newline) screen += "\x1b[20h";
    screen::Pen at_pen{};
    if (!(m.pen == screen::Pen{})) m.set_pen(m.pen, at_pen, screen);
    screen += m.encode_input_modes();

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
            screen::Pen from{};
            if (first < lines.size()) m.set_pen(starts[first], from, out);
        }
        for (std::size_t i = first; i < lines.size(); ++i) out += lines[i];
        m.reset_pen(at, out);
        out += "\x1b[0m\x1b[0\"q";
    }
    out += screen;
    return {out.begin(), out.end()};
}

}  // namespace tarnlex::pty
