// Preparing a host for Claude Code over a real sshd: flags, key variables, and the reconciliation
// of the host's login with the profiles and the vault.
#include <gtest/gtest.h>

#include "accounts/remote_host.h"
#include "accounts/remote_onboarding.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "api_config/vault_link.h"
#include "core/json_utils.h"

namespace tarnlex::accounts {
namespace {

namespace fs = std::filesystem;
using api_config::testing::add_oauth;
using api_config::testing::credentials_text;
using api_config::testing::now_ms;
using api_config::testing::read_json;
using nlohmann::json;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// An OAuth profile of the host's workspace.
std::string add_host_oauth(testing::RemoteHost& h, const std::string& name, const std::string& login, const std::string& email) {
    // add_oauth is given no workspace, so the row is moved to the host's afterwards. Without that,
    // activating it for h.ws would not concern a profile of that workspace.
    const std::string id = add_oauth(h.store, name, login, email);
    h.store.exec("UPDATE api_profiles SET workspace_id = '" + h.ws + "' WHERE id = '" + id + "'");
    return id;
}

// No id leaves the workspace without an active profile. A failed ASSERT leaves just this helper,
// so the calling test goes on after recording the failure.
void activate(testing::RemoteHost& h, const std::optional<std::string>& id) {
    ASSERT_TRUE(api_config::set_active_profile(*h.store.db, h.ws, "claude-code", id));
}

// The lookup gives a result that holds an optional, hence the two dereferences; the id must belong
// to an existing OAuth profile.
std::string stored_credentials(testing::RemoteHost& h, const std::string& id) {
    auto profile = api_config::get_profile(*h.store.db, id);
    return api_config::open_oauth_envelope(**profile)->credentials;
}

TEST(RemoteOnboarding, StatusTable) {
    testing::RemoteHost h;
    SKIP_WITHOUT_HOST(h);
    const std::int64_t later = now_ms() + 3'600'000;
    const std::string login = credentials_text("token-o", later);
    const std::string oauth = add_host_oauth(h, "o", login, "Owner@Onboard.io");
    const std::string key_auto = h.store.add("auto", h.ws, "claude-code", "custom", "sk-short", "https://gw.example");
    const std::string key_token = h.store.add("token", h.ws, "claude-code", "custom", "tok-0123456789-0123456789", "");
    const std::string key_empty = h.store.add("empty", h.ws, "claude-code", "custom", "", "https://gw.example");
    // This key has no "sk-" prefix and is marked as a token explicitly, while the "auto" profile
    // leaves the choice of variable to the code under test.
    h.store.exec("UPDATE api_profiles SET key_auth_type = 'auth_token' WHERE id = '" + key_token + "'");
    // Leftovers of an earlier setup: a key, a token, an address and a key helper that must not
    // outlive a change of profile, next to two variables that have nothing to do with the login.
    const std::string settings_with_key =
        R"({"env": {"ANTHROPIC_API_KEY": "old", "ANTHROPIC_AUTH_TOKEN": "old-token", "ANTHROPIC_BASE_URL": "https://old", "CLAUDE_CODE_AUTO_COMPACT_WINDOW": "500000", "OTHER": "1"}, "apiKeyHelper": "x"})";

    struct Case {
        const char* name;
        std::optional<std::string> active;
        std::optional<std::string> remote_login;  // host .credentials.json
        std::optional<std::string> remote_email;  // oauthAccount of the host's .claude.json
        EnsureRemoteOnboardingResult expected;
    };
    // In the expected results the first flag follows the base URL and the second the key: the
    // token profile has no address, so it gives false and true. After them come the account found
    // on the host and a value that is set in the OAuth rows alone.
    const std::vector<Case> cases = {
        {"no profile", std::nullopt, std::nullopt, std::nullopt, {"onboarding_only_no_profile", false, false, {}, {}}},
        {"empty key", key_empty, std::nullopt, std::nullopt, {"onboarding_only_empty_key", false, false, {}, {}}},
        {"key, auto", key_auto, std::nullopt, std::nullopt, {"written", true, true, {}, {}}},
        {"key, auth token, no base URL", key_token, std::nullopt, std::nullopt, {"written", false, true, {}, {}}},
        {"OAuth, host not signed in", oauth, std::nullopt, std::nullopt, {"oauth_credentials_missing", false, false, {}, true}},
        {"OAuth, same account in other case", oauth, login, "owner@onboard.IO",
         {"oauth_credentials_present", false, false, "owner@onboard.IO", true}},
        {"OAuth, another account", oauth, credentials_text("token-other", later), "other@onboard.io",
         {"oauth_account_mismatch", false, false, "other@onboard.io", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the login and settings of the previous case. .claude.json lies outside this
        // folder and is overwritten below instead.
        fs::remove_all(h.home() / ".claude");
        write_file(h.claude("settings.json"), settings_with_key);
        // The onboarding flag starts as the text "true", which must not pass for the boolean; the
        // check below wants a real true. The approved entry "keep" shows whether existing answers
        // survive.
        json claude_json{{"hasCompletedOnboarding", "true"}, {"customApiKeyResponses", {{"approved", {"keep"}}}}};
        if (c.remote_email) claude_json["oauthAccount"] = {{"emailAddress", *c.remote_email}};
        write_file(h.home() / ".claude.json", core::dump_json(claude_json));
        if (c.remote_login) write_file(h.claude(".credentials.json"), *c.remote_login);
        activate(h, c.active);

        auto r = ensure_remote_onboarding(*h.store.db, h.pool, h.ws);
        ASSERT_TRUE(r) << r.error();
        // Comparing the JSON covers the status, the flags and the optional values in one go.
        EXPECT_EQ(core::dump_json(to_json(*r)), core::dump_json(to_json(c.expected)));

        const auto written = read_json(h.home() / ".claude.json");
        // Both flags are expected in each case, also where no key is written or the accounts
        // differ.
        EXPECT_EQ(written["hasCompletedOnboarding"], true);
        EXPECT_EQ(written["bypassPermissionsModeAccepted"], true);
        const auto settings = read_json(h.claude("settings.json"));
        const auto& env = settings["env"];
        EXPECT_EQ(env["OTHER"], "1");
        if (c.expected.status == "written") {
            const bool token = c.active == key_token;
            // Just one of the two key variables may remain. The old value of the other has to go,
            // or Claude Code would find two credentials.
            EXPECT_EQ(env.contains("ANTHROPIC_API_KEY"), !token);
            EXPECT_EQ(env.contains("ANTHROPIC_AUTH_TOKEN"), token);
            // The token profile has no address, so the old one is removed; kept, it would send the
            // new token to the previous gateway.
            EXPECT_EQ(env.contains("ANTHROPIC_BASE_URL"), !token);
            // The key's tail is approved once, only for an API key ("sk-short" whole: under 20 characters).
            EXPECT_EQ(written["customApiKeyResponses"]["approved"], token ? json{"keep"} : json({"keep", "sk-short"}));
        } else {
            // With no key to write, the old credentials, address and helper are still cleared,
            // while unrelated variables stay.
            EXPECT_EQ(env, json({{"OTHER", "1"}, {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "500000"}}));
            EXPECT_FALSE(settings.contains("apiKeyHelper"));
        }
        if (c.remote_login) {
            // The host's login stays byte for byte the same, whether it belongs to the profile's
            // account or to another.
            EXPECT_EQ(read_file(h.claude(".credentials.json")), *c.remote_login);
        }
    }
    // A mismatch wrote nothing: neither the profile nor the vault learned the other account.
    EXPECT_EQ(stored_credentials(h, oauth), login);
    EXPECT_FALSE(api_config::vault_lookup_credentials("claude-code", std::string("other@onboard.io")));

    // Flags already true and the key already approved: nothing rewritten.
    activate(h, key_auto);
    // The last case left no approval for this key, so this first call may still write. The second
    // call below is the one that must find nothing to do.
    ASSERT_TRUE(ensure_remote_onboarding(*h.store.db, h.pool, h.ws));
    const auto mtime = fs::last_write_time(h.home() / ".claude.json");
    // Set back an hour so that a rewrite is certain to show: two writes in quick succession could
    // otherwise carry the same time.
    fs::last_write_time(h.home() / ".claude.json", mtime - std::chrono::hours(1));
    ASSERT_TRUE(ensure_remote_onboarding(*h.store.db, h.pool, h.ws));
    EXPECT_EQ(fs::last_write_time(h.home() / ".claude.json"), mtime - std::chrono::hours(1));

    // A local workspace touches nothing.
    ssh::SshConnectionPool unconnected;
    EXPECT_EQ(ensure_remote_onboarding(*h.store.db, unconnected, "local")->status, "no_op_local");
}

TEST(RemoteOnboarding, PushBackOnlyWhenTheVaultIsFresher) {
    testing::RemoteHost h;
    SKIP_WITHOUT_HOST(h);
    const std::int64_t base = now_ms() + 3'600'000;
    const std::string email = "push@onboard.io";
    const std::string older = credentials_text("token-older", base);
    // Freshness goes by the expiry: this login ends one minute after the older one.
    const std::string newer = credentials_text("token-newer", base + 60'000);
    const std::string id = add_host_oauth(h, "p", older, email);
    activate(h, id);
    write_file(h.home() / ".claude.json", core::dump_json(json{{"oauthAccount", {{"emailAddress", email}}}}));

    // The host is fresher than the vault and the profile: both learn it, the host is left.
    write_file(h.claude(".credentials.json"), newer);
    // The mode serves as a marker. A push writes the file with 0600, as seen further down, so 0644
    // afterwards shows that the host's file was not written.
    fs::permissions(h.claude(".credentials.json"), fs::perms(0644));
    api_config::store_credentials_in_vault("claude-code", email, older, false);
    // Pushing is allowed by the last argument, yet nothing is pushed, because the host already has
    // the later expiry.
    auto state = reconcile_remote_credentials(h.pool, h.host, *h.store.db, email, std::nullopt, true);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->refreshed_profile);
    EXPECT_FALSE(state->pushed);
    EXPECT_EQ(api_config::vault_lookup_credentials("claude-code", email), newer);
    EXPECT_EQ(stored_credentials(h, id), newer);
    EXPECT_EQ(mode_of(h.claude(".credentials.json")) & 0777, 0644u);

    // The host holds an older login: without push nothing moves; with push the vault's goes back, 0600.
    write_file(h.claude(".credentials.json"), older);
    // The vault kept the newer login from the step above, so it is now ahead of the host; with the
    // last argument false that difference is left as it is.
    state = reconcile_remote_credentials(h.pool, h.host, *h.store.db, email, std::nullopt, false);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->pushed);
    EXPECT_EQ(read_file(h.claude(".credentials.json")), older);
    // The same state through the full preparation, which does allow the push: the status is the
    // ordinary one and the file shows the change.
    auto r = ensure_remote_onboarding(*h.store.db, h.pool, h.ws);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, "oauth_credentials_present");
    EXPECT_EQ(read_file(h.claude(".credentials.json")), newer);
    EXPECT_EQ(mode_of(h.claude(".credentials.json")) & 0777, 0600u);

    // Without an expiry the host's login only seeds an empty vault entry; nothing else moves.
    const std::string bare = R"({"claudeAiOauth": {"accessToken": "token-bare"}})";
    write_file(h.claude(".credentials.json"), bare);
    state = reconcile_remote_credentials(h.pool, h.host, *h.store.db, email, std::nullopt, true);
    ASSERT_TRUE(state);
    // Although pushing is allowed and the vault has a login with a known expiry, the host's file
    // stays. The vault's entry is not empty, so the bare login does not enter it either.
    EXPECT_FALSE(state->refreshed_profile || state->pushed);
    EXPECT_EQ(read_file(h.claude(".credentials.json")), bare);
    EXPECT_EQ(api_config::vault_lookup_credentials("claude-code", email), newer);
}

TEST(RemoteOnboarding, UnreadableFilesAreReportedNotReplaced) {
    testing::RemoteHost h;
    SKIP_WITHOUT_HOST(h);
    // No profile is active at this point, so the error comes from .claude.json alone.
    write_file(h.home() / ".claude.json", "{not json");
    auto r = ensure_remote_onboarding(*h.store.db, h.pool, h.ws);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("远程 .claude.json 解析失败"), std::string::npos) << r.error();
    // Valid JSON, but not an object, so the flags have no place in it. The call fails and the file
    // keeps its content.
    write_file(h.home() / ".claude.json", "[]");
    r = ensure_remote_onboarding(*h.store.db, h.pool, h.ws);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(h.home() / ".claude.json"), "[]");

    // A credential file that cannot be read (not UTF-8) is not taken for "signed out".
    write_file(h.home() / ".claude.json", "{}");
    write_file(h.claude(".credentials.json"), "\xff\xfe not text");
    const std::string id = add_host_oauth(h, "u", credentials_text("t", now_ms()), "u@onboard.io");
    activate(h, id);
    r = ensure_remote_onboarding(*h.store.db, h.pool, h.ws);
    // Unlike a broken .claude.json, this does not fail the call: the problem is reported through
    // the status, distinct from oauth_credentials_missing for a host that is not signed in.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, "oauth_credentials_unreadable");
}

}  // namespace
}  // namespace tarnlex::accounts
