// Codex logins and profiles: import, account info, auth status, the vault hand-back and switching.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <nlohmann/json.hpp>

#include "api_config/fixture.h"
#include "api_config/profile_store.h"
#include "api_config/vault_link.h"
#include "codex_config/accounts.h"
#include "codex_config/document.h"
#include "codex_config/fixture.h"
#include "codex_config/profiles.h"
#include "ssh/pool.h"

namespace tarnlex::codex_config {
namespace {

using testing::CodexHome;
using testing::oauth_auth_text;

// Shares one database, one Codex home and one pool within a test, so a call that changes both the
// profile rows and the files can be checked on both sides.
struct CodexProfiles : ::testing::Test {
    api_config::testing::ProfileDb store;
    CodexHome codex;
    ssh::SshConnectionPool pool;
    database::Database& db() { return *store.db; }
    std::vector<api_config::ApiProfile> listed() { return *api_config::list_profiles_for_tool(db(), "local", "codex"); }
};

TEST_F(CodexProfiles, ImportKeepsOneProfilePerAccountAndReportsWhoItIs) {
    // There is no auth.json yet either, so this also fixes the order of the checks: the name is
    // trimmed and refused before the login is read.
    EXPECT_EQ(import_codex_oauth_as_profile(db(), pool, "   ", "local").error(), "档案名称不能为空");
    EXPECT_EQ(import_codex_oauth_as_profile(db(), pool, "a", "local").error(), "当前未登录 Codex 账号（auth.json 不存在）");
    codex.put("auth.json", R"({"OPENAI_API_KEY": "sk"})");
    EXPECT_TRUE(import_codex_oauth_as_profile(db(), pool, "a", "local").error().starts_with("当前 auth.json 不是 OAuth 模式"));

    codex.put("auth.json", oauth_auth_text(R"({"email": "one@x.io", "exp": 100})", "acct-1"));
    auto first = import_codex_oauth_as_profile(db(), pool, " first ", "local");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->name, "first");
    EXPECT_EQ(first->provider, "openai-oauth");
    EXPECT_EQ(first->auth_type, "oauth");
    EXPECT_FALSE(first->is_active);
    // The e-mail and expiry change but the account id stays acct-1. The import must therefore find
    // the first profile again and update its name and login, keeping the row's id, instead of
    // adding a second row.
    codex.put("auth.json", oauth_auth_text(R"({"email": "renamed@x.io", "exp": 200})", "acct-1"));
    auto second = import_codex_oauth_as_profile(db(), pool, "second", "local");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].name, "second");
    // The stored login is the latest file's text byte for byte, so it can be written back
    // unchanged on a switch.
    EXPECT_EQ(*oauth_profile_auth_json(listed()[0]), codex.get("auth.json"));

    // With a profile id the login comes from the stored profile, so the last argument has no
    // influence here.
    auto info = codex_account_info(db(), pool, first->id, "ignored");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)->email, "renamed@x.io");
    EXPECT_EQ((*info)->exp, 200);
    // An unknown id is a success holding nothing, not an error; the outer and the inner value have
    // to be checked separately.
    EXPECT_TRUE(!codex_account_info(db(), pool, std::string("no-such-id"), "local")->has_value());

    auto status = *codex_auth_status(pool, "local");
    EXPECT_EQ(status.mode, "oauth");
    EXPECT_EQ(status.auth_file_path, (codex / "auth.json").string());
    EXPECT_FALSE(status.env_api_key_conflict);
    {
        // The conflict flag is set by the variable's presence in the environment while auth.json
        // holds an OAuth login. It is false just before this block, with the same file.
        tarnlex::testing::ScopedEnv key("OPENAI_API_KEY", "sk-env");
        EXPECT_TRUE(codex_auth_status(pool, "local")->env_api_key_conflict);
    }
    std::filesystem::remove(codex / "auth.json");
    status = *codex_auth_status(pool, "local");
    EXPECT_EQ(status.mode, "none");
    EXPECT_FALSE(status.auth_file_exists);
    EXPECT_TRUE(!codex_account_info(db(), pool, std::nullopt, "local")->has_value());
}

