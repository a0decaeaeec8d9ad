// Profiles and logins copied from another instance: the listing of instances on real folders, a
// source database of this or an older schema with its own key, the preview and the import into
// this instance's profile store.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <mutex>

#include "accounts/instance_import.h"
#include "api_config/claude_oauth.h"
#include "api_config/fixture.h"
#include "api_config/oauth_envelope.h"
#include "api_config/profile_store.h"
#include "api_config/quota_services.h"
#include "recording_quota.h"
#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "database/sqlite.h"
#include "secrets/local_crypto.h"

namespace tarnlex::accounts::instance {
namespace {

namespace fs = std::filesystem;
namespace at = api_config::testing;
using nlohmann::json;
using tarnlex::testing::write_file;

// The key type, workspace and OAuth columns may be NULL here. add() below names neither
// key_auth_type nor workspace_id, so its INSERT fits this table and the older one alike, and in
// this one both stay NULL.
constexpr std::string_view kFullSchema =
    "CREATE TABLE api_profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, provider TEXT NOT NULL, api_key TEXT NOT NULL,"
    " base_url TEXT NOT NULL DEFAULT '', is_active INTEGER NOT NULL DEFAULT 0, tool_id TEXT NOT NULL DEFAULT 'claude-code',"
    " model TEXT NOT NULL DEFAULT '', use_proxy INTEGER NOT NULL DEFAULT 0, key_auth_type TEXT, auth_type TEXT,"
    " oauth_payload TEXT, workspace_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)";
// An older version's table: no key authentication type, no workspace.
constexpr std::string_view kOldSchema =
    "CREATE TABLE api_profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, provider TEXT NOT NULL, api_key TEXT NOT NULL,"
    " base_url TEXT NOT NULL DEFAULT '', is_active INTEGER NOT NULL DEFAULT 0, tool_id TEXT NOT NULL DEFAULT 'claude-code',"
    " model TEXT NOT NULL DEFAULT '', use_proxy INTEGER NOT NULL DEFAULT 0, auth_type TEXT, oauth_payload TEXT,"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL)";

// The claims travel in the middle of the three dot-separated parts, as base64url of their JSON.
// The other two parts are fixed text, so such a token suits code that reads the claims without
// verifying the signature.
std::string jwt(const json& claims) {
    const std::string text = core::dump_json(claims);
    return "e30." + core::base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) + ".sig";
}

using ::tarnlex::accounts::fakes::RecordingQuota;

// Another instance's data folder, sealed with its own key, and its tools' folders in the home.
struct SourceInstance {
    InstanceId id;
    InstanceLocations at;
    // Filled by the constructor from the key file it creates in the source's folder. seal() must
    // use this same key, or the import could not open the values.
    secrets::MasterKey key{};
    int rows = 0;  // creation times follow the order of insertion
    // The folders must exist before the key file and the database are created in them. The Codex
    // home is not made here; a test that wants a Codex login creates that folder itself.
    SourceInstance(const InstanceRoots& roots, InstanceId which, std::string_view schema = kFullSchema) : id(which) {
        at = *resolve_instance_paths(roots, id);
        fs::create_directories(at.data_dir);
        fs::create_directories(at.claude_dir);
        key = *secrets::create_master_key(at.data_dir / secrets::kKeyFileName);
        auto conn = database::sql::Connection::open(at.db, database::sql::OpenMode::ReadWriteCreate);
        // A failed open ends the condition before conn is dereferenced, so it shows up as a test
        // failure and not as a crash.
        EXPECT_TRUE(conn && conn->exec(schema));
    }
    // Seals under the source's key, so whatever the import stores locally has to be opened with
    // that key and sealed again with the local one.
    std::string seal(std::string_view text) const { return *secrets::encrypt_with_key(text, key); }
    // A row; columns absent from an older table are left out.
    void add(const std::string& id, const std::string& name, const std::string& tool, const std::string& provider,
             const std::string& api_key, const std::string& base_url = "", const std::string& auth_type = "api_key",
             const std::optional<std::string>& payload = std::nullopt) {
        // Each call opens its own connection to the source file. ?9 is bound once and fills both
        // time columns; rows is raised before it is formatted, so the first row gets 00:00:01 and
        // the second 00:00:02.
        auto conn = *database::sql::Connection::open(at.db, database::sql::OpenMode::ReadWriteCreate);
        auto r = conn.execute("INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, auth_type,"
                              " oauth_payload, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
                              id, name, provider, api_key, base_url, tool, auth_type, payload,
                              fmt::format("2025-01-01 00:00:{:02}", ++rows));
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
    }
    // Adds a login with an empty api_key: the credentials and the email sit together in the sealed
    // payload. The email keeps the case it is given, which lets a test check that accounts match
    // without regard to case.
    void add_claude_oauth(const std::string& id, const std::string& name, const std::string& credentials,
                          const std::string& email) {
        add(id, name, "claude-code", "anthropic-oauth", "", "", "oauth",
            seal(api_config::serialize_oauth_envelope({1, credentials, email})));
    }
};

