#include "pty/terminal_screen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/child_process.h"
#include "core/files.h"
#include "support/temp_dir.h"

#include "pty/char_width.h"
#include "screen_streams.h"
#include "support/paths.h"

extern "C" {
#include <vterm.h>
}

namespace tarnlex::pty {
namespace {

using CellView = TerminalScreen::CellView;
using test::Generator;
using test::feed;
using test::printable;
using test::utf8;
constexpr char32_t kTail = 0xFFFFFFFF;

std::uint32_t color_of(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
    if (VTERM_COLOR_IS_INDEXED(&c)) return 0x01000000u | c.indexed.idx;
    return 0x02000000u | (static_cast<std::uint32_t>(c.rgb.red) << 16) | (static_cast<std::uint32_t>(c.rgb.green) << 8) |
           c.rgb.blue;
}

CellView view_of(const VTermScreenCell& c) {
    CellView v;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) v.chars += static_cast<char32_t>(c.chars[i]);
    v.bold = c.attrs.bold;
    v.italic = c.attrs.italic;
    v.underline = static_cast<int>(c.attrs.underline);
    v.blink = c.attrs.blink;
    v.reverse = c.attrs.reverse;
    v.strike = c.attrs.strike;
    v.fg = color_of(c.fg, true);
    v.bg = color_of(c.bg, false);
    return v;
}

bool wide_start(const CellView& v) { return !v.chars.empty() && v.chars[0] < 0x110000 && char_width(v.chars[0]) == 2; }

// libvterm leaves the other half of a wide character in place when one half is overwritten;
// the model erases both, as xterm does. Such a lone half must be an erased cell in the model (its
// colours are libvterm's guess and not compared), and each wide character gets width 2.
constexpr char32_t kLoneHalf = 0xFFFFFFFE;
void normalize(std::vector<CellView>& row) {
    auto erased = [](const CellView&) {
        CellView b;
        b.chars = std::u32string(1, kLoneHalf);
        return b;
    };
    for (std::size_t c = 0; c < row.size(); ++c) {
        const bool tail = !row[c].chars.empty() && row[c].chars[0] == kTail;
        if (tail && (c == 0 || !wide_start(row[c - 1]))) row[c] = erased(row[c]);
        else if (wide_start(row[c]) && (c + 1 == row.size() || row[c + 1].chars.empty() || row[c + 1].chars[0] != kTail))
            row[c] = erased(row[c]);
    }
    for (std::size_t c = 0; c < row.size(); ++c) row[c].width = wide_start(row[c]) ? 2 : 1;
}

// libvterm's own screen layer, the reference the model is held to.
class Reference {
public:
    Reference(int cols, int rows) : vt_(vterm_new(rows, cols)), cols_(cols), rows_(rows) {
        vterm_set_utf8(vt_, 1);
        vterm_output_set_callback(vt_, [](const char*, std::size_t, void*) {}, nullptr);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        callbacks_.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
            auto* self = static_cast<Reference*>(user);
            if (self->dropping_) return 1;
            std::vector<CellView> line;
            for (int c = 0; c < cols; ++c) line.push_back(view_of(cells[c]));
            normalize(line);
            while (!line.empty() && line.back() == CellView{}) line.pop_back();
            self->history.push_back(std::move(line));
            return 1;
        };
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
        // Saves the reset cursor and pen: restoring a cursor never saved gives this libvterm a
        // black-on-black pen, where the model takes the reset one.
        feed("\x1b" "7");
    }
    ~Reference() { vterm_free(vt_); }
    void feed(const std::string& s) { vterm_input_write(vt_, s.data(), s.size()); }
    // One token of a generated stream, where libvterm differs from both xterm and xterm.js taken
    // as they do: a scroll region of fewer than two rows is refused, CUU, CUD, CNL and CPL stop at
    // the margin of the region they start in, IL and DL move to the first column, and the lines
    // DL and SU take off the top are gone rather than in the scroll-back.
    void feed_token(const std::string& t) {
        const Csi c = parse_csi(t);
        if (!c.valid) return feed(t);
        const int row = cursor().first;
        switch (c.final) {
            case 'r': {
                // A bottom of 0 is the last row.
                const int top = c.param(0, 1), bottom = std::min(c.param(1, rows_), rows_);
                if (bottom <= top) return;
                top_ = top - 1;
                bottom_ = bottom - 1;
                return feed(fmt::format("\x1b[{};{}r", top, bottom));
            }
            case 'A':
            case 'F': {
                const int n = row >= top_ ? std::min(row - top_, c.param(0, 1)) : c.param(0, 1);
                return feed(n > 0 ? fmt::format("\x1b[{}{}", n, c.final) : c.final == 'A' ? position(row) : "\r");
            }
            case 'B':
            case 'E': {
                const int n = row <= bottom_ ? std::min(bottom_ - row, c.param(0, 1)) : c.param(0, 1);
                return feed(n > 0 ? fmt::format("\x1b[{}{}", n, c.final) : c.final == 'B' ? position(row) : "\r");
            }
            case 'L':
            case 'M':
                dropping_ = true;
                feed(t);
                dropping_ = false;
                if (row >= top_ && row <= bottom_) feed("\r");
                return;
            case 'S':
                dropping_ = true;
                feed(t);
                dropping_ = false;
                return;
            default: return feed(t);
        }
    }
    std::vector<CellView> row(int r) const {
        std::vector<CellView> out;
        for (int c = 0; c < cols_; ++c) {
            VTermScreenCell cell;
            vterm_screen_get_cell(screen_, {r, c}, &cell);
            out.push_back(view_of(cell));
        }
        normalize(out);
        return out;
    }
    std::pair<int, int> cursor() const {
        VTermPos p;
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
        return {p.row, p.col};
    }
    std::vector<std::vector<CellView>> history;

private:
    // A control sequence without intermediates, as the generated tokens write them.
    struct Csi {
        bool valid = false;
        char marker = 0, final = 0;
        std::vector<int> params;  // -1 when left empty
        int param(std::size_t i, int fallback) const { return i < params.size() && params[i] > 0 ? params[i] : fallback; }
    };
    static Csi parse_csi(const std::string& t) {
        Csi c;
        if (t.size() < 3 || t[0] != '\x1b' || t[1] != '[') return c;
        std::size_t i = 2;
        if (t[i] == '?') c.marker = t[i++];
        std::string num;
        for (; i + 1 < t.size(); ++i) {
            if (t[i] == ';') {
                c.params.push_back(num.empty() ? -1 : std::stoi(num));
                num.clear();
            } else if (t[i] >= '0' && t[i] <= '9') {
                num += t[i];
            } else {
                return c;
            }
        }
        c.params.push_back(num.empty() ? -1 : std::stoi(num));
        c.final = t.back();
        c.valid = c.final >= 0x40 && c.final <= 0x7e;
        return c;
    }
    // The cursor put back where it is, ending a pending wrap as a move does.
    std::string position(int row) const { return fmt::format("\x1b[{};{}H", row + 1, cursor().second + 1); }

