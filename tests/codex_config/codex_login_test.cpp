// Adding a Codex account by login: prepare, the user's `codex login` (the test writes the new
// auth.json), finalize or abort, locally and over a real sshd whose CODEX_HOME holds "'".
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <chrono>

#include "api_config/fixture.h"
#include "api_config/profile_store.h"
#include "codex_config/codex_login.h"
#include "codex_config/document.h"
#include "codex_config/fixture.h"
#include "core/json_utils.h"
#include "ssh/pool.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"

namespace tarnlex::codex_config {
namespace {

namespace fs = std::filesystem;
using testing::oauth_auth_text;

const std::string kNotLoggedIn = "尚未检测到新登录的凭证（请在终端里完成 codex login）";
const std::string kKeyLogin = R"({"OPENAI_API_KEY":"sk-key-login"})";

std::string login_of(const std::string& email, const std::string& account) {
    return oauth_auth_text(R"({"email": ")" + email + R"("})", account);
}

std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Five archives dated in the past, so the one the next step makes is the newest.
void seed_old_archives(const fs::path& dir, const std::string& family) {
    for (int i = 0; i < 5; ++i) {
        const fs::path p = dir / ("auth.json" + family + std::to_string(1000 + i));
        tarnlex::testing::write_file(p, "old " + std::to_string(i));
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
}

// A login written long ago: archiving it must still count as the newest archive.
void age(const fs::path& path) { fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(20)); }

struct LocalLogin : ::testing::Test {
    testing::CodexHome home;
    api_config::testing::ProfileDb store;
    ssh::SshConnectionPool pool;
    database::Database& db() { return *store.db; }
    std::vector<api_config::ApiProfile> profiles() { return *api_config::list_profiles_for_tool(db(), "local", "codex"); }
};

TEST_F(LocalLogin, AddsAnAccountKeepingThePreviousOneAsAProfile) {
    const std::string old_login = login_of("a@x.io", "acct-a");
    home.put("auth.json", old_login);
    home.put("config.toml", "model = \"m\"\nmodel_provider = \"p\"\n[model_providers.p]\nx_tarnlex_managed = true\n"
                            "[mcp_servers.s]\ncommand = \"node\"\n");

    auto prepared = prepare_new_codex_login(db(), pool, "local");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(core::dump_json(to_json(*prepared)),
              core::dump_json(nlohmann::ordered_json({{"codexHomeLabel", home.home.string()}, {"silentImported", true}, {"hadPrevious", true}})));
    EXPECT_FALSE(home.has("auth.json"));
    EXPECT_EQ(home.get("auth.json.adding-new"), old_login);
    EXPECT_EQ(tarnlex::testing::mode_of(home / "auth.json.adding-new") & 0777, 0600u);
    ASSERT_EQ(profiles().size(), 1u);
    EXPECT_EQ(profiles()[0].name, "a@x.io");

    // Before the login: nothing changes, the flow can still finish.
    auto early = finalize_new_codex_login(db(), pool, std::nullopt, "local");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), kNotLoggedIn);
    EXPECT_TRUE(home.has("auth.json.adding-new"));

    const std::string new_login = login_of("b@x.io", "acct-b");
    home.put("auth.json", new_login);
    auto added = finalize_new_codex_login(db(), pool, std::string("  "), "local");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, "b@x.io");
    EXPECT_TRUE(added->is_active);
    EXPECT_EQ(home.get("auth.json"), new_login);
    // The previous login is held by its profile, so its backup goes.
    EXPECT_FALSE(home.has("auth.json.adding-new"));
    EXPECT_TRUE(home.names_starting("auth.json.replaced.").empty());
    auto doc = *parse_config_text(home.get("config.toml"));
    EXPECT_FALSE(doc["model"]);
    EXPECT_FALSE(doc["model_provider"]);
    EXPECT_FALSE(doc["model_providers"]);
    EXPECT_TRUE(doc["mcp_servers"]["s"]);

    // Signing in to the same account again refreshes its profile.
    ASSERT_TRUE(prepare_new_codex_login(db(), pool, "local"));
    home.put("auth.json", login_of("b@x.io", "acct-b"));
    auto again = finalize_new_codex_login(db(), pool, std::nullopt, "local");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->id, added->id);
    EXPECT_EQ(profiles().size(), 2u);
    EXPECT_FALSE(home.has("auth.json.adding-new"));
}