struct Instances : ::testing::Test {
    at::ProfileDb local;  // this instance: the default one
    tarnlex::testing::TempDir root, home;
    // Members are initialised in the order they are declared, so root and home must stand above
    // roots, and roots above scope, which copies from it.
    InstanceRoots roots{root.path(), home.path()};
    // No instance number means the default instance is the current one. The clock is a fixed
    // value, so tests can expect exact texts for the time a token has left.
    ImportScope scope{roots, std::nullopt, 1'700'000'000'000};
    std::shared_ptr<RecordingQuota> quota = std::make_shared<RecordingQuota>();
    // The quota services are installed process-wide, not passed to the import, so the destructor
    // has to take them out again before the next test builds its own fixture.
    Instances() { api_config::install_quota_services(quota); }
    ~Instances() override { api_config::install_quota_services(nullptr); }

    // Passes the result through JSON text, so tests check what a reader of that text would get. An
    // error is recorded as a test failure and gives a null value; tests that expect a refusal
    // therefore call preview_instance_profiles directly.
    json preview(std::optional<std::uint32_t> source, bool cross_env = false) {
        auto r = preview_instance_profiles(*local.db, scope, source, cross_env);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? json::parse(to_json(*r).dump()) : json();
    }
    // For imports that should succeed as a whole. Items that were refused one by one do not make
    // the call fail; they appear in the skipped count and the errors of the result.
    ImportResult import(std::optional<std::uint32_t> source, std::vector<std::string> ids) {
        auto r = import_profiles_from_instance(*local.db, scope, source, ids, false);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : ImportResult{};
    }
    std::vector<std::string> local_names() {
        std::vector<std::string> out;
        // Held in a named value because, before C++23, a loop straight over the dereferenced
        // temporary would walk a list that is already destroyed.
        const auto profiles = *api_config::list_all_profiles(*local.db);
        for (const auto& p : profiles) out.push_back(p.name);
        return out;
    }
    // The pointer leads into the preview passed in, so the caller must keep that value in a
    // variable while using it. An unknown id gives nullptr, which tests assert on before reading
    // fields.
    const json* item(const json& preview, const std::string& import_id) {
        for (const auto& i : preview["items"])
            if (i["import_id"] == import_id) return &i;
        return nullptr;
    }
};

