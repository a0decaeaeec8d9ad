/*
 * Checks three things through tables and a temporary directory: the text read back from a screen
 * after terminal output, the host endpoint derived from environment variables, and the choice of
 * back end. The first two run rows of input and expected result through one call each. The last
 * connects twice, with no endpoint set and then with a socket path nobody listens on, and expects
 * the in-process back end both times.
 */
#include <gtest/gtest.h>

#include "pty/backend_choice.h"
#include "pty/terminal_screen.h"
#include "support/temp_dir.h"

namespace tarnlex::pty {
namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ScreenText, FollowsTheRowRules) {
    struct Case {
        const char* name;
        std::uint16_t cols, rows;
        std::string data;
        std::string text;
    };
    // In the cursor case, row 2 column 4 is addressed from 1, so the empty first row gives the
    // newline and three unwritten cells give the spaces. "abcdef" fills a 4-column row and goes on
    // in the next, yet stays one line of text.
    std::vector<Case> cases = {
        {"two letters, a line break, one letter", 80, 24, "ab\r\nc", "ab\nc"},
        {"nothing written", 80, 24, "", ""},
        {"blank cells before a written cell are spaces", 10, 3, "\x1b[2;4Hx", "\n   x"},
        {"trailing blanks dropped", 10, 2, "a  \r\nb", "a\nb"},
        {"a wrapped row continues without a newline", 4, 3, "abcdef", "abcdef"},
        {"zero columns count as one", 0, 0, "x", "x"},
        {"colours do not show in the text", 20, 2, "\x1b[31mred\x1b[0m", "red"},
    };
    for (const auto& c : cases) EXPECT_EQ(screen_text(c.cols, c.rows, bytes(c.data)), c.text) << c.name;
}

TEST(BackendChoice, EndpointFromTheEnvironment) {
    struct Case {
        const char* name;
        const char* endpoint;
        const char* autostart;
        const char* id;
        std::optional<std::string> expected;
    };
    // For " w/1.ä_x- " the blanks, slash, dot and non-ASCII letter go while the underscore and
    // hyphen stay, leaving "w1_x-". An id with nothing left, such as "///", falls back to the pid.
    std::vector<Case> cases = {
        {"nothing set", nullptr, nullptr, nullptr, std::nullopt},
        {"id without auto", nullptr, nullptr, "w1", std::nullopt},
        {"auto with id", nullptr, "1", "w1", "tarnlex-pty-host-w1"},
        {"auto with an id to sanitise", nullptr, "", " w/1.ä_x- ", "tarnlex-pty-host-w1_x-"},
        {"auto with a blank id uses the pid", nullptr, "1", "  ", "tarnlex-pty-host-4242"},
        {"auto with nothing left uses the pid", nullptr, "1", "///", "tarnlex-pty-host-4242"},
        {"auto without id uses the pid", nullptr, "1", nullptr, "tarnlex-pty-host-4242"},
        {"explicit endpoint wins, untrimmed", " /run/x.sock", "1", "w1", " /run/x.sock"},
        {"blank explicit endpoint ignored", "   ", "1", "w2", "tarnlex-pty-host-w2"},
    };
    for (const auto& c : cases) {
        // Each pass sets all three variables, null ones too, so neither the previous case nor the
        // caller's environment decides the result.
        testing::ScopedEnv e("TARNLEX_PTY_HOST_ENDPOINT", c.endpoint);
        testing::ScopedEnv a("TARNLEX_PTY_HOST_AUTO", c.autostart);
        testing::ScopedEnv i("TARNLEX_PTY_HOST_ENDPOINT_ID", c.id);
        EXPECT_EQ(endpoint_from_env(4242), c.expected) << c.name;
    }
}

TEST(BackendChoice, FallsBackToInProcessWhenTheHostIsAway) {
    testing::TempDir dir;
    // Set before the first connect, so that paths looked up under either variable land in the
    // temporary directory and not in the user's own.
    testing::ScopedEnv home("HOME", dir.path().c_str());
    testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    testing::ScopedEnv e("TARNLEX_PTY_HOST_ENDPOINT", nullptr);
    testing::ScopedEnv a("TARNLEX_PTY_HOST_AUTO", nullptr);
    auto none = connect_pty_backend(nullptr);
    EXPECT_FALSE(none.rpc_mode);
    EXPECT_EQ(none.backend, none.in_process);
    // Overrides the null value above; being declared later, it is destroyed first.
    testing::ScopedEnv e2("TARNLEX_PTY_HOST_ENDPOINT", (dir / "nobody.sock").c_str());
    // Retried until the start-up deadline, shortened here from its 8 s.
    rpc::ConnectTimings quick;
    // With 50 ms pauses, 400 ms leaves room for about eight of them before the fallback.
    quick.startup_deadline = std::chrono::milliseconds(400);
    quick.startup_pause = std::chrono::milliseconds(50);
    auto away = connect_pty_backend(nullptr, quick);
    EXPECT_FALSE(away.rpc_mode);
    EXPECT_EQ(away.backend, away.in_process);
}

}  // namespace
}  // namespace tarnlex::pty