TEST_F(LocalLogin, ALoginNoProfileHoldsIsKeptAsReplaced) {
    home.put("auth.json", kKeyLogin);
    auto prepared = prepare_new_codex_login(db(), pool, "local");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_FALSE(prepared->silent_imported);
    EXPECT_TRUE(prepared->had_previous);
    EXPECT_TRUE(profiles().empty());

    home.put("auth.json", kKeyLogin);
    auto refused = finalize_new_codex_login(db(), pool, std::nullopt, "local");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("不是 OAuth 模式"), std::string::npos);

    seed_old_archives(home.home, ".replaced.");
    age(home / "auth.json.adding-new");
    home.put("auth.json", login_of("c@x.io", "acct-c"));
    auto added = finalize_new_codex_login(db(), pool, std::string("work"), "local");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, "work");
    EXPECT_FALSE(home.has("auth.json.adding-new"));
    const auto kept = home.names_starting("auth.json.replaced.");
    ASSERT_EQ(kept.size(), 3u);
    // The newest three: the key login just kept and the two youngest of the old ones.
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [&](const std::string& n) { return home.get(n) == kKeyLogin; }), 1);
    EXPECT_FALSE(home.has("auth.json.replaced.1002"));
    for (const auto& n : kept) {
        if (home.get(n) == kKeyLogin) {
            EXPECT_EQ(tarnlex::testing::mode_of(home / n) & 0777, 0600u);
        }
    }
}

TEST_F(LocalLogin, AbortRestoresThePreviousLoginOrLeavesTheHomeSignedOut) {
    // Nothing signed in: prepare moves nothing, abort leaves the home signed out.
    auto empty = prepare_new_codex_login(db(), pool, "local");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->had_previous);
    EXPECT_FALSE(empty->silent_imported);
    home.put("auth.json", login_of("n@x.io", "acct-n"));
    EXPECT_EQ(*abort_new_codex_login(pool, "local"), "登录前无账号，已清空");
    EXPECT_FALSE(home.has("auth.json"));
    EXPECT_EQ(home.names_starting("auth.json.aborted.").size(), 1u);

    // Signed in: the abandoned login is archived (the three newest archives stay), the old one is back.
    const std::string old_login = login_of("a@x.io", "acct-a");
    home.put("auth.json", old_login);
    ASSERT_TRUE(prepare_new_codex_login(db(), pool, "local"));
    seed_old_archives(home.home, ".aborted.");
    const std::string abandoned = login_of("z@x.io", "acct-z");
    home.put("auth.json", abandoned);
    age(home / "auth.json");
    EXPECT_EQ(*abort_new_codex_login(pool, "local"), "已还原原账号");
    EXPECT_EQ(home.get("auth.json"), old_login);
    EXPECT_FALSE(home.has("auth.json.adding-new"));
    const auto archives = home.names_starting("auth.json.aborted.");
    ASSERT_EQ(archives.size(), 3u);
    EXPECT_EQ(std::count_if(archives.begin(), archives.end(), [&](const std::string& n) { return home.get(n) == abandoned; }), 1);
}

TEST_F(LocalLogin, SecondPrepareAndInterruptedPrepare) {
    const std::string old_login = login_of("a@x.io", "acct-a");
    home.put("auth.json", old_login);
    ASSERT_TRUE(prepare_new_codex_login(db(), pool, "local"));
    // Again without a login: the backup comes back first and goes aside again, no archive.
    auto second = prepare_new_codex_login(db(), pool, "local");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->had_previous);
    EXPECT_EQ(home.get("auth.json.adding-new"), old_login);
    EXPECT_TRUE(home.names_starting("auth.json.adding-new.").empty());

    // With an unfinished new login: it is stored first, the old backup is archived (with the
    // two newest older archives beside it).
    seed_old_archives(home.home, ".adding-new.");
    age(home / "auth.json.adding-new");
    const std::string unfinished = login_of("c@x.io", "acct-c");
    home.put("auth.json", unfinished);
    auto third = prepare_new_codex_login(db(), pool, "local");
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->silent_imported);
    EXPECT_EQ(home.get("auth.json.adding-new"), unfinished);
    std::vector<std::string> archived;
    for (const auto& n : home.names_starting("auth.json.adding-new.")) {
        if (home.get(n) == old_login) archived.push_back(n);
    }
    EXPECT_EQ(home.names_starting("auth.json.adding-new.").size(), 3u);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(tarnlex::testing::mode_of(home / archived[0]) & 0777, 0600u);
    EXPECT_EQ(profiles().size(), 2u);

    // A crash after prepare: the start-up puts the backup back; beside a live login it stays.
    fs::remove(home / "auth.json.adding-new");
    home.put("auth.json.adding-new", old_login);
    restore_interrupted_codex_login();
    EXPECT_EQ(home.get("auth.json"), old_login);
    EXPECT_FALSE(home.has("auth.json.adding-new"));
    home.put("auth.json.adding-new", unfinished);
    restore_interrupted_codex_login();
    EXPECT_EQ(home.get("auth.json"), old_login);
    EXPECT_TRUE(home.has("auth.json.adding-new"));
}

TEST_F(LocalLogin, AFailedSilentBackupTouchesNoFile) {
    const std::string old_login = login_of("a@x.io", "acct-a");
    home.put("auth.json", old_login);
    store.exec("CREATE TRIGGER no_insert BEFORE INSERT ON api_profiles BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto prepared = prepare_new_codex_login(db(), pool, "local");
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().starts_with("备份当前账号失败，已中止（凭据未改动）: ")) << prepared.error();
    EXPECT_EQ(home.get("auth.json"), old_login);
    EXPECT_FALSE(home.has("auth.json.adding-new"));
}

