// The requests a program sends its terminal and waits for: device attributes, status and cursor
// position, a mode's state, a setting (DECRQSS) and the version. The answers are the page's
// emulator's (xterm.js), which identifies as xterm; where it reports a state it does not keep
// (the pen for SGR, the cursor's shape) the state is reported, as xterm does.
#include <fmt/format.h>

#include "core/file_logs.h"
#include "pty/screen_emulator.h"

namespace tarnlex::pty::screen {
namespace {

// DECRPM's values.
enum ModeState { kNotRecognized = 0, kSet = 1, kReset = 2, kPermanentlySet = 3, kPermanentlyReset = 4 };

ModeState of(bool on) { return on ? kSet : kReset; }

}  // namespace

bool Emulator::answer_request(const CsiParams& p, char final) {
    const int first = p.count > 0 ? std::max(p.values[0], 0) : 0;
    // The cursor as the page's emulator counts it: past the last column while a wrap is pending.
    const auto position = [&] {
        const int col = cur.pending_wrap ? cols() + (cur.past ? 1 : 0) : cur.col;
        return fmt::format("{};{}R", cur.row + 1, col + 1);
    };
    if (p.intermediate == 0 && final == 'c' && (p.marker == 0 || p.marker == '>')) {  // DA1, DA2
        if (first == 0) answers += p.marker == 0 ? "\x1b[?1;2c" : "\x1b[>0;276;0c";
        return true;
    }
    if (p.intermediate == 0 && final == 'n' && (p.marker == 0 || p.marker == '?')) {  // DSR, CPR
        if (p.marker == 0 && first == 5) answers += "\x1b[0n";
        else if (first == 6) answers += (p.marker == 0 ? "\x1b[" : "\x1b[?") + position();
        return true;
    }
    if (p.intermediate == 0 && p.marker == '>' && final == 'q') {  // XTVERSION
        if (first == 0) answers += fmt::format("\x1bP>|Tarnlex({})\x1b\\", core::kVersion);
        return true;
    }
    if (p.intermediate != '$' || final != 'p' || (p.marker != 0 && p.marker != '?')) return false;
    // DECRQM
    ModeState state = kNotRecognized;
    if (p.marker == 0) {
        switch (first) {
            case 2: state = kPermanentlyReset; break;
            case 4: state = of(insert); break;
            case 12: state = kPermanentlySet; break;
            case 20: state = of(newline); break;
            default: break;
        }
    } else {
        switch (first) {
            case 1: state = of(input.app_cursor); break;
            case 6: state = of(origin); break;
            case 7: state = of(autowrap); break;
            case 8: state = kPermanentlySet; break;
            case 9:
            case 1000:
            case 1002:
            case 1003: state = of(input.mouse == first); break;
            case 12: state = of(cursor_blink); break;
            case 25: state = of(cursor_visible); break;
            case 45: state = of(input.reverse_wrap); break;
            case 66: state = of(input.app_keypad); break;
            case 67:
            case 1005:
            case 1015: state = kPermanentlyReset; break;
            case 1004: state = of(input.send_focus); break;
            case 1006:
            case 1016: state = of(input.mouse_encoding == first); break;
            case 1048: state = kSet; break;
            case 47:
            case 1047:
            case 1049: state = of(active == 1); break;
            case 2004: state = of(input.bracketed_paste); break;
            case 2026: state = of(input.sync_output); break;
            default: break;
        }
    }
    answers += fmt::format("\x1b[{}{};{}$y", p.marker == '?' ? "?" : "", first, static_cast<int>(state));
    return true;
}

void Emulator::dcs_dispatch(std::string_view payload) {
    if (!payload.starts_with("$q")) return;
    const auto setting = payload.substr(2);
    std::string value;
    if (setting == "m") {
        const auto sgr = pen_sgr(pen);
        value = sgr.substr(2, sgr.find('m') - 1);  // "0;1;31m" without the CSI or a DECSCA after it
    } else if (setting == "r") {
        value = fmt::format("{};{}r", top + 1, bottom + 1);
    } else if (setting == " q") {
        value = fmt::format("{} q", cursor_style != 0 ? cursor_style : cursor_blink ? 1 : 2);
    } else if (setting == "\"q") {
        value = fmt::format("{}\"q", (pen.attrs & kProtected) ? 1 : 0);
    } else if (setting == "\"p") {
        value = "61;1\"p";
    }
    answers += value.empty() ? std::string("\x1bP0$r\x1b\\") : "\x1bP1$r" + value + "\x1b\\";
}

}  // namespace tarnlex::pty::screen
