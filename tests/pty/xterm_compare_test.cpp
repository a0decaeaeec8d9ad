// The screen model against the page's own emulator (xterm.js, run headless under node): on
// generated streams and on the minimal stream of each point where the two once differed, the
// live screens must agree, and so must the model's snapshot replayed into a fresh xterm.js.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/utf8_encode.h"
#include "pty/char_width.h"
#include "pty/terminal_screen.h"
#include "screen_streams.h"
#include "support/paths.h"

namespace tarnlex::pty {
namespace {

using test::feed;
using test::printable;

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// A cell as xterm_compare.mjs reads xterm.js's: its characters, width, attributes, colours and link.
nlohmann::json cell_json(const TerminalScreen::CellView& v) {
    std::string chars;
    const bool tail = !v.chars.empty() && v.chars[0] == 0xFFFFFFFF;
    if (!tail)
        for (char32_t ch : v.chars) core::append_utf8(ch, chars);
    // xterm.js shows a hyperlink's text underlined.
    const bool underline = v.underline || !v.link.empty();
    const int attrs = (v.bold ? 1 : 0) | (v.dim ? 2 : 0) | (v.italic ? 4 : 0) | (underline ? 8 : 0) |
                      (v.blink ? 16 : 0) | (v.reverse ? 32 : 0) | (v.conceal ? 64 : 0) | (v.strike ? 128 : 0);
    return nlohmann::json::array({chars, tail ? 0 : v.width, attrs, v.fg, v.bg, v.link});
}

// The screen as xterm_compare.mjs reads xterm.js's: its cells; per row whether text wrapped into
// it; the cursor with its pending wrap.
nlohmann::json screen_json(const TerminalScreen& s) {
    auto rows = nlohmann::json::array();
    auto wrapped = nlohmann::json::array();
    for (int r = 0; r < s.rows(); ++r) {
        auto row = nlohmann::json::array();
        for (int c = 0; c < s.cols(); ++c) row.push_back(cell_json(s.cell(r, c)));
        rows.push_back(std::move(row));
        wrapped.push_back(s.row_wrapped(r));
    }
    const auto [cr, cc] = s.cursor();
    return {{"cursor", nlohmann::json::array({cr, cc, s.pending_wrap()})},
            {"alt", s.alt_screen()},
            {"wrapped", std::move(wrapped)},
            {"rows", std::move(rows)}};
}

nlohmann::json xterm_case(const std::string& name, int cols, int rows, const std::string& stream, std::uint32_t split_seed) {
    TerminalScreen model(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), 1000);
    // Fed in random pieces, so characters and sequences are split across reads.
    std::mt19937 split(split_seed);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t len = std::min<std::size_t>(stream.size() - at, std::uniform_int_distribution<std::size_t>(1, 17)(split));
        feed(model, stream.substr(at, len));
        at += len;
    }
    const auto snap = model.snapshot(true);
    auto history = nlohmann::json::array();
    for (std::size_t i = 0; i < model.history_size(); ++i) {
        auto line = nlohmann::json::array();
        for (const auto& v : model.history_cells(i)) line.push_back(cell_json(v));
        history.push_back(std::move(line));
    }
    return {{"name", name},
            {"history", std::move(history)},
            {"cols", cols},
            {"rows", rows},
            {"stream", hex(stream)},
            {"snapshot", hex(std::string(snap.begin(), snap.end()))},
            {"model", screen_json(model)}};
}

// The minimal stream of each point where the model once differed from xterm and xterm.js. Where
// xterm.js departs from xterm the model follows xterm.js, since a snapshot must replay to what the
// page showed:
// - EL (and ED from the cursor) while a wrap is pending erases nothing and keeps the wrap pending;
//   xterm erases the last column and drops the wrap. ECH drops the wrap and erases the last column.
// - A combining mark after a control or escape sequence stays alone in the next cell (which it
//   takes without width); xterm joins it to the character before the cursor.
// - The second ?1049h in a row saves the cursor of the alternate screen, which has its own saved
//   cursor and scroll region; xterm ignores it.
// - DECRC after lines scrolled into the history moves up with the text saved under the cursor.
// - A wide character that no longer fits the row without autowrap is dropped; with autowrap the
//   cell it leaves at the row's end is erased.
struct Point {
    const char* name;
    int cols, rows;
    std::string stream;
    std::string text;       // TerminalScreen::text() afterwards
    int row, col;           // the cursor
    bool pending = false;   // a wrap pending there
};

