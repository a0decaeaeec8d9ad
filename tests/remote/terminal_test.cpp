/*
 * Checks the shell line that a remote terminal runs and the tmux sessions that keep its program
 * alive. The first test compares the lines of terminal_line as text and needs no host. The
 * RemoteShells tests send such lines to a real sshd, where actual shells judge the quoting, and
 * are skipped without one. The tmux test follows one session in a fixed order, from spawning over
 * detaching and attaching again to the kill, and the last test shows what is refused without a
 * connection.
 */
#include "remote/terminal.h"
#include "remote/tmux.h"
#include "remote_test_support.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"

namespace tarnlex::remote::test {
namespace {

using ssh::CachedRemoteEnv;

TEST(TerminalLine, ShellPathFolderVariablesAndTmux) {
    CachedRemoteEnv zsh{"/usr/bin/zsh", "/usr/bin:/bin", {}, {}, {}};
    // Its PATH is empty, so no export of PATH may appear in the line.
    CachedRemoteEnv fish{"/usr/bin/fish", "", {}, {}, {}};
    struct Case {
        std::string name;
        TerminalRequest request;
        std::optional<CachedRemoteEnv> env;
        std::string line;
    };
    // The expected lines are quoted twice: the inner line is joined with &&, then quoted whole for
    // -c, which turns each inner quote into '\''. So export FOO='a b' becomes export FOO='\''a
    // b'\''.
    for (const auto& c : std::vector<Case>{
             {"zsh with everything",
              {"claude", std::string("/srv/app"), {{"FOO", "a b"}}, std::nullopt},
              zsh,
              R"('/usr/bin/zsh' -l -c 'export PATH='\''/usr/bin:/bin'\'' && cd '\''/srv/app'\'' && export FOO='\''a b'\'' && claude')"},
             {"placeholder on fish", {"  @LOGIN_SHELL@ ", std::nullopt, {}, std::nullopt}, fish, R"('/bin/sh' -c '/bin/sh -i')"},
             {"placeholder without a probe", {"@LOGIN_SHELL@", std::nullopt, {}, std::nullopt}, std::nullopt,
              R"('bash' -l -c 'bash -l -i')"},
             {"lower case is a command", {"@login_shell@", std::nullopt, {}, std::nullopt}, std::nullopt,
              R"('bash' -l -c '@login_shell@')"},
         }) {
        SCOPED_TRACE(c.name);
        auto line = terminal_line(c.request, c.env);
        ASSERT_TRUE(line) << line.error().display();
        EXPECT_EQ(*line, c.line);
    }
    // Inside tmux the whole shell line is quoted once more.
    auto inner = terminal_line({"x", std::string("it's"), {}, std::nullopt}, std::nullopt).value();
    EXPECT_EQ(terminal_line({"x", std::string("it's"), {}, std::string("varnhold-a")}, std::nullopt).value(),
              "tmux -L 'varnhold' set -g status off ';' set -g mouse on ';' new -AD -s 'varnhold-a' " + ssh::shell_quote(inner));
    // Names stand unquoted after export, so each must be a plain shell identifier; "X;rm" would
    // otherwise end the command and start another. Only the values are quoted.
    for (std::string bad : {"A B", "1X", "X;rm", "", "X=Y"})
        EXPECT_FALSE(terminal_line({"x", std::nullopt, {{bad, "v"}}, std::nullopt}, std::nullopt)) << bad;
    EXPECT_TRUE(terminal_line({"x", std::nullopt, {{"_ok9", "v"}}, std::nullopt}, std::nullopt));
}

class RemoteShells : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests may count on a live
        // connection.
        if (!sshd_.skip_reason().empty()) GTEST_SKIP() << sshd_.skip_reason();
        ASSERT_TRUE(pool_.connect_with_cancel(ssh::test::request_for(sshd_, "h")));
    }
    // Runs the line the way a terminal would, without a PTY, and answers its output.
    std::string run(const TerminalRequest& request, const std::optional<CachedRemoteEnv>& env) {
        auto line = terminal_line(request, env);
        // Not ASSERT_TRUE, because the fatal macros return without a value and this function
        // returns a string.
        EXPECT_TRUE(line);
        auto out = ssh::exec_capture(pool_, "h", *line);
        EXPECT_TRUE(out) << out.error();
        return out ? out->stdout_text + out->stderr_text : "";
    }
    testing::SshdFixture sshd_;
    // Declared after the server, so it is destroyed first and its connection ends while the server
    // still exists.
    ssh::SshConnectionPool pool_;
};

TEST_F(RemoteShells, TheLineRunsUnderZshFishAndBashWithQuotedValues) {
    std::filesystem::create_directories(sshd_.home() / "it's here");
    // The raw string needs the x in its delimiter, because the command itself contains a closing
    // bracket followed by a quote.
    TerminalRequest r{R"x(printf '%s|%s|%s\n' "$V" "$W" "$(pwd)")x", (sshd_.home() / "it's here").string(),
                      {{"V", "a 'quoted' $HOME"}, {"W", "x\"y"}}, std::nullopt};
    // $HOME stays as written: the value must arrive as text and not be expanded by any shell on
    // the way.
    auto want = "a 'quoted' $HOME|x\"y|" + (sshd_.home() / "it's here").string();
    for (const char* shell : {"/usr/bin/zsh", "/usr/bin/fish", "/bin/bash"}) {
        SCOPED_TRACE(shell);
        if (!std::filesystem::exists(shell)) continue;
        // Searched for rather than compared whole, since a login shell may print lines of its own.
        EXPECT_NE(run(r, CachedRemoteEnv{shell, "/usr/bin:/bin", {}, {}, {}}).find(want), std::string::npos);
    }
}

