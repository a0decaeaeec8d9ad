// Adding a Claude Code account by login: prepare, the user's `claude /login` (the test writes the
// new credentials and .claude.json), finalize or abort, locally and over a real sshd.
#include <gtest/gtest.h>

#include <mutex>

#include "accounts/claude_login.h"
#include "accounts/login_store.h"
#include "api_config/fixture.h"
#include "api_config/claude_oauth.h"
#include "api_config/oauth_envelope.h"
#include "api_config/profile_store.h"
#include "api_config/quota_services.h"
#include "recording_quota.h"
#include "api_config/vault_link.h"
#include "core/json_utils.h"
#include "ssh/pool.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"

namespace tarnlex::accounts {
namespace {

namespace fs = std::filesystem;
namespace at = api_config::testing;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

const std::string kNoNewLogin = "尚未检测到新登录的凭证（请在内置终端完成 claude /login）";

std::string account_json(const std::string& email) {
    return core::dump_json(nlohmann::json{{"oauthAccount", {{"emailAddress", email}}}, {"theme", "dark"}});
}

std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

using ::tarnlex::accounts::fakes::RecordingQuota;

std::string stored_credentials(const api_config::ApiProfile& profile) {
    auto envelope = api_config::open_oauth_envelope(profile);
    return envelope ? envelope->credentials : std::string();
}

struct LocalClaudeLogin : ::testing::Test {
    at::ClaudeHome claude;
    at::ProfileDb store;
    ssh::SshConnectionPool pool;
    std::shared_ptr<RecordingQuota> quota = std::make_shared<RecordingQuota>();
    const std::string old_login = at::credentials_text("tok-a", at::now_ms() + 3'600'000);
    const std::string new_login = at::credentials_text("tok-b", at::now_ms() + 3'600'000);

    void SetUp() override {
        api_config::install_quota_services(quota);
        write_file(claude / ".credentials.json", old_login);
        write_file(claude / ".claude.json", account_json("a@x.io"));
    }
    void TearDown() override { api_config::install_quota_services(nullptr); }
    database::Database& db() { return *store.db; }
    void sign_in(const std::string& credentials, const std::string& email) {
        write_file(claude / ".credentials.json", credentials);
        write_file(claude / ".claude.json", account_json(email));
    }
    std::vector<api_config::ApiProfile> profiles() { return *api_config::list_claude_profiles(db()); }
};

TEST_F(LocalClaudeLogin, AddsAnAccountAndKeepsThePreviousOneAsAProfile) {
    auto prepared = prepare_new_account_login(db(), pool, "local");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(core::dump_json(to_json(*prepared)),
              core::dump_json(nlohmann::ordered_json({{"claudeConfigDir", claude.config.string()}, {"silentImported", true}})));
    EXPECT_FALSE(fs::exists(claude / ".credentials.json"));
    EXPECT_EQ(read_file(claude / ".credentials.json.adding-new"), old_login);
    EXPECT_EQ(mode_of(claude / ".credentials.json.adding-new") & 0777, 0600u);
    EXPECT_EQ(read_file(claude / ".claude.json.adding-new"), account_json("a@x.io"));
    const auto signed_out = at::read_json(claude / ".claude.json");
    EXPECT_FALSE(signed_out.contains("oauthAccount"));
    EXPECT_EQ(signed_out["theme"], "dark");
    ASSERT_EQ(profiles().size(), 1u);
    EXPECT_EQ(profiles()[0].name, "a@x.io");
    EXPECT_EQ(stored_credentials(profiles()[0]), old_login);

    // Finalize before the login changes nothing.
    auto early = finalize_new_account_login(db(), pool, std::nullopt, "local", std::nullopt);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), kNoNewLogin);
    EXPECT_TRUE(fs::exists(claude / ".credentials.json.adding-new"));
    EXPECT_TRUE(fs::exists(claude / ".claude.json.adding-new"));

    sign_in(new_login, "b@x.io");
    auto added = finalize_new_account_login(db(), pool, std::nullopt, "local", std::string("opus"));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, "b@x.io");
    EXPECT_EQ(added->model, "opus");
    EXPECT_EQ(added->auth_type, "oauth");
    EXPECT_TRUE(added->is_active);
    EXPECT_EQ(stored_credentials(*added), new_login);
    EXPECT_EQ(read_file(claude / ".credentials.json"), new_login);
    EXPECT_FALSE(fs::exists(claude / ".credentials.json.adding-new"));
    EXPECT_FALSE(fs::exists(claude / ".claude.json.adding-new"));
    EXPECT_TRUE(files_starting(claude.config, ".credentials.json.replaced.").empty());
    EXPECT_EQ(api_config::vault_lookup_credentials("claude-code", std::string("b@x.io")), new_login);
    EXPECT_EQ(quota->resets, std::vector<std::string>{"claude-code:b@x.io"});

    // The same account again: its profile gets the new login and keeps its name for a blank one.
    ASSERT_TRUE(prepare_new_account_login(db(), pool, "local"));
    const std::string renewed = at::credentials_text("tok-b2", at::now_ms() + 7'200'000);
    sign_in(renewed, "b@x.io");
    auto again = finalize_new_account_login(db(), pool, std::string("  "), "local", std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->id, added->id);
    EXPECT_EQ(again->name, "b@x.io");
    EXPECT_EQ(again->model, "opus");
    EXPECT_EQ(stored_credentials(*again), renewed);
    EXPECT_EQ(profiles().size(), 2u);
}