const std::vector<Point>& points() {
    static const std::vector<Point> table = {
        {"a full row then CR LF is two lines", 10, 4, "xxxxxxxxxx\r\ny", "xxxxxxxxxx\ny", 1, 1},
        {"a wide character wraps early and joins its line", 10, 4, "xxxxxxxxx\xe4\xb8\x80z", "xxxxxxxxx\xe4\xb8\x80z", 1, 3},
        {"a border in the last column is not a wrap", 10, 4, "\x1b[1;10H|\x1b[2;10H|\x1b[3;1Hz", "         |\n         |\nz", 2, 1},
        {"CUD stops at the bottom margin", 10, 12, "\x1b[5;10r\x1b[7;1H\x1b[20BX", "\n\n\n\n\n\n\n\n\nX", 9, 1},
        {"CUU stops at the top margin", 10, 12, "\x1b[5;10r\x1b[7;1H\x1b[20AX", "\n\n\n\nX", 4, 1},
        {"CNL and CPL stop at the margins", 10, 12, "\x1b[5;10r\x1b[7;3H\x1b[20EA\x1b[20FB", "\n\n\n\nB\n\n\n\n\nA", 4, 1},
        {"IL moves to column 1", 10, 4, "abc\x1b[1;3H\x1b[L", "\nabc", 0, 0},
        {"DL moves to column 1", 10, 4, "abc\r\ndef\x1b[1;3H\x1b[M", "def", 0, 0},
        {"a second ?1049h keeps the primary's saved cursor", 10, 6, "\x1b[3;4H\x1b[?1049h\x1b[5;6H\x1b[?1049h\x1b[?1049l", "", 2, 3},
        {"?7l with a wrap pending writes into the last column", 10, 4, "xxxxxxxxxx\x1b[?7lab", "xxxxxxxxxb", 0, 9, true},
        {"EL with a wrap pending keeps both", 10, 4, "xxxxxxxxxx\x1b[Kab", "xxxxxxxxxxab", 1, 2},
        {"ECH with a wrap pending ends it", 10, 4, "xxxxxxxxxx\x1b[Xa", "xxxxxxxxxa", 0, 9, true},
        {"a wrap pending at the end", 10, 4, "xxxxxxxxxx", "xxxxxxxxxx", 0, 9, true},
        {"dim text", 10, 4, "\x1b[2mdim\x1b[22m bright", "dim bright", 0, 10 - 1, true},
        {"an emoji takes two cells", 10, 4, "abcd\r\xe2\x9c\x85x", "\xe2\x9c\x85xd", 0, 3},
        {"a plane-1 pictograph takes two cells", 10, 4, "abcde\r\xf0\x9f\x9a\x80x", "\xf0\x9f\x9a\x80xde", 0, 3},
        {"a BOM is dropped", 10, 4, "a\xef\xbb\xbf" "b", "ab", 0, 2},
        {"?47h shows the alternate screen", 20, 4, "primary\x1b[?47halt", "       alt", 0, 10},
        {"?47l returns to the primary screen", 20, 4, "primary\x1b[?47halt\x1b[?47l", "primary", 0, 10},
        {"a C1 CSI in UTF-8 acts", 20, 4, "0123456789\r\xc2\x9b" "5Cx", "01234x6789", 0, 6},
        {"a C1 NEL in UTF-8 acts", 20, 4, "ab\xc2\x85" "c", "ab\nc", 1, 1},
        {"a hyperlink is kept on its text", 20, 4, "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ plain", "link plain", 0, 10},
        {"a hyperlink with an id ended by BEL", 20, 4, "\x1b]8;id=7;http://y/a;b\x07" "ab\x1b[0mcd\x1b]8;;\x07" "e", "abcde", 0, 5},
        {"SU leaves no scroll-back", 10, 4, "a\r\nb\r\nc\x1b[2S", "c", 2, 1},
        {"broken UTF-8 is dropped", 10, 4, "a\xff" "b\xe4\xb8" "c\xed\xa0\x80" "d\xc0\xaf" "e", "abcde", 0, 5},
        {"DECALN homes the cursor", 10, 3, "\x1b[2;5H\x1b#8", "EEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE", 0, 0},
        {"DECIC inserts columns", 10, 4, "abcdef\r\x1b[2C\x1b[2'}", "ab  cdef", 0, 2},
        {"DECDC deletes columns", 10, 4, "abcdef\r\ngh\x1b[1;2H\x1b[2'~", "adef\ng", 0, 1},
        {"input modes", 10, 4, "\x1b[?2004h\x1b[?1h\x1b=\x1b[?1000h\x1b[?1006h\x1b[?1004h\x1b[?45h", "", 0, 0},
        {"mouse drag and motion modes", 10, 4, "\x1b[?1002h\x1b[?1003h\x1b[?1016h", "", 0, 0},
        {"mouse off again", 10, 4, "\x1b[?1003h\x1b[?1006h\x1b[?1000l\x1b[?1006l\x1b[?66h", "", 0, 0},
        {"the primary's saved cursor", 10, 6, "\x1b[3;5H\x1b[1;31m\x1b" "7\x1b[0m\x1b[H", "", 0, 0},
        {"the saved cursor under the alternate screen", 10, 6, "\x1b[2;3H\x1b" "7\x1b[4;5H\x1b[?1049h\x1b[3;3H\x1b" "7\x1b[H", "", 0, 0},
        {"the alternate screen's saved cursor while it is hidden", 10, 6, "\x1b[?1049h\x1b[3;3H\x1b" "7\x1b[?1049l", "", 0, 0},
        {"tab stops set and cleared", 10, 4, "\x1b[3g\x1b[1;4H\x1bH\x1b[H\tT", "   T", 0, 4},
        {"the alternate screen's own tab stops", 20, 4, "\x1b[?1049h\x1b[3g\x1b[1;3H\x1bH\x1b[?1049l\x1b[1;6H\xc2\x88\x1b[H", "", 0, 0},
        {"DEC line drawing in G0", 10, 4, "\x1b(0lqk", "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90", 0, 3},
        {"DEC line drawing in G1, shifted out", 10, 4, "\x1b)0\x0eqx", "\xe2\x94\x80\xe2\x94\x82", 0, 2},
        {"the saved character set comes back with the cursor", 10, 4, "\x1b(0\x1b" "7\x1b(Bq\x1b" "8q", "\xe2\x94\x80", 0, 1},
        {"the British set and G2", 10, 4, "\x1b*A\x1bn#", "\xc2\xa3", 0, 1},
        {"the German set", 10, 4, "\x1b(K[\\]{|}~@", "\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF\u00A7", 0, 8},
        {"the Swiss set in G1, shifted out", 20, 4, "\x1b)=\x0e#@[\\]^_`{|}~", "\u00F9\u00E0\u00E9\u00E7\u00EA\u00EE\u00E8\u00F4\u00E4\u00F6\u00FC\u00FB", 0, 12},
        {"the Swedish set by its second name, letters kept", 10, 4, "\x1b(7a@Z", "a\u00C9Z", 0, 3},
        {"a wrapped row's blank end is left out of the text", 80, 4, std::string(81, 'x') + "\x1b[H\x1b[2K", "x", 0, 0},
    };
    return table;
}

