// The requests programs send their terminal and wait for, answered by the screen model: the same
// answers as the page's emulator (xterm.js) gives, state by state; and a program on either back
// end gets each answer once, whether a reader (a window) follows the terminal or none does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/file_logs.h"
#include "core/json_utils.h"
#include "pty/in_process_backend.h"
#include "pty/rpc_backend.h"
#include "pty/terminal_screen.h"
#include "pty_test_util.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "support/real_pty_host.h"
#include "support/temp_dir.h"

namespace tarnlex::pty {
namespace {

using namespace std::chrono_literals;

struct Case {
    std::string name;
    std::string stream;  // output before and with the requests
    // Set where the answer deliberately differs from xterm.js's, with the reason.
    std::optional<std::string> ours = std::nullopt;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"DA1", "\x1b[c"},
        {"DA1 with 0", "\x1b[0c"},
        {"DA1 with 1 is no request", "\x1b[1c"},
        {"DA2", "\x1b[>c"},
        {"DA2 with 0", "\x1b[>0c"},
        {"DSR status", "\x1b[5n"},
        {"CPR at home", "\x1b[6n"},
        {"CPR after a move", "\x1b[5;7H\x1b[6n"},
        {"CPR on the last column with a wrap pending", "\x1b[1;78Habc\x1b[6n"},
        {"CPR after a line feed at the bottom", "\x1b[24;1H\n\x1b[6n"},
        {"CPR in origin mode", "\x1b[5;20r\x1b[?6h\x1b[3;4H\x1b[6n"},
        {"DECXCPR", "\x1b[2;3H\x1b[?6n"},
        {"CPR between moves in one write", "\x1b[6n\x1b[10;10H\x1b[6n"},
        {"CPR on the alternate screen", "\x1b[?1049h\x1b[3;3H\x1b[6n"},
        {"DECRQM ANSI modes", "\x1b[4h\x1b[2$p\x1b[4$p\x1b[12$p\x1b[20$p\x1b[99$p\x1b[4l\x1b[4$p"},
        {"DECRQM line feed mode", "\x1b[20h\x1b[20$p"},
        {"DECRQM DEC modes as set",
         "\x1b[?1h\x1b[?6h\x1b[?7l\x1b[?25l\x1b[?45h\x1b[?66h\x1b[?1000h\x1b[?1006h\x1b[?1004h\x1b[?2004h\x1b[?2026h\x1b[?1049h"
         "\x1b[?1$p\x1b[?6$p\x1b[?7$p\x1b[?8$p\x1b[?9$p\x1b[?25$p\x1b[?45$p\x1b[?66$p\x1b[?67$p\x1b[?1000$p\x1b[?1002$p"
         "\x1b[?1003$p\x1b[?1004$p\x1b[?1005$p\x1b[?1006$p\x1b[?1015$p\x1b[?1016$p\x1b[?1047$p\x1b[?1048$p\x1b[?1049$p"
         "\x1b[?47$p\x1b[?2004$p\x1b[?2026$p\x1b[?12$p\x1b[?3$p\x1b[?5$p\x1b[?9999$p"},
        {"DECRQM DEC modes at start",
         "\x1b[?1$p\x1b[?6$p\x1b[?7$p\x1b[?25$p\x1b[?1000$p\x1b[?1049$p\x1b[?2004$p\x1b[?12$p"},
        {"DECRQM after the blink is turned off and the X10 mouse on", "\x1b[?12l\x1b[?9h\x1b[?12$p\x1b[?9$p\x1b[?1000$p"},
        {"DECRQSS margins", "\x1b[3;10r\x1bP$qr\x1b\\"},
        {"DECRQSS margins at start", "\x1bP$qr\x1b\\"},
        {"DECRQSS protection", "\x1b[1\"q\x1bP$q\"q\x1b\\\x1b[0\"q\x1bP$q\"q\x1b\\"},
        {"DECRQSS conformance", "\x1bP$q\"p\x1b\\"},
        {"DECRQSS unknown", "\x1bP$qz\x1b\\"},
        {"DECRQSS SGR at start", "\x1bP$qm\x1b\\"},
        {"DECRQSS cursor style at start", "\x1bP$q q\x1b\\"},
        // xterm.js reports "0m" whatever the pen (its source calls it broken); xterm reports the pen.
        {"DECRQSS SGR with a pen", "\x1b[1;31;48;5;200m\x1bP$qm\x1b\\", "\x1bP1$r0;1;31;48;5;200m\x1b\\"},
        // xterm.js reports its options' cursor, not the one the program chose; xterm reports the chosen one.
        {"DECRQSS cursor style after DECSCUSR", "\x1b[6 q\x1bP$q q\x1b\\\x1b[0 q\x1bP$q q\x1b\\", "\x1bP1$r6 q\x1b\\\x1bP1$r1 q\x1b\\"},
        // xterm.js answers no XTVERSION; xterm names itself, and so does the terminal here.
        {"XTVERSION", "\x1b[>q", fmt::format("\x1bP>|Tarnlex({})\x1b\\", core::kVersion)},
        {"a split request", "\x1b[", std::nullopt},
        {"requests between text and colours", "ab\x1b[31mcd\x1b[c\x1b[0mef\x1b[6n"},
    };
    return table;
}

