// Switching a remote host's Claude Code login over a real sshd: archive, prune, rollback.
#include <gtest/gtest.h>

#include "accounts/claude_switch.h"
#include "accounts/remote_host.h"
#include "api_config/profile_store.h"

namespace tarnlex::accounts {
namespace {

namespace fs = std::filesystem;
using api_config::testing::add_oauth;
using api_config::testing::credentials_text;
using api_config::testing::now_ms;
using api_config::testing::read_json;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Runs the switch on the host's own workspace and pool. A nullopt id means switching to no
// profile, and force lets a login with an expired refresh token through. The result goes back
// unchecked, so a test can assert on the error text as well as on success.
Fallible<void> switch_host(testing::RemoteHost& h, const std::optional<std::string>& id, bool force = false) {
    return switch_api_profile(*h.store.db, h.pool, id, h.ws, force, api_config::proxy_services());
}

// Reads the flag straight from the table, so the assertions see what the switch stored and not
// what a query helper would report.
bool active_on_host(testing::RemoteHost& h, const std::string& id) {
    return h.store.scalar("SELECT is_active FROM api_profiles WHERE id = '" + id + "'") == "1";
}

TEST(RemoteSwitch, OAuthLoginArchivesThePreviousOneAndKeepsThreeArchives) {
    testing::RemoteHost h;
    SKIP_WITHOUT_HOST(h);
    // 3'600'000 ms is one hour, so neither access token can expire while the test runs.
    const std::string login_a = credentials_text("token-a", now_ms() + 3'600'000);
    const std::string login_b = credentials_text("token-b", now_ms() + 3'600'000);
    const std::string a = add_oauth(h.store, "a", login_a, "a@switch.io");
    const std::string b = add_oauth(h.store, "b", login_b, "b@switch.io");
    // There is no WHERE clause: both profiles move to the host's workspace in one statement.
    h.store.exec("UPDATE api_profiles SET workspace_id = 'remote:h'");

    // A host without a login gets one, owner-only, and no archive.
    ASSERT_TRUE(switch_host(h, a));
    EXPECT_EQ(read_file(h.claude(".credentials.json")), login_a);
    // The mask keeps the nine permission bits, so 0600 means that group and others have no access
    // at all.
    EXPECT_EQ(mode_of(h.claude(".credentials.json")) & 0777, 0600u);
    // The account state sits in the home directory itself, beside .claude and not inside it. The
    // switch has to write both places for the login to match the account shown.
    const auto claude_json = read_json(h.home() / ".claude.json");
    EXPECT_EQ(claude_json["oauthAccount"]["emailAddress"], "a@switch.io");
    EXPECT_EQ(claude_json["hasCompletedOnboarding"], true);
    EXPECT_TRUE(h.names_starting(".credentials.json.switch-bak.").empty());
    EXPECT_TRUE(active_on_host(h, a));

    // Five more switches: each archives the login it replaces; three archives stay, all 0600.
    fs::permissions(h.claude(".credentials.json"), fs::perms(0644));
    // Even steps pick b and odd ones a, so the order is b, a, b, a, b. Each step replaces a
    // different login, and the last one leaves b in place, which the checks below rely on.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(switch_host(h, i % 2 == 0 ? b : a));
    const auto archives = h.names_starting(".credentials.json.switch-bak.");
    EXPECT_EQ(archives.size(), 3u);
    for (const auto& name : archives) {
        EXPECT_EQ(mode_of(h.claude(name)) & 0777, 0600u) << name;
        // The prefix has 29 characters, followed by a 14-character part, one separator and an
        // 8-character part: 52 in total. Only the length is checked, so a change to the name
        // format has to keep it or update this sum.
        EXPECT_EQ(name.size(), std::string(".credentials.json.switch-bak.").size() + 14 + 1 + 8) << name;
    }
    EXPECT_EQ(read_file(h.claude(".credentials.json")), login_b);
    EXPECT_EQ(mode_of(h.claude(".credentials.json")) & 0777, 0600u);
    EXPECT_TRUE(active_on_host(h, b));
    EXPECT_FALSE(active_on_host(h, a));
    // The login belongs on the host; a copy in h.local would mean the switch had also written on
    // this side.
    EXPECT_FALSE(fs::exists(h.local / ".credentials.json"));
}

TEST(RemoteSwitch, FailuresPutTheHostsLoginBack) {
    testing::RemoteHost h;
    SKIP_WITHOUT_HOST(h);
    const std::string login = credentials_text("token-new", now_ms() + 3'600'000);
    const std::string id = add_oauth(h.store, "new", login, "new@switch.io");
    // The access token is good for another hour and only the refresh token lapsed, one second ago.
    // A refusal can therefore come from the refresh check alone.
    const std::string expired =
        add_oauth(h.store, "expired", credentials_text("token-x", now_ms() + 3'600'000, now_ms() - 1000), "x@switch.io");
    const std::string previous = credentials_text("token-previous", now_ms() + 3'600'000);

    // had_login decides whether a previous login is put on the host first, and with it which state
    // counts as restored afterwards. The error is a fragment to be found in the message, not the
    // whole text.
    struct Case {
        const char* name;
        bool had_login;
        std::string profile;
        const char* error;
    };
    const std::vector<Case> cases = {
        // Rolled back by rm -f: there was no login before.
        {"no login before, .claude.json not an object", false, id, "顶层不是 JSON 对象"},
        // Rolled back from the archive.
        {"a login before, .claude.json not an object", true, id, "顶层不是 JSON 对象"},
        // Refused before anything on the host is written.
        {"refresh token expired, no force", true, expired, "[OAUTH_REFRESH_EXPIRED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty .claude directory, so a login or archive left by the
        // case before cannot satisfy or spoil the checks.
        fs::remove_all(h.home() / ".claude");
        // An array is valid JSON, so parsing succeeds and it is the check for a top-level object
        // that fails. The expired case meets the same file but reports the token, which shows that
        // the token is checked first.
        write_file(h.home() / ".claude.json", "[1, 2]");
        if (c.had_login) write_file(h.claude(".credentials.json"), previous);
        auto r = switch_host(h, c.profile);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        if (c.had_login) {
            EXPECT_EQ(read_file(h.claude(".credentials.json")), previous);
        } else {
            EXPECT_FALSE(fs::exists(h.claude(".credentials.json")));
        }
        // A rollback also has to use up its archive. One left behind would count towards the three
        // that are kept.
        EXPECT_TRUE(h.names_starting(".credentials.json.switch-bak.").empty());
        EXPECT_EQ(read_file(h.home() / ".claude.json"), "[1, 2]");
        // The profile is not marked active when the host could not be switched, so database and
        // host still agree.
        EXPECT_EQ(h.store.scalar("SELECT COUNT(*) FROM api_profiles WHERE is_active = 1"), "0");
    }

    // With force the expired login is written.
    fs::remove(h.home() / ".claude.json");
    // The array file has to go first: force lifts the refresh check only, and the object check
    // would still stop the switch.
    ASSERT_TRUE(switch_host(h, expired, true));
    EXPECT_NE(read_file(h.claude(".credentials.json")).find("token-x"), std::string::npos);
}

TEST(RemoteSwitch, KeyProfileAndNoProfileLeaveTheLoginAlone) {
    testing::RemoteHost h;
    SKIP_WITHOUT_HOST(h);
    const std::string login = credentials_text("token-kept", now_ms() + 3'600'000);
    write_file(h.claude(".credentials.json"), login);
    const std::string key = h.store.add("key", "remote:h", "claude-code", "custom", "sk-remote-0123456789abcdefXYZ",
                                        "https://gw.example");

    // A key profile reaches the host through the env block of settings.json, so the credentials
    // file has no part in this switch.
    ASSERT_TRUE(switch_host(h, key));
    auto settings = read_json(h.claude("settings.json"));
    EXPECT_EQ(settings["env"]["ANTHROPIC_API_KEY"], "sk-remote-0123456789abcdefXYZ");
    EXPECT_TRUE(active_on_host(h, key));

    ASSERT_TRUE(switch_host(h, std::nullopt));
    settings = read_json(h.claude("settings.json"));
    // contains() is also false when env is missing or null, so this holds whether the switch
    // empties the block or drops it.
    EXPECT_FALSE(settings["env"].contains("ANTHROPIC_API_KEY"));
    EXPECT_FALSE(active_on_host(h, key));
    // Compared after both switches, so neither the key profile nor the switch to no profile may
    // touch the login.
    EXPECT_EQ(read_file(h.claude(".credentials.json")), login);

    auto missing = switch_host(h, "no-such-id");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "API 配置 'no-such-id' 不存在");
}

}  // namespace
}  // namespace tarnlex::accounts