TEST(TerminalScreenPoints, EachMinimalStream) {
    for (const auto& p : points()) {
        SCOPED_TRACE(p.name);
        TerminalScreen model(static_cast<std::uint16_t>(p.cols), static_cast<std::uint16_t>(p.rows), 100);
        feed(model, p.stream);
        EXPECT_EQ(model.text(), p.text);
        EXPECT_EQ(model.cursor(), std::make_pair(p.row, p.col));
        EXPECT_EQ(model.pending_wrap(), p.pending);
        // What a reload replays shows the same, and goes on the same way.
        const auto snap = model.snapshot(true);
        TerminalScreen rebuilt(static_cast<std::uint16_t>(p.cols), static_cast<std::uint16_t>(p.rows), 100);
        rebuilt.feed(snap.data(), snap.size());
        EXPECT_EQ(rebuilt.text(), p.text) << printable(std::string(snap.begin(), snap.end()));
        EXPECT_EQ(rebuilt.cursor(), model.cursor());
        EXPECT_EQ(rebuilt.pending_wrap(), model.pending_wrap());
        // pty_screen_text reads the screen that way, without the history.
        EXPECT_EQ(screen_text(static_cast<std::uint16_t>(p.cols), static_cast<std::uint16_t>(p.rows), model.snapshot(false)), p.text);
        feed(model, "+\r\n");
        feed(rebuilt, "+\r\n");
        EXPECT_EQ(rebuilt.text(), model.text());
    }
    {
        // Hyperlinks come back with their cells, SGR 0 keeping them.
        TerminalScreen linked(20, 2, 0);
        feed(linked, "\x1b]8;id=7;http://y/a;b\x07" "ab\x1b[0mcd\x1b]8;;\x07" "e");
        const auto again = linked.snapshot(true);
        TerminalScreen back(20, 2, 0);
        back.feed(again.data(), again.size());
        for (int c = 0; c < 5; ++c) {
            const std::string uri = c < 4 ? "http://y/a;b" : "";
            EXPECT_EQ(linked.cell(0, c).link, uri) << c;
            EXPECT_EQ(back.cell(0, c).link, uri) << c;
        }
        TerminalScreen scrolled(10, 4, 100);
        feed(scrolled, "a\r\nb\r\nc\x1b[2S");
        EXPECT_EQ(scrolled.history_size(), 0u);
    }
    TerminalScreen model(10, 2, 0);
    feed(model, "\x1b[2mdim\x1b[22mx");
    EXPECT_TRUE(model.cell(0, 2).dim);
    EXPECT_FALSE(model.cell(0, 3).dim);
    const auto snap = model.snapshot(true);
    TerminalScreen rebuilt(10, 2, 0);
    rebuilt.feed(snap.data(), snap.size());
    EXPECT_TRUE(rebuilt.cell(0, 0).dim);
    EXPECT_FALSE(rebuilt.cell(0, 3).dim);
}