TEST_F(Instances, ListingSkipsItselfAndFindsBothFamilies) {
    SourceInstance two(roots, {2, false});
    // What follows the dash is not a number, so this folder must not turn into an instance.
    fs::create_directories(root.path() / "instance-abc");
    fs::create_directories(root.path() / "instance-9");  // no data of its own: not offered
    fs::create_directories(home.path() / ".claude");       // the current (default) instance's folder
    fs::create_directories(home.path() / ".claude-dev");   // the development family's default instance
    auto listed = *list_importable_instances(roots, std::nullopt);
    std::vector<std::string> labels;
    for (const auto& i : listed) labels.push_back(to_json(i)["label"]);
    // The current instance's own family comes first. The development default is listed on the
    // strength of its Claude folder alone, as the test creates no database for it.
    EXPECT_EQ(labels, (std::vector<std::string>{"实例 2", "[开发] 默认实例"}));
    const auto first = to_json(listed[0]);
    EXPECT_EQ(first["instance_id"], 2);
    EXPECT_EQ(first["db_exists"], true);
    EXPECT_EQ(first["db_path"], (root.path() / "instance-2/sessions.db").string());
    EXPECT_EQ(first["claude_config_dir"], (home.path() / ".claude-instance-2").string());
    EXPECT_EQ(to_json(listed[1])["opencode_data_home"], (home.path() / ".local/share/opencode-dev/opencode").string());
    // This key is in camel case, unlike the snake case keys checked above.
    EXPECT_EQ(to_json(listed[1])["crossEnv"], true);
    // Seen from instance 2, the default instance is offered and 2 itself is not.
    labels.clear();
    const auto seen_from_two = *list_importable_instances(roots, 2u);
    for (const auto& i : seen_from_two) labels.push_back(to_json(i)["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"默认实例", "[开发] 默认实例"}));
    // Without a home folder the tools' folders cannot be located, so the whole listing fails and
    // does not pass for an empty one.
    EXPECT_EQ(list_importable_instances({root.path(), std::nullopt}, std::nullopt).error(), "无法获取用户主目录");
}

TEST_F(Instances, BadSourcesAreRefusedWithTheirMessage) {
    // The current instance itself.
    auto self = preview_instance_profiles(*local.db, scope, std::nullopt, false);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error(), "不能从当前实例导入");
    // The refusal comes before the ids matter: even an empty selection is an error when the source
    // is the current instance.
    EXPECT_EQ(import_profiles_from_instance(*local.db, scope, std::nullopt, {}, false).error(), "不能从当前实例导入");
    // A database that is not one, and one that cannot be opened at all.
    fs::create_directories(root.path() / "instance-3");
    // SQLite reads the header at the first query and not when it opens the file, so this failure
    // carries the reading message and the next one the opening message.
    write_file(root.path() / "instance-3/sessions.db", "not a database, only text long enough to be read as a header....");
    EXPECT_TRUE(preview_instance_profiles(*local.db, scope, 3u, false).error().starts_with("读取源实例 api_profiles 失败: "));
    // A folder stands where the database file should be, so opening it already fails.
    fs::create_directories(root.path() / "instance-4/sessions.db");
    EXPECT_TRUE(preview_instance_profiles(*local.db, scope, 4u, false).error().starts_with("打开源实例数据库失败: "));
    // A source without a database has nothing to offer.
    EXPECT_EQ(preview(7u)["items"], json::array());
}

TEST_F(Instances, OlderSchemaIsReadWithDefaultsAndNeverChanged) {
    SourceInstance two(roots, {2, false}, kOldSchema);
    two.add("k1", "relay", "claude-code", "custom", two.seal("sk-old-0123456789"), "https://relay.example");
    // The raw bytes are kept for the comparison after preview and import: adding the missing
    // columns to the source, or any other write to its file, would show there.
    const auto before = tarnlex::testing::read_file(two.at.db);
    auto profiles = *read_source_profiles(two.at);
    ASSERT_EQ(profiles.size(), 1u);
    // The older table has no such column, so the reader supplies the value; the same goes for the
    // workspace below.
    EXPECT_EQ(profiles[0].key_auth_type, "auto");
    EXPECT_EQ(profiles[0].workspace_id, "local");
    // read_source_profiles hands out the key already opened with the source's key, not the sealed
    // text of the row.
    EXPECT_EQ(profiles[0].api_key, "sk-old-0123456789");
    EXPECT_EQ(preview(2u)["items"][0]["detail"], "https://relay.example");
    EXPECT_EQ(import(2u, {"profile:k1"}).imported_count, 1u);
    EXPECT_EQ(tarnlex::testing::read_file(two.at.db), before);
    auto imported = *api_config::list_all_profiles(*local.db);
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0].key_auth_type, "auto");
    EXPECT_EQ(imported[0].api_key, "sk-old-0123456789");
    EXPECT_EQ(imported[0].workspace_id, "local");
}

TEST_F(Instances, KeyProfilesImportUnderTheSameNameEachTime) {
    SourceInstance two(roots, {2, false});
    // The source had itself imported this profile once. Its old origin suffix is replaced by the
    // one for instance 2 and not stacked in front of it.
    two.add("k1", "relay（来自默认实例）", "claude-code", "custom", two.seal("sk-a-0123456789"), "", "api_key");
    local.exec("INSERT INTO settings (key, value) VALUES ('network.proxy.claude-code', 'true')");
    // Key profiles are not matched against earlier copies: the second round adds another row under
    // the same name, without a number and without replacing the first.
    for (int round = 0; round < 2; ++round) {
        auto r = import(2u, {"profile:k1", "profile:missing", "bogus"});
        EXPECT_EQ(r.imported_count, 1u);
        EXPECT_EQ(r.skipped_count, 2u);
        // The two bad ids fail differently: the first has a known prefix but no row behind it, the
        // second has no known form. Neither stops the valid id from being imported.
        EXPECT_EQ(r.errors, (std::vector<std::string>{"源档案不存在: missing", "未知导入项: bogus"}));
    }
    EXPECT_EQ(local_names(), (std::vector<std::string>{"relay（来自实例 2）", "relay（来自实例 2）"}));
    const auto profiles = *api_config::list_all_profiles(*local.db);
    for (const auto& p : profiles) {
        EXPECT_EQ(p.api_key, "sk-a-0123456789");
        EXPECT_TRUE(p.use_proxy);  // this instance's switch, not the source's
        EXPECT_FALSE(p.is_active);
    }
    // Stored under this instance's key.
    EXPECT_TRUE(local.scalar("SELECT api_key FROM api_profiles LIMIT 1").starts_with("enc:v1:"));
}

