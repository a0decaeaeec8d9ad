/*
 * Passes the public calls on to Impl, whose parser takes the bytes fed in and whose grid, history
 * and answers the readers then draw on. What is worked out here is small: where rows join into one
 * line of text, and how wide a cell is.
 */
#include "pty/terminal_screen.h"

#include "pty/screen_emulator.h"

namespace tarnlex::pty {

TerminalScreen::TerminalScreen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_lines)
    : impl_(std::make_unique<Impl>()) {
    impl_->history_cap = scrollback_lines;
    impl_->init(cols, rows);
}

TerminalScreen::~TerminalScreen() = default;

void TerminalScreen::feed(const std::uint8_t* data, std::size_t size) { impl_->parser.feed(data, size); }

// The exchange leaves `answers` empty, so a second call yields just what was requested since the
// first.
std::string TerminalScreen::take_answers() { return std::exchange(impl_->answers, {}); }

void TerminalScreen::resize(std::uint16_t cols, std::uint16_t rows) { impl_->resize(cols, rows); }

void TerminalScreen::reset() {
    // The size is copied before init, which gets it back as arguments; the history is emptied as a
    // separate step.
    const int c = impl_->cols(), r = impl_->rows();
    impl_->history.clear();
    impl_->init(c, r);
}

std::uint16_t TerminalScreen::cols() const { return static_cast<std::uint16_t>(impl_->cols()); }
std::uint16_t TerminalScreen::rows() const { return static_cast<std::uint16_t>(impl_->rows()); }
bool TerminalScreen::alt_screen() const { return impl_->active == 1; }
bool TerminalScreen::reverse_video() const { return impl_->reverse_screen; }
bool TerminalScreen::cursor_visible() const { return impl_->cursor_visible; }
std::pair<int, int> TerminalScreen::cursor() const { return {impl_->cur.row, impl_->cur.col}; }

bool TerminalScreen::pending_wrap() const { return impl_->cur.pending_wrap; }

bool TerminalScreen::row_wrapped(int row) const { return impl_->grid().row_wrapped(row); }

std::string TerminalScreen::row_text(int row) const { return impl_->row_as_text(impl_->grid().row(row), impl_->cols()); }

std::size_t TerminalScreen::history_size() const { return impl_->history.size(); }

std::string TerminalScreen::history_text(std::size_t i) const {
    const auto cells = impl_->history.at(i).cells();
    return impl_->row_as_text(cells.data(), static_cast<int>(cells.size()));
}

std::string TerminalScreen::text() const {
    const screen::Grid& g = impl_->grid();
    std::string out;
    for (int r = 0; r < g.rows; ++r) {
        // The wrap flag sits on the lower row: when row 1 is flagged, row 0 gets no newline and
        // row_as_text is handed row 1 as its continuation. The last row has no successor to ask.
        const bool joined = r + 1 < g.rows && g.row_wrapped(r + 1);
        out += impl_->row_as_text(g.row(r), g.cols, joined ? g.row(r + 1) : nullptr);
        if (!joined) out += '\n';
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TerminalScreen::CellView TerminalScreen::cell(int row, int col) const {
    const screen::Cell* r = impl_->grid().row(row);
    CellView v = impl_->view(r[col], impl_->reverse_screen);
    // A wide character is recognised by the kWideTail cell to its right: one at column 3 has its
    // tail at column 4, so cell 3 gets width 2. The bound on col + 1 keeps the last column from
    // reading past the row.
    if (r[col].ch != screen::kWideTail && col + 1 < impl_->cols() && r[col + 1].ch == screen::kWideTail) v.width = 2;
    else if (impl_->lone_mark(r[col])) v.width = 0;
    return v;
}

std::vector<TerminalScreen::CellView> TerminalScreen::history_cells(std::size_t i) const {
    const auto cells = impl_->history.at(i).cells();
    std::vector<CellView> out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // History cells are viewed without the screen's reverse video, unlike the live cells in
        // cell().
        CellView v = impl_->view(cells[c], false);
        if (cells[c].ch != screen::kWideTail && c + 1 < cells.size() && cells[c + 1].ch == screen::kWideTail) v.width = 2;
        out.push_back(std::move(v));
    }
    return out;
}

std::string screen_text(std::uint16_t cols, std::uint16_t rows, const std::vector<std::uint8_t>& data) {
    TerminalScreen screen(std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1), 0);
    screen.feed(data.data(), data.size());
    return screen.text();
}

}  // namespace tarnlex::pty