TEST(CodexLoginRemote, EveryStepOnAHostWhoseHomeHoldsAQuote) {
    tarnlex::testing::TempDir remote;
    const fs::path home = remote.path() / "co'dex home";
    tarnlex::testing::SshdFixture sshd({{}, {"\"CODEX_HOME=" + home.string() + "\""}});
    SKIP_WITHOUT_SSHD(sshd);
    ssh::SshConnectionPool pool;
    ASSERT_TRUE(pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    const std::string ws = "remote:h";
    api_config::testing::ProfileDb store;
    testing::CodexHome local;  // must stay untouched
    fs::create_directories(home);
    auto put = [&](const std::string& name, const std::string& text) { tarnlex::testing::write_file(home / name, text); };
    auto get = [&](const std::string& name) { return tarnlex::testing::read_file(home / name); };

    // Prepare over an OAuth login; finalize before the login changes nothing.
    const std::string old_login = login_of("a@x.io", "acct-a");
    put("auth.json", old_login);
    auto prepared = prepare_new_codex_login(*store.db, pool, ws);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->codex_home_label, "h:" + home.string());
    EXPECT_TRUE(prepared->silent_imported);
    EXPECT_TRUE(prepared->had_previous);
    EXPECT_FALSE(fs::exists(home / "auth.json"));
    EXPECT_EQ(get("auth.json.adding-new"), old_login);
    EXPECT_EQ(tarnlex::testing::mode_of(home / "auth.json.adding-new") & 0777, 0600u);
    auto early = finalize_new_codex_login(*store.db, pool, std::nullopt, ws);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), kNotLoggedIn);

    // Finalize: the stored previous login's backup is removed.
    put("auth.json", login_of("b@x.io", "acct-b"));
    auto added = finalize_new_codex_login(*store.db, pool, std::nullopt, ws);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->workspace_id, ws);
    EXPECT_EQ(added->name, "b@x.io");
    EXPECT_TRUE(added->is_active);
    EXPECT_FALSE(fs::exists(home / "auth.json.adding-new"));
    // Again with the backup already gone: nothing to dispose of, the same profile.
    auto repeated = finalize_new_codex_login(*store.db, pool, std::nullopt, ws);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->id, added->id);

    // A key login is kept as .replaced (the three newest stay), owner-only.
    put("auth.json", kKeyLogin);
    auto key_prepared = prepare_new_codex_login(*store.db, pool, ws);
    ASSERT_TRUE(key_prepared) << key_prepared.error();
    EXPECT_FALSE(key_prepared->silent_imported);
    seed_old_archives(home, ".replaced.");
    age(home / "auth.json.adding-new");
    put("auth.json", login_of("c@x.io", "acct-c"));
    ASSERT_TRUE(finalize_new_codex_login(*store.db, pool, std::nullopt, ws));
    auto replaced = files_starting(home, "auth.json.replaced.");
    ASSERT_EQ(replaced.size(), 3u);
    EXPECT_EQ(std::count_if(replaced.begin(), replaced.end(),
                            [](const fs::path& p) { return tarnlex::testing::read_file(p) == kKeyLogin; }),
              1);
    for (const auto& p : replaced) {
        if (tarnlex::testing::read_file(p) == kKeyLogin) {
            EXPECT_EQ(tarnlex::testing::mode_of(p) & 0777, 0600u);
        }
    }

    // Abort restores the previous login; the abandoned one joins the newest three archives.
    const std::string current = get("auth.json");
    ASSERT_TRUE(prepare_new_codex_login(*store.db, pool, ws));
    seed_old_archives(home, ".aborted.");
    put("auth.json", login_of("z@x.io", "acct-z"));
    age(home / "auth.json");
    EXPECT_EQ(*abort_new_codex_login(pool, ws), "已还原原账号");
    EXPECT_EQ(get("auth.json"), current);
    EXPECT_EQ(files_starting(home, "auth.json.aborted.").size(), 3u);
    // A second prepare over a new login archives the first backup as .adding-new.<ns>.
    ASSERT_TRUE(prepare_new_codex_login(*store.db, pool, ws));
    put("auth.json", login_of("y@x.io", "acct-y"));
    ASSERT_TRUE(prepare_new_codex_login(*store.db, pool, ws));
    const auto archived = files_starting(home, "auth.json.adding-new.");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(tarnlex::testing::read_file(archived[0]), current);
    EXPECT_EQ(tarnlex::testing::mode_of(archived[0]) & 0777, 0600u);
    // Nothing signed in: abort signs the host out.
    fs::remove(home / "auth.json.adding-new");
    EXPECT_EQ(*abort_new_codex_login(pool, ws), "登录前无账号，已清空");
    EXPECT_FALSE(fs::exists(home / "auth.json"));
    EXPECT_FALSE(fs::exists(local.home));
}

}  // namespace
}  // namespace tarnlex::codex_config