    VTerm* vt_;
    VTermScreen* screen_;
    VTermScreenCallbacks callbacks_{};
    int cols_, rows_;
    int top_ = 0, bottom_ = rows_ - 1;  // the scroll region as xterm and xterm.js keep it
    bool dropping_ = false;             // lines leaving the screen now do not go to the history
};

std::string show(const CellView& v) {
    std::string chars;
    for (char32_t c : v.chars) chars += fmt::format("{:x} ", static_cast<std::uint32_t>(c));
    return fmt::format("[{}] w{} b{} i{} u{} k{} r{} s{} fg{:x} bg{:x}", chars, v.width, v.bold, v.italic, v.underline,
                       v.blink, v.reverse, v.strike, v.fg, v.bg);
}

// Cells compared where both models keep the same things: this libvterm has no concealed or dim
// attribute, and it gives an erased cell the whole pen, where only its background shows.
bool same_cell(CellView a, const CellView& b) {
    if (!b.chars.empty() && b.chars[0] == kLoneHalf) return a.chars.empty();
    if (b.chars.empty()) return a.chars.empty() && a.bg == b.bg;
    a.conceal = a.dim = false;
    return a == b;
}

// The first difference between the model and the reference, or "".
std::string difference(const TerminalScreen& model, const Reference& ref, int cols, int rows) {
    if (model.cursor() != ref.cursor())
        return fmt::format("cursor {},{} vs {},{}", model.cursor().first, model.cursor().second, ref.cursor().first,
                           ref.cursor().second);
    for (int r = 0; r < rows; ++r) {
        const auto want = ref.row(r);
        for (int c = 0; c < cols; ++c) {
            if (c > 0 && want[static_cast<std::size_t>(c - 1)].width == 2) continue;  // the right half
            const CellView a = model.cell(r, c);
            if (!same_cell(a, want[static_cast<std::size_t>(c)]))
                return fmt::format("cell {},{}: {} vs {}", r, c, show(a), show(want[static_cast<std::size_t>(c)]));
        }
    }
    if (model.history_size() != ref.history.size())
        return fmt::format("history {} lines vs {}", model.history_size(), ref.history.size());
    for (std::size_t i = 0; i < ref.history.size(); ++i) {
        auto line = model.history_cells(i);
        while (!line.empty() && line.back() == CellView{}) line.pop_back();
        const auto& want = ref.history[i];
        for (std::size_t c = 0; c < std::max(line.size(), want.size()); ++c) {
            if (c > 0 && c - 1 < want.size() && want[c - 1].width == 2) continue;
            const CellView a = c < line.size() ? line[c] : CellView{};
            const CellView b = c < want.size() ? want[c] : CellView{};
            if (!same_cell(a, b)) return fmt::format("history {} cell {}: {} vs {}", i, c, show(a), show(b));
        }
    }
    return "";
}