TEST_F(CodexProfiles, TwoAccountsOnOneEmailEachGetTheirOwnLoginBack) {
    // The two e-mails differ only in case while the account ids differ, so anything keyed on the
    // e-mail alone would mix up these logins. The later exp, 999 against 100, makes b the fresher
    // one.
    const std::string a = oauth_auth_text(R"({"email": "shared@x.io", "exp": 100})", "acct-a");
    const std::string b = oauth_auth_text(R"({"email": "Shared@x.io", "exp": 999})", "acct-b");
    codex.put("auth.json", a);
    auto pa = *import_codex_oauth_as_profile(db(), pool, "a", "local");
    codex.put("auth.json", b);
    auto pb = *import_codex_oauth_as_profile(db(), pool, "b", "local");
    ASSERT_NE(pa.id, pb.id);
    // The vault's slot for the e-mail now holds b's fresher login.
    EXPECT_EQ(api_config::vault_lookup_credentials("codex", std::string("shared@x.io")), b);
    // The vault would answer with b for this e-mail. The profile has to compare the account as
    // well and fall back to its own stored login; otherwise a would be handed b's credentials.
    EXPECT_EQ(*oauth_profile_auth_json(pa), a);
    EXPECT_EQ(*oauth_profile_auth_json(pb), b);

    // Switching to a writes a's login, not the vault's.
    ASSERT_TRUE(switch_codex_api_profile(db(), pool, pa.id, "local"));
    EXPECT_EQ(codex.get("auth.json"), a);
    EXPECT_TRUE(api_config::get_profile(db(), pa.id).value()->is_active);
}

TEST_F(CodexProfiles, ProfileCommandsAndTheLocalSwitch) {
    const CodexProfileFields fields{"p", "deepseek", "sk-1", "https://api.example.com/v1", "deepseek-chat", false};
    auto created = create_codex_api_profile(db(), fields, "local");
    ASSERT_TRUE(created);
    EXPECT_FALSE(codex.has("config.toml"));  // neither applied nor active
    EXPECT_EQ(update_codex_api_profile(db(), "nope", fields).error(), "Codex 配置 'nope' 不存在");
    EXPECT_EQ(delete_codex_api_profile(db(), "nope").error(), "Codex 配置 'nope' 不存在");

    // Switching is what writes the files: the profile's provider name becomes model_provider, and
    // the row is marked active.
    ASSERT_TRUE(switch_codex_api_profile(db(), pool, created->id, "local"));
    auto doc = *parse_config_text(codex.get("config.toml"));
    EXPECT_EQ(doc["model_provider"].value<std::string>(), "deepseek");
    auto changed = fields;
    changed.model = "glm-5";
    ASSERT_TRUE(update_codex_api_profile(db(), created->id, changed));  // active: applied at once
    EXPECT_EQ(parse_config_text(codex.get("config.toml"))->at_path("model").value<std::string>(), "glm-5");

    // A switch whose apply fails leaves the previous profile active.
    auto other = *create_codex_api_profile(db(), fields, "local");
    // The broken text makes the apply fail, since the existing config.toml cannot be parsed. The
    // active mark must move only after a successful apply, or the database would name a profile
    // that Codex is not using.
    codex.put("config.toml", "[broken");
    EXPECT_FALSE(switch_codex_api_profile(db(), pool, other.id, "local"));
    EXPECT_TRUE(api_config::get_profile(db(), created->id).value()->is_active);
    EXPECT_FALSE(api_config::get_profile(db(), other.id).value()->is_active);

    // No profile: every profile inactive, auth.json "{}", no selection left.
    codex.put("config.toml", "model = \"m\"\n[model_providers.deepseek]\nx_tarnlex_managed = true\n");
    ASSERT_TRUE(switch_codex_api_profile(db(), pool, std::nullopt, "local"));
    for (const auto& p : listed()) EXPECT_FALSE(p.is_active);
    EXPECT_EQ(codex.get("auth.json"), "{}");
    EXPECT_TRUE(parse_config_text(codex.get("config.toml"))->empty());
    // An id without a row: success, nothing active.
    ASSERT_TRUE(switch_codex_api_profile(db(), pool, created->id, "local"));
    ASSERT_TRUE(delete_codex_api_profile(db(), created->id));
    ASSERT_TRUE(switch_codex_api_profile(db(), pool, created->id, "local"));
    for (const auto& p : listed()) EXPECT_FALSE(p.is_active);
}

}  // namespace
}  // namespace tarnlex::codex_config
