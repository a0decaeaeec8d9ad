// The Codex files of a remote workspace, over a real sshd on loopback whose CODEX_HOME holds "'".
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "api_config/fixture.h"
#include "api_config/profile_store.h"
#include "codex_config/accounts.h"
#include "codex_config/document.h"
#include "codex_config/fixture.h"
#include "codex_config/profiles.h"
#include "codex_config/raw_files.h"
#include "mcp_servers/codex/servers.h"
#include "providers/codex/rate_limits.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"

namespace tarnlex::codex_config {
namespace {

namespace fs = std::filesystem;
using testing::oauth_auth_text;

TEST(CodexRemote, FilesMcpServersAndTheOAuthSwitch) {
    tarnlex::testing::TempDir remote;
    // The folder is only named here, not created, so the first reads meet a home that does not
    // exist. The name holds both an apostrophe and a space, which breaks a remote command that
    // quotes the path badly.
    const fs::path home = remote.path() / "co'dex home";
    // The inner double quotes wrap the whole assignment, because the path contains a space.
    tarnlex::testing::SshdFixture sshd({{}, {"\"CODEX_HOME=" + home.string() + "\""}});
    SKIP_WITHOUT_SSHD(sshd);
    ssh::SshConnectionPool pool;
    ASSERT_TRUE(pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    // The part after the colon is the name the pool was connected under, which ties the workspace
    // to this connection.
    const std::string ws = "remote:h";
    api_config::testing::ProfileDb store;
    testing::CodexHome local;  // the local home must stay untouched

    // Raw files and the MCP dialect reach the host's CODEX_HOME.
    EXPECT_EQ(*read_codex_file(pool, ws, CodexFile::Auth), "");
    ASSERT_TRUE(mcp_servers::codex::add_server(pool, ws, "s", mcp_servers::StdioServer{"node", {"x"}, {}}));
    EXPECT_EQ(mcp_servers::codex::list_servers(pool, ws)->at(0).command, "node");
    EXPECT_TRUE(fs::exists(home / "config.toml"));
    // The old text is read while the arguments are evaluated, before write_file opens the file, so
    // the server entry added above is kept and the new lines follow it.
    tarnlex::testing::write_file(home / "config.toml", tarnlex::testing::read_file(home / "config.toml") +
                                                           "model = \"m\"\n[model_providers.p]\nx_tarnlex_managed = true\n");
    auto status = *codex_auth_status(pool, ws);
    EXPECT_EQ(status.mode, "none");
    EXPECT_FALSE(status.auth_file_exists);
    // The path is reported although no auth.json exists yet, and it is the host's path with the
    // apostrophe intact.
    EXPECT_EQ(status.auth_file_path, (home / "auth.json").string());

    // Import the host's login, then switch to it four times: three backups, owner-only.
    const std::string login = oauth_auth_text(R"({"email": "r@x.io"})", "acct-r");
    tarnlex::testing::write_file(home / "auth.json", login);
    const auto profile = import_codex_oauth_as_profile(*store.db, pool, "host login", ws);
    // The assertion ends the test on a failed import, since the lines below dereference the
    // profile.
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(profile->workspace_id, ws);
    // Loosening the mode first gives the later 0600 check its meaning: the switch itself has to
    // tighten the file.
    fs::permissions(home / "auth.json", fs::perms(0644));
    for (int i = 0; i < 4; ++i) {
        auto switched = switch_codex_api_profile(*store.db, pool, profile->id, ws);
        ASSERT_TRUE(switched) << switched.error();
    }
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(home))
        if (entry.path().filename().string().starts_with("auth.json.bak.")) backups.push_back(entry.path());
    // Four switches are expected to leave three backups, not four.
    EXPECT_EQ(backups.size(), 3u);
    // The mask drops the file type bits and keeps the nine permission bits.
    for (const auto& b : backups) EXPECT_EQ(tarnlex::testing::mode_of(b) & 0777, 0600u) << b;
    EXPECT_EQ(tarnlex::testing::mode_of(home / "auth.json") & 0777, 0600u);
    EXPECT_EQ(tarnlex::testing::read_file(home / "auth.json"), login);
    EXPECT_TRUE(api_config::get_profile(*store.db, profile->id).value()->is_active);
    // Parsing the file again shows what the switch left on disk: the managed provider table is
    // gone while the MCP server entry is still there.
    auto doc = *parse_config_text(tarnlex::testing::read_file(home / "config.toml"));
    EXPECT_FALSE(doc["model"]);
    EXPECT_FALSE(doc["model_providers"]);
    EXPECT_EQ(doc["mcp_servers"]["s"]["command"].value<std::string>(), "node");
    EXPECT_EQ((*codex_account_info(*store.db, pool, std::nullopt, ws))->account_id, "acct-r");
    // An operation that fell back to the local home and wrote there would have created this
    // folder.
    EXPECT_FALSE(fs::exists(local.home));
}

// The host's rate limits come from its own rollout files of the last 14 days, found at any depth
// under a CODEX_HOME whose path holds "'"; older files and other files are not read.
TEST(CodexRemote, RateLimitsFromTheHostsRolloutFiles) {
    tarnlex::testing::TempDir remote;
    const fs::path home = remote.path() / "co'dex home";
    tarnlex::testing::SshdFixture sshd({{}, {"\"CODEX_HOME=" + home.string() + "\""}});
    SKIP_WITHOUT_SSHD(sshd);
    ssh::SshConnectionPool pool;
    ASSERT_TRUE(pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    // Runs the script on the host, splits its output into lines and lets the rollout reader judge
    // them against the present time in epoch seconds. The check inside is EXPECT, as ASSERT
    // returns without a value and cannot be used in a lambda that returns one; on a failed run the
    // reader gets empty text.
    auto read_host = [&]() -> std::optional<providers::codex::CodexRateLimits> {
        auto out = ssh::exec_capture(pool, "h", providers::codex::remote_rate_limit_script());
        EXPECT_TRUE(out && out->exit_code == 0);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return providers::codex::read_rate_limits_rollout(providers::codex::split_output_lines(out ? out->stdout_text : ""), now);
    };
    EXPECT_FALSE(read_host()) << "no sessions folder is no record, not an error";

    // Builds one JSON line. Each file gets its own percentage, 41, 99 or 77, so a wrong result
    // shows which file it came from.
    auto event = [](int used) {
        return R"({"type":"event_msg","timestamp":"2026-01-02T10:00:00Z","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":)" +
               std::to_string(used) + "}}}}\n";
    };
    tarnlex::testing::write_file(home / "sessions/2026/01/02/rollout-2026-01-02T10-00-00-a.jsonl", event(41));
    const fs::path old = home / "sessions/2025/11/01/rollout-2025-11-01T10-00-00-b.jsonl";
    tarnlex::testing::write_file(old, event(99));
    // 24 * 20 hours is 20 days back, outside the 14-day window. The first file keeps the write
    // time it has just been given.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 20));
    // This file is recent and holds a valid event, so only its name can keep it out.
    tarnlex::testing::write_file(home / "sessions/notes.jsonl", event(77));
    const auto lines = ssh::exec_capture(pool, "h", providers::codex::remote_rate_limit_script())->stdout_text;
    EXPECT_EQ(lines, event(41)) << "an old or non-rollout file was read";
    auto limits = read_host();
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->source, "rollout");
    // The event's "primary" window comes out as five_hour.
    EXPECT_EQ(limits->five_hour->used_percent, 41);
}

}  // namespace
}  // namespace tarnlex::codex_config