TEST_F(LocalClaudeLogin, AbortPutsThePreviousLoginBackAndArchivesTheAbandonedOne) {
    ASSERT_TRUE(prepare_new_account_login(db(), pool, "local"));
    sign_in(new_login, "b@x.io");
    ASSERT_TRUE(abort_new_account_login(pool, "local"));
    EXPECT_EQ(read_file(claude / ".credentials.json"), old_login);
    EXPECT_EQ(read_file(claude / ".claude.json"), account_json("a@x.io"));
    EXPECT_FALSE(fs::exists(claude / ".credentials.json.adding-new"));
    EXPECT_FALSE(fs::exists(claude / ".claude.json.adding-new"));
    const auto aborted = files_starting(claude.config, ".credentials.json.aborted.");
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(read_file(aborted[0]), new_login);
    EXPECT_EQ(mode_of(aborted[0]) & 0777, 0600u);

    // Without a new login nothing is archived.
    ASSERT_TRUE(prepare_new_account_login(db(), pool, "local"));
    ASSERT_TRUE(abort_new_account_login(pool, "local"));
    EXPECT_EQ(read_file(claude / ".credentials.json"), old_login);
    EXPECT_EQ(files_starting(claude.config, ".credentials.json.aborted.").size(), 1u);
}

TEST_F(LocalClaudeLogin, ASecondPrepareArchivesTheFirstSideFiles) {
    ASSERT_TRUE(prepare_new_account_login(db(), pool, "local"));
    auto second = prepare_new_account_login(db(), pool, "local");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->silent_imported);
    const auto credentials = files_starting(claude.config, ".credentials.json.adding-new.");
    const auto accounts = files_starting(claude.config, ".claude.json.adding-new.");
    ASSERT_EQ(credentials.size(), 1u);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(read_file(credentials[0]), old_login);
    EXPECT_EQ(read_file(accounts[0]), account_json("a@x.io"));
    EXPECT_EQ(mode_of(credentials[0]) & 0777, 0600u);
    // "<name>.<%Y%m%d-%H%M%S>-<6 hex>"
    EXPECT_EQ(credentials[0].filename().string().size(), std::string(".credentials.json.adding-new.").size() + 22);
}

// A previous login no profile holds (its backup failed, or it is a key login) survives finalize.
TEST_F(LocalClaudeLogin, APreviousLoginNoProfileHoldsIsKeptAsReplaced) {
    struct Case {
        const char* name;
        std::string previous;
        bool fail_backup;
    };
    const std::vector<Case> cases = {
        {"silent backup fails", old_login, true},
        {"key login", R"({"primaryApiKey":"sk-ant-key"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.exec("DELETE FROM api_profiles");
        for (const auto& f : files_starting(claude.config, ".credentials.json.replaced.")) fs::remove(f);
        write_file(claude / ".credentials.json", c.previous);
        write_file(claude / ".claude.json", account_json("a@x.io"));
        if (c.fail_backup)
            store.exec("CREATE TRIGGER no_insert BEFORE INSERT ON api_profiles BEGIN SELECT RAISE(ABORT, 'no key'); END");
        auto prepared = prepare_new_account_login(db(), pool, "local");
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_FALSE(prepared->silent_imported);
        EXPECT_FALSE(fs::exists(claude / ".credentials.json"));
        if (c.fail_backup) store.exec("DROP TRIGGER no_insert");
        sign_in(new_login, "b@x.io");
        auto added = finalize_new_account_login(db(), pool, std::nullopt, "local", std::nullopt);
        ASSERT_TRUE(added) << added.error();
        EXPECT_FALSE(fs::exists(claude / ".credentials.json.adding-new"));
        const auto kept = files_starting(claude.config, ".credentials.json.replaced.");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0]), c.previous);
        EXPECT_EQ(mode_of(kept[0]) & 0777, 0600u);
    }
}

// The monitor's own reset: the account's failure state and meters cleared, its probe due now.
TEST(ClaudeQuotaReset, ClearsTheFailureStateOfTheLowerCasedAccountOnly) {
    at::ProfileDb store;
    store.exec("INSERT INTO quota_account_state (account_key, tool_id, status_code, last_error, error_kind, "
               "consecutive_errors, meters, next_probe_at) VALUES "
               "('claude-code:b@x.io', 'claude-code', 401, 'expired', 'auth', 3, '[]', '2999-01-01 00:00:00'), "
               "('claude-code:c@x.io', 'claude-code', 401, 'expired', 'auth', 3, '[]', '2999-01-01 00:00:00')");
    reset_claude_quota_state(*store.db, std::string(" B@x.io "));
    reset_claude_quota_state(*store.db, std::nullopt);
    EXPECT_EQ(store.scalar("SELECT status_code || '/' || consecutive_errors || '/' || COALESCE(last_error, '-') || '/' || "
                           "COALESCE(meters, '-') || '/' || (next_probe_at < '2999') FROM quota_account_state "
                           "WHERE account_key = 'claude-code:b@x.io'"),
              "0/0/-/-/1");
    EXPECT_EQ(store.scalar("SELECT status_code FROM quota_account_state WHERE account_key = 'claude-code:c@x.io'"), "401");
}

