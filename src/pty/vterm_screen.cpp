#include "pty/vterm_screen.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fmt/format.h>

extern "C" {
#include <vterm.h>
}

namespace tarnlex::pty_backend {
namespace {

using Row = std::vector<VTermScreenCell>;

constexpr std::uint32_t kWideTail = static_cast<std::uint32_t>(-1);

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

bool colors_equal(const VTermColor& a, const VTermColor& b) {
    if (a.type != b.type) return false;
    if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

bool pen_equal(const VTermScreenCell& a, const VTermScreenCell& b) {
    return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline && a.attrs.italic == b.attrs.italic &&
           a.attrs.blink == b.attrs.blink && a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
           colors_equal(a.fg, b.fg) && colors_equal(a.bg, b.bg);
}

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

bool cell_blank(const VTermScreenCell& c) {
    return c.chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.reverse;
}

// The cells of one row with their pen changes; trailing blank cells left out.
void encode_row(const Row& row, VTermScreenCell& pen, std::string& out) {
    std::size_t end = row.size();
    while (end > 0 && cell_blank(row[end - 1])) --end;
    for (std::size_t i = 0; i < end; ++i) {
        const auto& c = row[i];
        if (c.chars[0] == kWideTail) continue;
        if (!pen_equal(c, pen)) {
            out += pen_sgr(c);
            pen = c;
        }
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
        if (c.chars[0] == 0) {
            out += ' ';
            continue;
        }
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k) put_utf8(c.chars[k], out);
    }
    return out;
}

}  // namespace

struct VtermScreen::Impl {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    std::size_t history_cap = 0;
    std::deque<Row> history;
    bool alt = false;
    bool cursor_visible = true;
    VTermScreenCallbacks callbacks{};

    static int on_prop(VTermProp prop, VTermValue* val, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (prop == VTERM_PROP_ALTSCREEN) self->alt = val->boolean;
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = val->boolean;
        return 1;
    }
    static int on_push(int cols, const VTermScreenCell* cells, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->history_cap == 0) return 0;
        self->history.emplace_back(cells, cells + cols);
        if (self->history.size() > self->history_cap) self->history.pop_front();
        return 1;
    }
    static int on_pop(int cols, VTermScreenCell* cells, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->history.empty()) return 0;
        Row row = std::move(self->history.back());
        self->history.pop_back();
        VTermScreenCell blank{};
        if (!row.empty()) {
            blank = row.back();
            std::memset(blank.chars, 0, sizeof blank.chars);
            blank.width = 1;
        }
        for (int i = 0; i < cols; ++i) cells[i] = i < static_cast<int>(row.size()) ? row[static_cast<std::size_t>(i)] : blank;
        return 1;
    }

    Row screen_row(int r) const {
        int rows, cols;
        vterm_get_size(vt, &rows, &cols);
        Row row(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) vterm_screen_get_cell(screen, VTermPos{r, c}, &row[static_cast<std::size_t>(c)]);
        return row;
    }

    void init(std::uint16_t cols, std::uint16_t rows) {
        vt = vterm_new(std::max<int>(rows, 1), std::max<int>(cols, 1));
        vterm_set_utf8(vt, 1);
        // Replies to terminal queries belong to the front-end's emulator; this model only listens.
        vterm_output_set_callback(vt, [](const char*, std::size_t, void*) {}, nullptr);
        screen = vterm_obtain_screen(vt);
        callbacks.settermprop = &Impl::on_prop;
        callbacks.sb_pushline = &Impl::on_push;
        callbacks.sb_popline = &Impl::on_pop;
        vterm_screen_set_callbacks(screen, &callbacks, this);
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
    }
};

VtermScreen::VtermScreen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_lines)
    : impl_(std::make_unique<Impl>()) {
    impl_->history_cap = scrollback_lines;
    impl_->init(cols, rows);
}

VtermScreen::~VtermScreen() { vterm_free(impl_->vt); }

void VtermScreen::feed(const std::uint8_t* data, std::size_t size) {
    vterm_input_write(impl_->vt, reinterpret_cast<const char*>(data), size);
}

void VtermScreen::resize(std::uint16_t cols, std::uint16_t rows) {
    vterm_set_size(impl_->vt, std::max<int>(rows, 1), std::max<int>(cols, 1));
}

void VtermScreen::reset() {
    int rows, cols;
    vterm_get_size(impl_->vt, &rows, &cols);
    vterm_free(impl_->vt);
    impl_->history.clear();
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

std::vector<std::uint8_t> VtermScreen::snapshot(bool include_history) const {
    const int rows = this->rows();
    std::string out = "\x1b[0m";
    VTermScreenCell pen{};
    pen.fg.type = VTERM_COLOR_DEFAULT_FG;
    pen.bg.type = VTERM_COLOR_DEFAULT_BG;
    if (include_history && !impl_->history.empty()) {
        // History lines first; then enough line feeds that exactly these lines scroll off the top.
        for (const auto& line : impl_->history) {
            encode_row(line, pen, out);
            out += "\r\n";
        }
        out += "\x1b[0m";
        pen = VTermScreenCell{};
        pen.fg.type = VTERM_COLOR_DEFAULT_FG;
        pen.bg.type = VTERM_COLOR_DEFAULT_BG;
        out.append(static_cast<std::size_t>(rows - 1), '\n');
        out += "\x1b[H\x1b[2J";
    }
    if (impl_->alt) out += "\x1b[?1049h";
    for (int r = 0; r < rows; ++r) {
        Row row = impl_->screen_row(r);
        std::string cells;
        encode_row(row, pen, cells);
        if (cells.empty()) continue;
        out += fmt::format("\x1b[{};1H", r + 1);
        out += cells;
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &cursor);
    out += fmt::format("\x1b[0m\x1b[{};{}H", cursor.row + 1, cursor.col + 1);
    if (!impl_->cursor_visible) out += "\x1b[?25l";
    return {out.begin(), out.end()};
}

std::string VtermScreen::row_text(int row) const { return row_as_text(impl_->screen_row(row)); }

std::size_t VtermScreen::history_size() const { return impl_->history.size(); }

std::string VtermScreen::history_text(std::size_t i) const { return row_as_text(impl_->history.at(i)); }

std::string VtermScreen::text() const {
    const int rows = this->rows();
    std::vector<Row> all;
    for (int r = 0; r < rows; ++r) all.push_back(impl_->screen_row(r));
    // libvterm does not say which rows wrapped; a row whose last cell is written is taken as wrapped.
    auto wrapped = [&](int r) {
        const auto& row = all[static_cast<std::size_t>(r)];
        return r + 1 < rows && !row.empty() && row.back().chars[0] != 0 && row.back().chars[0] != ' ';
    };
    std::string out;
    for (int r = 0; r < rows; ++r) {
        std::string t = row_as_text(all[static_cast<std::size_t>(r)]);
        out += t;
        if (!wrapped(r)) {
            out += '\n';
        } else if (row_as_text(all[static_cast<std::size_t>(r + 1)]).empty()) {
            out += '\n';
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string screen_text(std::uint16_t cols, std::uint16_t rows, const std::vector<std::uint8_t>& data) {
    VtermScreen screen(std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1), 0);
    screen.feed(data.data(), data.size());
    return screen.text();
}

}  // namespace tarnlex::pty_backend