TEST_F(RemoteShells, TmuxWrappedProgramsSurviveAndTheListKeepsOurPrefix) {
    if (!std::filesystem::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    ssh::remote_pty::RemotePtyManager manager;
    std::filesystem::create_directories(sshd_.home() / "it's");
    SpawnArgs a{"h", {"echo started in $(pwd); sleep 600", (sshd_.home() / "it's").string(), {}, std::string("varnhold-t1")},
                80, 24, std::nullopt};
    auto id = spawn_terminal(pool_, manager, a);
    ASSERT_TRUE(id) << id.error().display();
    std::string seen;
    // Output comes in pieces, so it is gathered until the text is complete; a single piece may end
    // in the middle of it. A failed read ends the test instead of looping on.
    while (seen.find("started in " + (sshd_.home() / "it's").string()) == std::string::npos) {
        auto chunk = manager.read(*id, std::chrono::seconds(20));
        ASSERT_TRUE(chunk) << chunk.error();
        seen += *chunk;
    }
    // A session on the same tmux server without our prefix: it must be missing from the list and
    // refused by the kill further down.
    ASSERT_TRUE(run_line(pool_, "h", "tmux -L varnhold new -d -s other-session 'sleep 600'"));
    EXPECT_EQ(list_tmux_sessions(pool_, "h", false).value(), std::vector<std::string>{"varnhold-t1"});
    EXPECT_TRUE(tmux_session_exists(pool_, "h", "varnhold-t1").value());
    EXPECT_TRUE(tmux_session_exists(pool_, "h", "varnhold-t'1").value());

    // Closing the channel only detaches: the session stays and attaching again works.
    manager.close(*id);
    EXPECT_TRUE(tmux_session_exists(pool_, "h", "varnhold-t1").value());
    auto again = spawn_terminal(pool_, manager, a);
    ASSERT_TRUE(again) << again.error().display();
    // The closed terminal's id is not used again; the manager counts on.
    EXPECT_EQ(*again, *id + 1);
    // The spawn answers before the host runs the line; wait until the client has attached (it
    // redraws the screen), or a kill now would be followed by "new -AD" creating it afresh.
    seen.clear();
    while (seen.find("started in") == std::string::npos) {
        auto chunk = manager.read(*again, std::chrono::seconds(20));
        ASSERT_TRUE(chunk) << chunk.error();
        seen += *chunk;
    }

    EXPECT_EQ(kill_tmux_session(pool_, "h", "other-session", false).error().display(),
              "仅允许清理 'varnhold-' 前缀的 session（避免误伤）");
    ASSERT_TRUE(kill_tmux_session(pool_, "h", "varnhold-t1", false));
    EXPECT_FALSE(tmux_session_exists(pool_, "h", "varnhold-t1").value());
    // The name passes the check of the prefix, so this failure comes from tmux, and its own text
    // follows on the next line.
    EXPECT_TRUE(kill_tmux_session(pool_, "h", "varnhold-none", false).error().display().starts_with("kill-session 失败:\n"));
    // Also ends other-session, which could not be killed by name. With no server left, the list is
    // empty and not an error.
    ASSERT_TRUE(kill_tmux_server(pool_, "h"));
    EXPECT_TRUE(list_tmux_sessions(pool_, "h", false).value().empty());
}

TEST(TmuxCommands, RefusalsWithoutAConnection) {
    ssh::SshConnectionPool pool;
    // The prefix is checked before the connection: the same unconnected pool gives this message
    // here and "not connected" for a name that has the prefix.
    EXPECT_EQ(kill_tmux_session(pool, "h", "mine", false).error().display(), "仅允许清理 'varnhold-' 前缀的 session（避免误伤）");
    EXPECT_EQ(kill_tmux_session(pool, "h", "varnhold-x", false).error().display(), "远程主机未连接");
    EXPECT_EQ(list_tmux_sessions(pool, "h", true).error().display(), "远程主机未连接");
    EXPECT_EQ(tmux_session_exists(pool, "h", "varnhold-x").error().display(), "远程主机未连接");
    EXPECT_EQ(kill_tmux_server(pool, "h").error().display(), "远程主机未连接");
    // Line ends of both kinds and trailing blanks are removed, empty lines are skipped, and
    // "other" is dropped for lack of the prefix.
    EXPECT_EQ(parse_tmux_sessions("varnhold-a\r\n  other\n\nvarnhold-b  \n"), (std::vector<std::string>{"varnhold-a", "varnhold-b"}));
}

}  // namespace
}  // namespace tarnlex::remote::test