// Where the two first part: fed a token at a time, the first token after which they differ.
std::string first_divergence(const std::vector<std::string>& tokens, int cols, int rows) {
    TerminalScreen model(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), 1000);
    Reference ref(cols, rows);
    std::string before;
    for (const auto& t : tokens) {
        feed(model, t);
        ref.feed_token(t);
        if (auto d = difference(model, ref, cols, rows); !d.empty())
            return fmt::format("after {}: {}\n  ...{}", printable(t), d, printable(before.substr(before.size() > 150 ? before.size() - 150 : 0)));
        before += t;
    }
    return "none token by token";
}

TEST(TerminalScreen, MatchesLibvtermOnRandomSequences) {
    int failures = 0;
    for (std::uint32_t seed = 1; seed <= 3000 && failures < 3; ++seed) {
        const int cols = 10 + static_cast<int>(seed % 23);
        const int rows = 3 + static_cast<int>(seed % 7);
        Generator gen(seed, cols, rows);
        const auto tokens = gen.tokens(40);
        std::string input;
        for (const auto& t : tokens) input += t;
        TerminalScreen model(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), 1000);
        Reference ref(cols, rows);
        // Fed in random pieces, so characters and sequences are split across reads.
        std::mt19937 split(seed);
        for (std::size_t at = 0; at < input.size();) {
            std::size_t len = std::min<std::size_t>(input.size() - at, std::uniform_int_distribution<std::size_t>(1, 17)(split));
            model.feed(reinterpret_cast<const std::uint8_t*>(input.data() + at), len);
            at += len;
        }
        for (const auto& t : tokens) ref.feed_token(t);
        if (auto d = difference(model, ref, cols, rows); !d.empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << " (" << cols << "x" << rows << "): " << d << "\n"
                          << first_divergence(tokens, cols, rows) << "\n"
                          << printable(input);
        }
    }
}

TEST(TerminalScreen, TextSplitAtEveryByteReadsAsWhole) {
    // é, a wide character, an emoji, a combining mark, a wide character with a mark, broken and
    // overlong sequences, a surrogate and a C1 control, each followed by text. Broken UTF-8 is
    // dropped, as the page's emulator drops it (libvterm writes U+FFFD instead).
    const std::string text =
        "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z\xcc\x81.\xe4\xb8\xad\xcc\x81|\xe4\xb8x\xc3\xe0\x80\xafy\xed\xa0\x80w"
        "\xc2\x9b" "2C\xc2\xb0";
    TerminalScreen whole(20, 2, 0);
    feed(whole, text);
    EXPECT_EQ(whole.text(), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z\xcc\x81.\xe4\xb8\xad\xcc\x81|xyw  \xc2\xb0");
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        TerminalScreen model(20, 2, 0);
        model.feed(reinterpret_cast<const std::uint8_t*>(text.data()), cut);
        model.feed(reinterpret_cast<const std::uint8_t*>(text.data() + cut), text.size() - cut);
        EXPECT_EQ(model.text(), whole.text()) << "cut at " << cut;
        EXPECT_EQ(model.cursor(), whole.cursor()) << "cut at " << cut;
    }
}