TEST(TerminalScreenPoints, GeneratedStreamsMatchXtermJs) {
    auto cases = nlohmann::json::array();
    for (const auto& p : points()) cases.push_back(xterm_case(p.name, p.cols, p.rows, p.stream, 1));
    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
        const int cols = 10 + static_cast<int>(seed % 31);
        const int rows = 3 + static_cast<int>(seed % 8);
        test::XtermStreams gen(seed, cols, rows);
        cases.push_back(xterm_case(fmt::format("seed {}", seed), cols, rows, gen.sequence(30), seed));
    }
    auto node = core::hidden_command(TARNLEX_NODE);
    node.args = {(::tarnlex::testing::source_dir() / "tests/pty/xterm_compare.mjs").string(), (::tarnlex::testing::source_dir() / "frontend").string()};
    node.stdin_data = core::dump_json(cases);
    const auto run = core::run_hidden(node, std::chrono::seconds(120));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->success()) << run->stdout_data << run->stderr_data;
}

// Every code point takes as many cells in the model as in the page's emulator (emoji two, U+FEFF
// none), so what the page lays out live and what a reload replays agree.
TEST(CharacterWidths, EveryCodePointMatchesXtermJs) {
    std::string widths;
    for (char32_t cp = 0xa0; cp <= 0x10ffff; ++cp)
        widths += cp >= 0xd800 && cp <= 0xdfff ? '-' : static_cast<char>('0' + char_width(cp));
    auto node = core::hidden_command(TARNLEX_NODE);
    node.args = {(::tarnlex::testing::source_dir() / "tests/pty/xterm_widths.mjs").string(), (::tarnlex::testing::source_dir() / "frontend").string()};
    node.stdin_data = std::move(widths);
    const auto run = core::run_hidden(node, std::chrono::seconds(120));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->success()) << run->stdout_data << run->stderr_data;
}

}  // namespace
}  // namespace tarnlex::pty