TEST(TerminalAnswers, TheScreenModelAnswersAsTheWindowsEmulator) {
    auto input = nlohmann::json::array();
    for (const auto& c : cases()) input.push_back({{"name", c.name}, {"cols", 80}, {"rows", 24}, {"stream", c.stream}});
    auto node = core::hidden_command(TARNLEX_NODE);
    node.args = {(::tarnlex::testing::source_dir() / "tests/pty/xterm_answers.mjs").string(), (::tarnlex::testing::source_dir() / "frontend").string()};
    node.stdin_data = core::dump_json(input);
    const auto run = core::run_hidden(node, 120s);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->stderr_data;
    const auto xterm = nlohmann::json::parse(run->stdout_data);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        TerminalScreen model(80, 24, 100);
        // Fed a byte at a time too: a request split between reads is answered once it is whole.
        for (bool bytewise : {false, true}) {
            std::string answers;
            if (bytewise) {
                for (char ch : c.stream) {
                    model.feed(reinterpret_cast<const std::uint8_t*>(&ch), 1);
                    answers += model.take_answers();
                }
            } else {
                model.feed(reinterpret_cast<const std::uint8_t*>(c.stream.data()), c.stream.size());
                answers = model.take_answers();
            }
            EXPECT_EQ(answers, c.ours.value_or(xterm[c.name].get<std::string>()));
            model.reset();
        }
    }
}

// A program that asks for the device attributes and the status, prints what came back, then
// reports any second answer that arrives within half a second; the file `printed` tells it has.
SpawnParams asking_program(const std::filesystem::path& printed) {
    SpawnParams p;
    p.file = "sh";
    p.args = {"-c",
              "stty -echo -icanon min 0 time 50; printf '\\033[c\\033[5n'; a=$(dd bs=1 count=11 2>/dev/null | od -An -tx1 | tr -d ' \\n'); "
              "stty min 0 time 5; b=$(dd bs=1 count=64 2>/dev/null | od -An -tx1 | tr -d ' \\n'); printf 'got:%s extra:%s:end' \"$a\" \"$b\"; "
              ": > \"$1\"; exec sleep 1000",
              "sh", printed.string()};
    return p;
}

constexpr std::string_view kAnswered = "got:1b5b3f313b32631b5b306e extra::end";

void expect_one_answer(PtyBackend& backend, bool view) {
    tarnlex::testing::TempDir dir;
    const auto printed = dir / "printed";
    auto id = backend.spawn(asking_program(printed));
    ASSERT_TRUE(id) << id.error();
    // No view: nobody reads until the program has printed. A view: a reader follows from the start.
    if (!view) {
        ASSERT_TRUE(tarnlex::testing::eventually([&] { return std::filesystem::exists(printed); }));
    }
    std::string out;
    EXPECT_TRUE(test::read_until(backend, *id, ":end", out)) << out;
    EXPECT_NE(out.find(kAnswered), std::string::npos) << out;
    ASSERT_TRUE(backend.kill(*id));
}

TEST(TerminalAnswers, AProgramInProcessGetsEachAnswerOnceWithOrWithoutAView) {
    for (bool view : {false, true}) {
        SCOPED_TRACE(view ? "a reader follows" : "nobody reads");
        InProcessBackend backend;
        expect_one_answer(backend, view);
    }
}

TEST(TerminalAnswers, AProgramInThePtyHostGetsEachAnswerOnceWithOrWithoutAView) {
    tarnlex::testing::TempDir dir;
    tarnlex::testing::RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    auto connected = rpc::connect_at_startup(host.endpoint(), nullptr);
    ASSERT_TRUE(connected) << connected.error();
    for (bool view : {false, true}) {
        SCOPED_TRACE(view ? "a reader follows" : "nobody reads");
        expect_one_answer(*connected->backend, view);
    }
}

}  // namespace
}  // namespace tarnlex::pty