TEST(TerminalScreen, ReverseVideoAndProtectedCells) {
    TerminalScreen model(10, 3, 100);
    const std::string input = "ab\x1b[1\"qPROT\x1b[0\"qcd\x1b[?2K\x1b[?5h";
    model.feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    EXPECT_EQ(model.row_text(0), "  PROT");
    EXPECT_TRUE(model.reverse_video());
    EXPECT_TRUE(model.cell(0, 0).reverse);  // reverse video shows on every cell's colours
    Reference ref(10, 3);
    ref.feed(input);
    EXPECT_EQ(difference(model, ref, 10, 3), "");
    // The snapshot carries both: rebuilt, the screen is reversed and the protected cells survive
    // a selective erase.
    auto snap = model.snapshot(true);
    TerminalScreen rebuilt(10, 3, 100);
    rebuilt.feed(snap.data(), snap.size());
    EXPECT_TRUE(rebuilt.reverse_video());
    const std::string erase = "\x1b[?2J";
    rebuilt.feed(reinterpret_cast<const std::uint8_t*>(erase.data()), erase.size());
    EXPECT_EQ(rebuilt.row_text(0), "  PROT");
}

// Rows scrolled into the history keep exactly the cells they showed, also when the screen was
// resized meanwhile (plain rows and coloured ones take different ways there).
TEST(TerminalScreen, ScrolledRowsKeepTheirCellsAcrossResizes) {
    const struct {
        std::uint16_t cols, rows;
    } sizes[] = {{6, 4}, {20, 4}, {12, 6}, {12, 2}, {3, 2}};
    const std::string input = "plain one\r\nplain two is long\r\n\x1b[31mred\x1b[0m then plain\r\n\x1b[2Ktail\x1b[K";
    for (const auto& size : sizes) {
        SCOPED_TRACE(fmt::format("{}x{}", size.cols, size.rows));
        TerminalScreen model(12, 4, 100);
        model.feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        model.resize(size.cols, size.rows);
        // More text on the resized rows, then every row scrolled off.
        const std::string more = "\x1b[1;3Hxy\x1b[" + std::to_string(size.rows) + ";1H";
        model.feed(reinterpret_cast<const std::uint8_t*>(more.data()), more.size());
        std::vector<std::vector<CellView>> shown;
        for (int r = 0; r < size.rows; ++r) {
            std::vector<CellView> row;
            for (int c = 0; c < size.cols; ++c) row.push_back(model.cell(r, c));
            while (!row.empty() && row.back() == CellView{}) row.pop_back();
            shown.push_back(std::move(row));
        }
        const std::string scroll(size.rows, '\n');
        model.feed(reinterpret_cast<const std::uint8_t*>(scroll.data()), scroll.size());
        ASSERT_GE(model.history_size(), shown.size());
        const std::size_t first = model.history_size() - shown.size();
        for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(model.history_cells(first + i), shown[i]) << "row " << i;
    }
}

TEST(TerminalScreen, SnapshotInTheAlternateScreenKeepsThePrimary) {
    TerminalScreen model(20, 4, 100);
    std::string input;
    for (int i = 0; i < 6; ++i) input += fmt::format("shell line {}\r\n", i);
    input += "$ vim\x1b[?1049h\x1b[H\x1b[2Jediting\x1b[2;1H~";
    model.feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    auto snap = model.snapshot(true);
    TerminalScreen rebuilt(20, 4, 100);
    rebuilt.feed(snap.data(), snap.size());
    ASSERT_TRUE(rebuilt.alt_screen());
    EXPECT_EQ(rebuilt.text(), "editing\n~");
    EXPECT_EQ(rebuilt.cursor(), model.cursor());
    const std::string leave = "\x1b[?1049l";
    rebuilt.feed(reinterpret_cast<const std::uint8_t*>(leave.data()), leave.size());
    model.feed(reinterpret_cast<const std::uint8_t*>(leave.data()), leave.size());
    EXPECT_EQ(rebuilt.text(), model.text());
    EXPECT_EQ(rebuilt.cursor(), model.cursor());
    ASSERT_EQ(rebuilt.history_size(), model.history_size());
    for (std::size_t i = 0; i < model.history_size(); ++i) EXPECT_EQ(rebuilt.history_text(i), model.history_text(i));
}

// The first difference between two models, or "". A blank cell shows only its background, and
// a blank in colour comes back from a snapshot as a written space.
std::string model_difference(const TerminalScreen& a, const TerminalScreen& b) {
    auto cell = [](const TerminalScreen& s, int r, int c) {
        auto v = s.cell(r, c);
        if (v.chars == U" ") v.chars.clear();
        if (v.chars.empty()) {
            CellView blank;
            blank.reverse = v.reverse;
            blank.bg = v.bg;
            v = blank;
        }
        return v;
    };
    if (a.cols() != b.cols() || a.rows() != b.rows()) return "size";
    if (a.cursor() != b.cursor()) return fmt::format("cursor {},{} vs {},{}", a.cursor().first, a.cursor().second,
                                                     b.cursor().first, b.cursor().second);
    if (a.alt_screen() != b.alt_screen() || a.cursor_visible() != b.cursor_visible()) return "modes";
    for (int r = 0; r < a.rows(); ++r)
        for (int c = 0; c < a.cols(); ++c)
            if (!(cell(a, r, c) == cell(b, r, c)))
                return fmt::format("cell {},{}: {} vs {}", r, c, show(a.cell(r, c)), show(b.cell(r, c)));
    if (a.history_size() != b.history_size()) return fmt::format("history {} vs {}", a.history_size(), b.history_size());
    for (std::size_t i = 0; i < a.history_size(); ++i)
        if (a.history_text(i) != b.history_text(i)) return fmt::format("history line {}", i);
    return "";
}