TEST(RemoteClaudeLogin, PrepareFinalizeAbortOnAHost) {
    tarnlex::testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    ssh::SshConnectionPool pool;
    ASSERT_TRUE(pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    const std::string ws = "remote:h";
    at::ProfileDb store;
    at::ClaudeHome local;  // must stay untouched
    const fs::path dir = sshd.home() / ".claude";
    const fs::path credentials = dir / ".credentials.json";
    const fs::path side = dir / ".credentials.json.adding-new";
    auto sign_in = [&](const std::string& text, const std::string& email) {
        write_file(credentials, text);
        write_file(sshd.home() / ".claude.json", account_json(email));
    };

    // A host without ~/.claude: the folder is made and nothing moves.
    auto bare = prepare_new_account_login(*store.db, pool, ws);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->claude_config_dir, "远程 h:~/.claude");
    EXPECT_FALSE(bare->silent_imported);
    EXPECT_TRUE(fs::is_directory(dir));
    ASSERT_TRUE(abort_new_account_login(pool, ws));
    EXPECT_FALSE(fs::exists(credentials));

    const std::string old_login = at::credentials_text("tok-a", at::now_ms() + 3'600'000);
    sign_in(old_login, "a@x.io");
    auto prepared = prepare_new_account_login(*store.db, pool, ws);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(prepared->silent_imported);
    EXPECT_FALSE(fs::exists(credentials));
    EXPECT_EQ(read_file(side), old_login);
    EXPECT_EQ(mode_of(side) & 0777, 0600u);
    auto early = finalize_new_account_login(*store.db, pool, std::nullopt, ws, std::nullopt);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), kNoNewLogin);
    EXPECT_TRUE(fs::exists(side));

    const std::string new_login = at::credentials_text("tok-b", at::now_ms() + 3'600'000);
    sign_in(new_login, "b@x.io");
    auto added = finalize_new_account_login(*store.db, pool, std::string("host b"), ws, std::nullopt);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, "host b");
    EXPECT_EQ(added->workspace_id, ws);
    EXPECT_FALSE(added->use_proxy);
    EXPECT_TRUE(added->is_active);
    EXPECT_FALSE(fs::exists(side));  // the previous login is held by its profile

    // A second prepare over an unfinished login archives the first side file; abort brings the
    // unfinished one back and archives the abandoned login, all owner-only.
    ASSERT_TRUE(prepare_new_account_login(*store.db, pool, ws));
    const std::string unfinished = at::credentials_text("tok-c", at::now_ms() + 3'600'000);
    sign_in(unfinished, "c@x.io");
    ASSERT_TRUE(prepare_new_account_login(*store.db, pool, ws));
    const auto archived = files_starting(dir, ".credentials.json.adding-new.");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(read_file(archived[0]), new_login);
    EXPECT_EQ(mode_of(archived[0]) & 0777, 0600u);
    const std::string abandoned = at::credentials_text("tok-z", at::now_ms() + 3'600'000);
    sign_in(abandoned, "z@x.io");
    ASSERT_TRUE(abort_new_account_login(pool, ws));
    EXPECT_EQ(read_file(credentials), unfinished);
    const auto aborted = files_starting(dir, ".credentials.json.aborted.");
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(read_file(aborted[0]), abandoned);
    EXPECT_EQ(mode_of(aborted[0]) & 0777, 0600u);

    // A failed silent backup: the previous login survives finalize as .replaced.
    store.exec("CREATE TRIGGER no_insert BEFORE INSERT ON api_profiles BEGIN SELECT RAISE(ABORT, 'no key'); END");
    sign_in(old_login + " ", "d@x.io");
    auto unstored = prepare_new_account_login(*store.db, pool, ws);
    ASSERT_TRUE(unstored) << unstored.error();
    EXPECT_FALSE(unstored->silent_imported);
    store.exec("DROP TRIGGER no_insert");
    sign_in(new_login, "b@x.io");
    ASSERT_TRUE(finalize_new_account_login(*store.db, pool, std::nullopt, ws, std::nullopt));
    EXPECT_FALSE(fs::exists(side));
    const auto kept = files_starting(dir, ".credentials.json.replaced.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), old_login + " ");
    EXPECT_EQ(mode_of(kept[0]) & 0777, 0600u);
    EXPECT_FALSE(fs::exists(local.config / ".credentials.json"));
}

}  // namespace
}  // namespace tarnlex::accounts