TEST_F(Instances, AKeyThatCannotBeOpenedIsImportedEmptyAndSaidSo) {
    SourceInstance two(roots, {2, false});
    // Sealed under a key other than the one in the source's folder, so the text has the right form
    // but does not open there.
    const auto foreign = *secrets::encrypt_with_key("sk-lost-0123456789", secrets::MasterKey{});
    two.add("k1", "lost", "codex", "custom", foreign, "https://api.example");
    const auto item = preview(2u)["items"][0];
    // A lost key does not block the import, since the address and the name are still worth having;
    // the detail carries the warning.
    EXPECT_EQ(item["can_import"], true);
    EXPECT_EQ(item["detail"], "https://api.example · API Key 无法解密，导入后需重新填写");
    auto r = import(2u, {"profile:k1"});
    // One profile counts as imported and also leaves an entry in errors, so a non-empty errors
    // list does not mean that nothing was stored.
    EXPECT_EQ(r.imported_count, 1u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("档案 lost（来自实例 2） 的 API Key 无法解密，已导入为空，请重新填写: ")) << r.errors[0];
    auto imported = *api_config::list_all_profiles(*local.db);
    ASSERT_EQ(imported.size(), 1u);
    // The key is left empty; the sealed text that this instance could not open is not carried
    // over.
    EXPECT_EQ(imported[0].api_key, "");
}