std::string fixture(const std::string& name) {
    auto data = core::read_file(::tarnlex::testing::fixtures_dir() / "pty" / name);
    EXPECT_TRUE(data) << name;
    return data ? *data : std::string();
}

TEST(TerminalScreen, SnapshotsOfRandomScreensRebuildThem) {
    for (std::uint32_t seed = 1; seed <= 1000; ++seed) {
        const int cols = 10 + static_cast<int>(seed % 23);
        const int rows = 3 + static_cast<int>(seed % 7);
        Generator gen(seed, cols, rows);
        TerminalScreen model(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), 1000);
        feed(model, gen.sequence(40));
        auto snap = model.snapshot(true);
        TerminalScreen rebuilt(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), 1000);
        rebuilt.feed(snap.data(), snap.size());
        const auto d = model_difference(rebuilt, model);
        ASSERT_EQ(d, "") << "seed " << seed << "\n" << printable(std::string(snap.begin(), snap.end()));
    }
}

// Real programs' output: the model draws what libvterm draws, and a snapshot rebuilds it exactly.
TEST(TerminalScreen, RealProgramsOutputAndTheirSnapshots) {
    testing::TempDir dir;
    std::ofstream(dir / "notes.txt") << "notes";
    std::ofstream(dir / "run.sh") << "true";
    std::filesystem::permissions(dir / "run.sh", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir / "src");
    std::filesystem::create_directory_symlink(dir / "src", dir / "link");
    auto ls = core::hidden_command("ls");
    ls.args = {"--color=always", "-l", "-a", dir.path().string()};
    auto listed = core::run_hidden(ls, std::chrono::seconds(30));
    ASSERT_TRUE(listed && listed->success());
    std::string ls_out;
    for (char c : listed->stdout_data) ls_out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string progress = "building\r\n";
    for (int pct = 0; pct <= 100; pct += 5)
        progress += fmt::format("\r\x1b[32m[{:<20}]\x1b[0m {:3}% \x1b[K", std::string(static_cast<std::size_t>(pct / 5), '#'), pct);
    progress += "\r\ndone\r\n";
    struct Case {
        const char* name;
        std::string output;
        int cols, rows;
    };
    const std::vector<Case> cases = {{"ls --color", ls_out, 100, 8},
                                     {"progress bar", progress, 40, 5},
                                     {"vim editing, alternate screen", "$ vim notes.txt\r\n" + fixture("vim_session.bin"), 80, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalScreen model(static_cast<std::uint16_t>(c.cols), static_cast<std::uint16_t>(c.rows), 1000);
        Reference ref(c.cols, c.rows);
        feed(model, c.output);
        ref.feed(c.output);
        EXPECT_EQ(difference(model, ref, c.cols, c.rows), "");
        auto snap = model.snapshot(true);
        TerminalScreen rebuilt(static_cast<std::uint16_t>(c.cols), static_cast<std::uint16_t>(c.rows), 1000);
        rebuilt.feed(snap.data(), snap.size());
        EXPECT_EQ(model_difference(rebuilt, model), "");
    }
    // Quitting vim in the rebuilt screen brings back the shell's screen as it was.
    TerminalScreen model(80, 24, 1000);
    feed(model, "$ vim notes.txt\r\n" + fixture("vim_session.bin"));
    ASSERT_TRUE(model.alt_screen());
    auto snap = model.snapshot(true);
    TerminalScreen rebuilt(80, 24, 1000);
    rebuilt.feed(snap.data(), snap.size());
    feed(model, fixture("vim_quit.bin"));
    feed(rebuilt, fixture("vim_quit.bin"));
    EXPECT_FALSE(rebuilt.alt_screen());
    EXPECT_EQ(rebuilt.row_text(0), "$ vim notes.txt");
    EXPECT_EQ(model_difference(rebuilt, model), "");
}

}  // namespace
}  // namespace tarnlex::pty
