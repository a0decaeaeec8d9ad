#pragma once
// Seeded random terminal output for the screen model's comparison tests, and their helpers.
#include <fmt/format.h>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "core/utf8_encode.h"
#include "pty/terminal_screen.h"

namespace tarnlex::pty::test {

inline void feed(TerminalScreen& s, const std::string& data) {
    s.feed(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

inline std::string utf8(char32_t cp) {
    std::string out;
    core::append_utf8(cp, out);
    return out;
}

inline std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == 0x1b) out += "\\e";
        else if (c < 0x20 || c >= 0x80) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

// What both generators draw from: numbers, printable runs and SGR sequences.
class StreamSource {
public:
    StreamSource(std::uint32_t seed, int cols, int rows) : rng_(seed), cols_(cols), rows_(rows) {}

protected:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // A parameter up to `hi`; 0 is sometimes left out, which means the same.
    std::string n(int hi) {
        int v = pick(0, hi);
        return v == 0 && pick(0, 1) ? "" : std::to_string(v);
    }
    std::string text(int len) {
        std::string s;
        for (int i = 0; i < len; ++i) s += static_cast<char>(pick(0x20, 0x7e));
        return s;
    }
    std::string sgr(bool with_dim) {
        static const int simple[] = {0, 1, 3, 4, 5, 7, 8, 9, 21, 22, 23, 24, 25, 27, 28, 29, 39, 49, 2};
        std::string s = "\x1b[";
        int parts = pick(1, 3);
        for (int i = 0; i < parts; ++i) {
            if (i) s += ';';
            switch (pick(0, 6)) {
                case 0: s += std::to_string(simple[pick(0, with_dim ? 18 : 17)]); break;
                case 1: s += std::to_string(pick(30, 37)); break;
                case 2: s += std::to_string(pick(40, 47)); break;
                case 3: s += std::to_string(pick(0, 1) ? pick(90, 97) : pick(100, 107)); break;
                case 4: s += fmt::format("{};5;{}", pick(0, 1) ? 38 : 48, pick(0, 255)); break;
                case 5: s += fmt::format("{};2;{};{};{}", pick(0, 1) ? 38 : 48, pick(0, 255), pick(0, 255), pick(0, 255)); break;
                default: break;
            }
        }
        return s + "m";
    }
    std::string wide() { return utf8(static_cast<char32_t>(pick(0, 1) ? pick(0x4e00, 0x4e40) : pick(0xac00, 0xac20))); }
    std::string mark() { return utf8(static_cast<char32_t>(pick(0x300, 0x36f))); }

    std::mt19937 rng_;
    int cols_, rows_;
};

// Output for the comparison with libvterm: printable runs (long ones too), wide and combining
// characters, controls, cursor moves, erases (selective ones too), inserts and deletes, scroll
// regions, colours and attributes, saved cursors, the alternate screen and the wrap and insert
// modes, as tokens. Where the model follows xterm.js and libvterm differs from both xterm and
// xterm.js the reference is adjusted (terminal_screen_test.cpp); where xterm.js departs from xterm
// the tokens keep out of it: sequences that act differently with a wrap pending come after a
// cursor position, relative moves stay out of origin mode, characters and lines are inserted and
// deleted inside the scroll region, the alternate screen is entered and left in turn with the
// whole screen as the region, the cursor is saved and restored on the primary screen only and
// before any line scrolls (the page's emulator moves a saved cursor up with its text), tab stops
// are changed on the primary screen and not used on the alternate one after (libvterm shares
// them, the page's emulator keeps them per screen), wide
// characters are written where they fit (xterm.js erases the last column where one wraps early)
// and not while autowrap is off or in insert mode (libvterm inserts one cell for them), and the
// lines scrolled in by SD take the default colours.
class Generator : StreamSource {
public:
    using StreamSource::StreamSource;

    std::vector<std::string> tokens(int count) {
        std::vector<std::string> out;
        while (static_cast<int>(out.size()) < count) token(out);
        return out;
    }
    std::string sequence(int count) {
        std::string out;
        for (const auto& t : tokens(count)) out += t;
        return out;
    }

private:
    // A cursor position inside the scroll region (origin mode counts from its top), before the
    // last column or two.
    std::string place(int room = 1) {
        const int row = origin_ ? pick(1, bottom_ - top_ + 1) : pick(top_ + 1, bottom_ + 1);
        return fmt::format("\x1b[{};{}H", row, pick(1, cols_ - room + 1));
    }
    std::string relative(std::string move) { return origin_ ? place() : move; }
    // A wide character where it fits.
    void wide(std::vector<std::string>& out, char32_t lo, char32_t hi, const std::string& after) {
        if (!autowrap_ || insert_) return out.push_back(text(1) + after);
        out.push_back(place(3));
        out.push_back(utf8(static_cast<char32_t>(pick(static_cast<int>(lo), static_cast<int>(hi)))) + after);
    }

    void token(std::vector<std::string>& out) {
        switch (pick(0, 44)) {
            case 0: case 1: case 2: case 3: case 4: case 5: out.push_back(text(pick(1, 12))); return;
            case 6: out.push_back(text(pick(cols_, cols_ * 3))); return;  // a long printable run
            case 7: return wide(out, 0x4e00, 0x4e40, "");
            case 8: return wide(out, 0xac00, 0xac20, text(1));
            case 9: out.push_back(text(1) + mark()); return;  // combining
            case 10: out.push_back(utf8(static_cast<char32_t>(pick(0xa1, 0x17f)))); return;
            case 11: out.push_back("\r\n"); return;
            case 12: out.push_back("\n"); return;
            case 13: out.push_back("\r"); return;
            case 14: out.push_back("\b"); return;
            case 15:
                if (alt_ && tabs_set_) return;
                out.push_back(place());
                out.push_back("\t");
                return;
            case 16: out.push_back(relative(fmt::format("\x1b[{}{}", n(rows_ + 2), "ABCDEF"[pick(0, 5)]))); return;
            case 17: out.push_back(fmt::format("\x1b[{};{}H", n(rows_ + 1), n(cols_ + 1))); return;
            case 18: {
                const char final = "G`d"[pick(0, 2)];
                const std::string move = fmt::format("\x1b[{}{}", n(cols_ + 1), final);
                out.push_back(final == 'd' ? move : relative(move));
                return;
            }
            case 19: out.push_back(place()); out.push_back(fmt::format("\x1b[{}J", n(2))); return;
            case 20: out.push_back(place()); out.push_back(fmt::format("\x1b[{}K", n(2))); return;
            case 21: out.push_back(place()); out.push_back(fmt::format("\x1b[{}{}", n(cols_ / 2), "@PX"[pick(0, 2)])); return;
            case 22: out.push_back(place()); out.push_back(fmt::format("\x1b[{}{}", n(rows_ / 2), "LM"[pick(0, 1)])); return;
            case 23: {
                const bool down = pick(0, 1);
                if (down) out.push_back("\x1b[49m");
                out.push_back(fmt::format("\x1b[{}{}", n(rows_ / 2), down ? 'T' : 'S'));
                return;
            }
            case 24: {
                const std::string t = n(rows_), b = n(rows_);
                // As xterm and xterm.js take it: fewer than two rows are refused.
                const int top = t.empty() || t == "0" ? 1 : std::stoi(t);
                const int bottom = b.empty() || b == "0" ? rows_ : std::min(std::stoi(b), rows_);
                if (bottom > top) {
                    top_ = top - 1;
                    bottom_ = bottom - 1;
                }
                out.push_back(fmt::format("\x1b[{};{}r", t, b));
                return;
            }
            case 25: case 26: case 27: out.push_back(sgr(false)); return;
            case 28:  // saved and restored before text can scroll
                if (alt_) return;
                out.push_back(place());
                out.push_back("\x1b" "7");
                out.push_back(sgr(false));
                out.push_back(place());
                out.push_back("\x1b" "8");
                return;
            case 29: out.push_back(place()); out.push_back(std::string("\x1b") + "DEM"[pick(0, 2)]); return;
            case 30:
                autowrap_ = pick(0, 1);
                out.push_back(place());
                out.push_back(autowrap_ ? "\x1b[?7h" : "\x1b[?7l");
                return;
            case 31:
                insert_ = pick(0, 1);
                out.push_back(insert_ ? "\x1b[4h" : "\x1b[4l");
                return;
            case 32:
                alt_ = !alt_;
                top_ = 0;
                bottom_ = rows_ - 1;
                out.push_back("\x1b[r");
                out.push_back(alt_ ? "\x1b[?1049h" : "\x1b[?1049l");
                return;
            case 33:
                if (alt_) return;
                tabs_set_ = true;
                out.push_back(place());
                out.push_back(pick(0, 1) ? "\x1bH" : fmt::format("\x1b[{}g", pick(0, 1) * 3));
                return;
            case 34:
                if (alt_ && tabs_set_) return;
                out.push_back(place());
                out.push_back(fmt::format("\x1b[{}{}", n(3), "IZ"[pick(0, 1)]));
                return;
            case 35:
                origin_ = pick(0, 1);
                out.push_back(origin_ ? "\x1b[?6h" : "\x1b[?6l");
                return;
            case 36: out.push_back(relative(fmt::format("\x1b[{}C", n(cols_)))); return;
            case 37: out.push_back("\x1b]0;title\x07"); return;
            case 38: out.push_back(relative(fmt::format("\x1b[{}a", n(cols_)))); return;
            case 39: out.push_back(relative(fmt::format("\x1b[{}e", n(rows_)))); return;
            // Protected text (DECSCA); only ASCII, since this libvterm protects one half of a wide character.
            case 40: out.push_back("\x1b[1\"q" + text(pick(1, 6)) + "\x1b[0\"q"); return;
            case 41: out.push_back(place()); out.push_back(fmt::format("\x1b[?{}{}", n(2), "JK"[pick(0, 1)])); return;
            case 42: return wide(out, 0x4e00, 0x4e40, utf8(0x301));  // wide + mark
            case 43: out.push_back(text(pick(cols_ * 10, cols_ * 30))); return;  // scrolls many lines at once
            default: out.push_back(text(pick(1, 4))); return;
        }
    }

    int top_ = 0, bottom_ = rows_ - 1;
    bool autowrap_ = true, insert_ = false, origin_ = false, alt_ = false;
    bool tabs_set_ = false;  // tab stops were changed (on the primary screen only)
};

// Small streams for the comparison with the page's emulator: printable ASCII, wide characters
// and combining marks, CR/LF/BS/TAB, writing up to and past the last column with and without
// autowrap, cursor moves, erases, inserts and deletes of characters and lines, scroll regions with
// line feeds and reverse index at their margins, saved cursors, SGR (dim included), the alternate
// screen in its three forms and origin mode. No wide characters while autowrap is off: at the end
// of a row they leave xterm.js inconsistent (a left half whose right half was overwritten, or a
// character given the width of a dropped wide one by the mark after it), which the model does
// not copy.
class XtermStreams : StreamSource {
public:
    using StreamSource::StreamSource;

    std::string sequence(int tokens) {
        std::string out;
        for (int i = 0; i < tokens; ++i) out += token();
        return out;
    }

private:
    std::string token() {
        switch (pick(0, 48)) {
            case 0: case 1: case 2: case 3: return text(pick(1, 8));
            case 4: return text(pick(cols_, cols_ * 2));
            case 5: return wide_or_text();
            case 6: return pick(0, 1) ? text(1) + mark() : wide_or_text() + mark();
            case 7: return mark();  // after whatever came before, a control too
            case 8: return "\r\n";
            case 9: return "\n";
            case 10: return "\r";
            case 11: return "\b";
            case 12: return "\t";
            // To the last columns of a row, then text or a wide character across its end.
            case 13: return fmt::format("\x1b[{};{}H", pick(1, rows_), cols_ - pick(0, 2)) + (pick(0, 1) ? text(pick(1, 3)) : wide_or_text());
            case 14: return fmt::format("\x1b[{};{}H", n(rows_ + 1), n(cols_ + 1));
            case 15: return fmt::format("\x1b[{}{}", n(rows_ + 2), "ABEF"[pick(0, 3)]);
            case 16: return fmt::format("\x1b[{}{}", n(cols_ + 1), "CDG"[pick(0, 2)]);
            case 17: return fmt::format("\x1b[{}d", n(rows_ + 1));
            case 18: return fmt::format("\x1b[{}J", n(2));
            case 19: case 20: return fmt::format("\x1b[{}K", n(2));
            case 21: return fmt::format("\x1b[{}X", n(cols_ / 2));
            case 22: return fmt::format("\x1b[{}{}", n(cols_ / 2), "@P"[pick(0, 1)]);
            case 23: return fmt::format("\x1b[{}{}", n(rows_ / 2), "LM"[pick(0, 1)]);
            case 24: return fmt::format("\x1b[{}{}", n(rows_ / 2), "ST"[pick(0, 1)]);
            case 25: {
                top_ = pick(1, rows_);
                bottom_ = pick(1, rows_);
                return fmt::format("\x1b[{};{}r", top_, bottom_);
            }
            // Line feeds at the bottom margin, reverse index at the top one.
            case 26: return fmt::format("\x1b[{}H", bottom_) + (pick(0, 1) ? "\n" : "\x1b" "D") + text(pick(0, 3));
            case 27: return fmt::format("\x1b[{}H", top_) + "\x1bM" + text(pick(0, 3));
            case 28: case 29: return sgr(true);
            case 30: return pick(0, 1) ? "\x1b" "7" : "\x1b" "8";
            case 31: return std::string("\x1b") + "DEM"[pick(0, 2)];
            case 32:
                autowrap_ = pick(0, 1);
                return autowrap_ ? "\x1b[?7h" : "\x1b[?7l";
            case 33: return pick(0, 1) ? "\x1b[4h" : "\x1b[4l";
            case 34: return pick(0, 1) ? "\x1b[?1049l" : "\x1b[?1049h";
            case 35: return fmt::format("\x1b[?{}{}", pick(0, 1) ? 1047 : 1048, pick(0, 1) ? 'h' : 'l');
            case 36: return pick(0, 1) ? "\x1b[?6h" : "\x1b[?6l";
            case 37: return text(pick(cols_ * 3, cols_ * 6));  // scrolls lines into the history
            // Hyperlinks around text, ended by ST or BEL, after SGR 24. Not left open over other
            // tokens, and not right after DECRC with an underline: the page's emulator drops an
            // open link from text written after DECRC restored a pen saved without one, and
            // brings back the underline DECRC took away at the next OSC 8, which the model does
            // not copy.
            case 38:
            case 39: {
                const char* end = pick(0, 1) ? "\x07" : "\x1b\\";
                return fmt::format("\x1b[24m\x1b]8;{};http://h/{}{}", pick(0, 1) ? "id=" + std::to_string(pick(1, 3)) : "", pick(1, 3), end) +
                       text(pick(1, 6)) + "\x1b]8;;" + end;
            }
            // Tab stops set and cleared, character sets designated and shifted.
            case 40: return pick(0, 1) ? "\x1bH" : fmt::format("\x1b[{}g", pick(0, 1) * 3);
            case 41: return std::string("\x1b") + "()*+"[pick(0, 3)] + "0AB4C5RQKYE6ZH7="[pick(0, 15)];
            case 42: return std::string(pick(0, 1) ? "\x0e" : "\x0f") + (pick(0, 1) ? "\x1bn" : "");
            // Input modes, columns inserted and deleted, C1 controls in UTF-8.
            case 43: return fmt::format("\x1b[?{}{}", std::array{1, 9, 45, 66, 1000, 1002, 1003, 1004, 1006, 2004}[pick(0, 9)], pick(0, 1) ? 'h' : 'l');
            case 44: return fmt::format("\x1b[{}'{}", n(cols_ / 2), pick(0, 1) ? '}' : '~');
            case 45: return std::string("\xc2") + "\x84\x85\x88\x9b"[pick(0, 3)] + (pick(0, 1) ? "2C" : "") + text(1);
            default: return text(pick(1, 3));
        }
    }

    std::string wide_or_text() { return autowrap_ ? wide() : text(1); }

    int top_ = 1, bottom_ = 1;
    bool autowrap_ = true;
};

}  // namespace tarnlex::pty::test