TEST_F(Instances, OAuthLoginsPreviewAndReplaceTheAccountsOwnProfile) {
    SourceInstance two(roots, {2, false});
    // The stored login has 5 hours left and the live one 30 minutes. The live one still wins
    // below, both in the preview's text and in what is stored, so the choice does not go by the
    // later expiry.
    const std::string stored = at::credentials_text("tok-stored", scope.now_ms + 5 * 3'600'000);
    const std::string live = at::credentials_text("tok-live", scope.now_ms + 30 * 60'000);
    two.add_claude_oauth("o1", "work", stored, "Dev@x.io");
    two.add("r1", "reuse", "claude-code", "_claude_reuse", "");
    // An OAuth row without a payload: there is nothing to import, and the preview has to say so
    // and not fail.
    two.add("o2", "broken", "claude-code", "anthropic-oauth", "", "", "oauth");
    // The source's live login is the same account: the preview says the freshest tokens come.
    write_file(two.at.claude_dir / ".credentials.json", live);
    write_file(two.at.claude_json, R"({"oauthAccount":{"emailAddress":"dev@x.io"}})");
    // The source's Codex login.
    fs::create_directories(two.at.codex_home);
    write_file(two.at.codex_home / "auth.json",
               core::dump_json(json{{"tokens", {{"id_token", jwt({{"email", "c@x.io"}})}, {"access_token", "a"}}}}));
    // This instance already holds the Claude account.
    at::add_oauth(local, "mine", at::credentials_text("tok-old", scope.now_ms), "dev@x.io");

    const json p = preview(2u);
    // Three profile rows and the Codex login make four.
    ASSERT_EQ(p["items"].size(), 4u) << p.dump();  // the live Claude login is the profile's account
    EXPECT_EQ(p["source"]["label"], "实例 2");
    const json* work = item(p, "profile:o1");
    ASSERT_TRUE(work);
    EXPECT_EQ((*work)["detail"], "OAuth: dev@x.io · 剩余 30 分钟 · 将自动同步源最新凭证");
    EXPECT_EQ((*work)["already_exists"], true);
    EXPECT_EQ((*work)["account_key"], "claude-code:dev@x.io");
    EXPECT_EQ((*item(p, "profile:r1"))["reason"], "复用 Claude 认证是虚拟档案，不能作为独立凭证导入");
    EXPECT_EQ((*item(p, "profile:o2"))["reason"], "OAuth 档案缺少凭证数据");
    const json* codex = item(p, "current:codex:oauth");
    ASSERT_TRUE(codex);
    EXPECT_EQ((*codex)["name"], "c@x.io");
    EXPECT_EQ((*codex)["detail"], "当前官方 OAuth: c@x.io");
    EXPECT_EQ((*codex)["already_exists"], false);

    auto r = import(2u, {"profile:o1", "current:codex:oauth", "profile:r1"});
    EXPECT_EQ(r.replaced_count, 1u);
    // The local profile keeps its own name, mine, and only its login changes. The Codex account is
    // new here, so it gets the source's name with the origin suffix.
    EXPECT_EQ(r.replaced_names, (std::vector<std::string>{"mine"}));
    EXPECT_EQ(r.imported_names, (std::vector<std::string>{"c@x.io（来自实例 2）"}));
    // The import refuses the virtual profile with the same words as the preview, so an id sent
    // despite the preview is still turned down.
    EXPECT_EQ(r.errors, (std::vector<std::string>{"复用 Claude 认证是虚拟档案，不能作为独立凭证导入"}));
    // The local profile now holds the source's live credentials, sealed under this instance's key.
    auto mine = *api_config::list_claude_profiles(*local.db);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(api_config::open_oauth_envelope(mine[0])->credentials, live);
    auto codex_rows = *api_config::list_profiles_for_tool(*local.db, "local", "codex");
    ASSERT_EQ(codex_rows.size(), 1u);
    EXPECT_EQ(codex_rows[0].provider, "openai-oauth");
    EXPECT_EQ(codex_rows[0].auth_type, "oauth");
    // decrypt_value is given no key, unlike the source's seal(), so success shows that the payload
    // was sealed again for this instance.
    EXPECT_TRUE(secrets::decrypt_value(*codex_rows[0].oauth_payload));
    // The replaced account and the new one are both reset, in the order of the ids; the refused
    // profile causes no reset.
    EXPECT_EQ(quota->resets, (std::vector<std::string>{"claude-code:dev@x.io", "codex:c@x.io"}));
    // Imported again: the Codex login is now this instance's own and is replaced, not added.
    EXPECT_EQ(import(2u, {"current:codex:oauth"}).replaced_count, 1u);
}

TEST(InstanceNames, LabelsAndAdaptedNames) {
    struct Case {
        std::string source;
        InstanceId from;
        std::string want;
    };
    // Known origin suffixes are taken off the end, also when several are stacked, and then the new
    // one is added. In the third case both suffixes go and "relay" gets the development default's.
    // A suffix that is not an instance label stays part of the name: "朋友" is none, and "实例 x" has
    // no number.
    for (const auto& c : std::vector<Case>{
             {"relay", {2, false}, "relay（来自实例 2）"},
             {"relay（来自实例 2）", {2, false}, "relay（来自实例 2）"},
             {"relay（来自默认实例）（来自[开发] 实例 12）", {std::nullopt, true}, "relay（来自[开发] 默认实例）"},
             {"relay（来自[生产] 默认实例）", {3, false}, "relay（来自实例 3）"},
             {"relay（来自朋友）", {3, false}, "relay（来自朋友）（来自实例 3）"},
             {"relay（来自实例 x）", {3, false}, "relay（来自实例 x）（来自实例 3）"},
         })
        EXPECT_EQ(imported_profile_name(c.source, c.from), c.want) << c.source;
}

TEST(InstanceNames, TokenFreshness) {
    constexpr std::int64_t now = 1'700'000'000'000, minute = 60'000;
    struct Case {
        std::int64_t expires;
        std::string want;
    };
    // Units are cut down, not rounded: 3 hours and 5 ms give 3 hours, and exactly 60 minutes
    // already count as 1 hour. Within a minute on either side of the expiry the text says 0
    // minutes, as -30'000 / 60'000 is 0 in C++; a full minute past is expired. 43'200 minutes are
    // 30 × 24 × 60, or 30 days, where the text changes to the long-unused warning; one minute less
    // does not reach it.
    for (const auto& c : std::vector<Case>{
             {now + 3 * 60 * minute + 5, "剩余 3 小时"},
             {now + 60 * minute, "剩余 1 小时"},
             {now + 59 * minute, "剩余 59 分钟"},
             {now + 30'000, "剩余 0 分钟"},
             {now - 30'000, "剩余 0 分钟"},
             {now - minute, "access token 已过期（启动时自动刷新）"},
             {now - 43'199 * minute, "access token 已过期（启动时自动刷新）"},
             {now - 43'200 * minute, "⚠️ 长时间未使用（30 天前），可能需要重新登录"},
         })
        EXPECT_EQ(describe_token_freshness(c.expires, now), c.want) << c.expires - now;
}

}  // namespace
}  // namespace tarnlex::accounts::instance
