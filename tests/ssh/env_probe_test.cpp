/*
 * Runs the whole probe against an sshd started for the test, with small shell scripts in place of
 * the real tools. The home folder is filled first, then the pool connects and probe_remote_env
 * fills both the report and the pool's cached environment. A later exec_with_path depends on that
 * cache, and invalidate_env removes it. The second test shows that a failed probe stores nothing.
 */
#include <sys/stat.h>

#include "ssh/env_probe.h"
#include "ssh/file_io.h"
#include "ssh_test_support.h"

namespace tarnlex::ssh::test {
namespace {

// The execute bit matters: without it the shell's command lookup would pass over the script and
// the tool could not report its version.
void executable(const std::filesystem::path& path, const std::string& text) {
    testing::write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

TEST(EnvProbe, FindsTheLoginShellPathAndToolVersions) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    auto home = sshd.home();
    // Like Debian's skeleton: .profile reads .bashrc, which adds the user's own folder.
    testing::write_file(home / ".profile", ". \"$HOME/.bashrc\"\n");
    // The greeting lands in the same output as the probe's own lines, so the probe has to find its
    // results behind it.
    testing::write_file(home / ".bashrc", "echo 'hello from bashrc'\nexport PATH=\"$HOME/mybin:$PATH\"\n");
    executable(home / "mybin" / "claude", "#!/bin/sh\necho '2.0.1 (Claude Code)'\n");
    // Neither startup file adds .local/bin, so codex is expected from the scan. The probed PATH
    // must still include that folder, because command -v finds codex through it further down.
    executable(home / ".local" / "bin" / "codex", "#!/bin/sh\necho 'codex-cli 0.54.0'\n");
    executable(home / "tools" / "my git", "#!/bin/sh\necho 'custom git 9.9.9'\n");

    SshConnectionPool pool;
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    EnvProbeRequest req;
    req.host_id = "h";
    req.fingerprint = "SHA256:x";
    req.fingerprint_verification = "match";
    req.extra_executables = {"claude", "codex", "no-such-tool"};
    // The blank in "my git" checks that an override stays one word in the script. The tmux path
    // does not exist and must be reported as "custom-missing" rather than fail the probe.
    req.tool_paths = {{"git", (home / "tools" / "my git").string()}, {"tmux", "/nonexistent/tmux"}};
    auto report = probe_remote_env(pool, req);
    ASSERT_TRUE(report) << report.error();

    EXPECT_EQ(report->home_dir, home.string());
    EXPECT_EQ(report->fingerprint_verification, "match");
    EXPECT_EQ(report->shell_probe_mode, "-l -i");
    EXPECT_EQ(report->is_root, geteuid() == 0);
    EXPECT_NE(report->resolved_path.find((home / "mybin").string()), std::string::npos);
    std::map<std::string, ToolDetection> tools;
    for (const auto& t : report->tools) tools[t.tool] = t;
    ASSERT_EQ(report->tools.size(), 8u);
    // node was not among the requested extras; the probe adds its own names and puts them before
    // the caller's.
    EXPECT_EQ(report->tools[0].tool, "node");
    EXPECT_EQ(tools["claude"].path, (home / "mybin" / "claude").string());
    EXPECT_EQ(tools["claude"].version, "2.0.1");
    EXPECT_EQ(tools["claude"].source, "login-shell");
    EXPECT_EQ(tools["codex"].version, "0.54.0");
    EXPECT_EQ(tools["codex"].source, "scan");
    EXPECT_EQ(tools["git"].source, "custom");
    EXPECT_EQ(tools["git"].version, "9.9.9");
    EXPECT_EQ(tools["tmux"].source, "custom-missing");
    EXPECT_FALSE(tools["no-such-tool"].installed);

    auto cached = pool.cached_env("h");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->resolved_path, report->resolved_path);
    EXPECT_EQ(cached->detected_paths.at("claude"), (home / "mybin" / "claude").string());
    // Later commands see the probed PATH.
    auto which = exec_with_path(pool, "h", "command -v codex");
    ASSERT_TRUE(which) << which.error();
    EXPECT_TRUE(which->stdout_text.ends_with("\n" + (home / ".local" / "bin" / "codex").string() + "\n"))
        << which->stdout_text;  // after the greeting of .bashrc

    pool.invalidate_env("h");
    EXPECT_FALSE(pool.cached_env("h"));
}

TEST(EnvProbe, RunErrorsLeaveTheCacheAlone) {
    SshConnectionPool pool;
    EnvProbeRequest req;
    req.host_id = "absent";
    auto r = probe_remote_env(pool, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Remote host absent 未连接");
    EXPECT_FALSE(pool.cached_env("absent"));
}

}  // namespace
}  // namespace tarnlex::ssh::test
