// Account info and auth status, on this machine and on a host, from the same table of files.
#include <gtest/gtest.h>

#include "accounts/account_info.h"
#include "accounts/remote_host.h"
#include "core/json_utils.h"

namespace tarnlex::accounts {
namespace {

namespace fs = std::filesystem;
using api_config::testing::add_oauth;
using api_config::testing::credentials_text;
using tarnlex::testing::write_file;

struct Files {
    std::optional<std::string> credentials, official_backup, settings, claude_json;
};

// Lays the files out in a Claude folder and at the .claude.json path, removing the others.
void lay_out(const fs::path& claude_dir, const fs::path& claude_json, const Files& f) {
    auto put = [](const fs::path& path, const std::optional<std::string>& text) {
        if (text) write_file(path, *text);
        else fs::remove(path);
    };
    put(claude_dir / ".credentials.json", f.credentials);
    put(claude_dir / ".credentials.json.official-backup", f.official_backup);
    put(claude_dir / "settings.json", f.settings);
    put(claude_json, f.claude_json);
}

struct Case {
    const char* name;
    Files files;
    const char* info;    // account info as JSON text
    const char* status;  // auth status as JSON text
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"nothing", {}, "null", R"({"hasOAuth":false,"hasApiKey":false,"currentBaseUrl":null,"mode":"none"})"},
        {"signed in",
         {R"({"claudeAiOauth":{"accessToken":"t","subscriptionType":"max","expiresAt":1700000000000}})", {}, {},
          R"({"oauthAccount":{"emailAddress":"me@info.io"}})"},
         R"({"email":"me@info.io","plan":"max","expiresAt":1700000000000})",
         R"({"hasOAuth":true,"hasApiKey":false,"currentBaseUrl":null,"mode":"oauth"})"},
        {"no claudeAiOauth, e-mail at the top level",
         {R"({"other":{"expiresAt":1.5}})", {}, {}, R"({"email":"top@info.io"})"},
         R"({"email":"top@info.io","plan":null,"expiresAt":null})",
         R"({"hasOAuth":true,"hasApiKey":false,"currentBaseUrl":null,"mode":"oauth"})"},
        {"fractional expiresAt",
         {R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1700000000000.5}})", {}, {}, {}},
         "null", R"({"hasOAuth":true,"hasApiKey":false,"currentBaseUrl":null,"mode":"oauth"})"},
        {"parked login, API key wins",
         {{}, R"({"claudeAiOauth":{}})", R"({"env":{"ANTHROPIC_API_KEY":"sk","ANTHROPIC_BASE_URL":"https://gw"}})", {}},
         "null", R"({"hasOAuth":true,"hasApiKey":true,"currentBaseUrl":"https://gw","mode":"api_key"})"},
        {"empty API key hides the auth token; empty base URL kept",
         {{}, {}, R"({"env":{"ANTHROPIC_API_KEY":"","ANTHROPIC_AUTH_TOKEN":"tok","ANTHROPIC_BASE_URL":""}})", {}},
         "null", R"({"hasOAuth":false,"hasApiKey":false,"currentBaseUrl":"","mode":"none"})"},
        {"auth token alone",
         {{}, {}, R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok","ANTHROPIC_BASE_URL":7}})", {}},
         "null", R"({"hasOAuth":false,"hasApiKey":true,"currentBaseUrl":null,"mode":"api_key"})"},
        {"unparsable settings", {{}, {}, "{env", {}}, "null",
         R"({"hasOAuth":false,"hasApiKey":false,"currentBaseUrl":null,"mode":"none"})"},
    };
    return table;
}

std::string info_text(const Fallible<std::optional<ClaudeAccountInfo>>& info) {
    if (!info) return "error: " + info.error();
    return *info ? core::dump_json(to_json(**info)) : "null";
}

TEST(AccountInfo, LocalTable) {
    api_config::testing::ProfileDb store;
    api_config::testing::ClaudeHome home;
    ssh::SshConnectionPool pool;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        lay_out(home.config, home / ".claude.json", c.files);
        EXPECT_EQ(info_text(get_claude_account_info(*store.db, pool, std::nullopt, "local")), c.info);
        EXPECT_EQ(core::dump_json(to_json(*get_claude_auth_status(pool, "local"))), c.status);
    }
}

TEST(AccountInfo, RemoteTableAndAnUnreachableHost) {
    testing::RemoteHost h;
    SKIP_WITHOUT_HOST(h);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        fs::create_directories(h.home() / ".claude");
        lay_out(h.home() / ".claude", h.home() / ".claude.json", c.files);
        EXPECT_EQ(info_text(get_claude_account_info(*h.store.db, h.pool, std::nullopt, h.ws)), c.info);
        EXPECT_EQ(core::dump_json(to_json(*get_claude_auth_status(h.pool, h.ws))), c.status);
    }
    EXPECT_EQ(core::dump_json(to_json(*get_claude_auth_status(h.pool, "remote:elsewhere"))),
              R"({"hasOAuth":false,"hasApiKey":false,"currentBaseUrl":null,"mode":"none"})");
    const auto unreachable = get_claude_account_info(*h.store.db, h.pool, std::nullopt, "remote:elsewhere");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("读取远程凭证失败: ")) << unreachable.error();
}

TEST(AccountInfo, OfAStoredProfile) {
    api_config::testing::ProfileDb store;
    api_config::testing::ClaudeHome home;
    ssh::SshConnectionPool pool;
    write_file(home / ".credentials.json", credentials_text("current", 1));
    const std::string oauth = add_oauth(store, "o", credentials_text("stored", 1800000000000), "stored@info.io");
    const std::string key = store.add("key");
    EXPECT_EQ(info_text(get_claude_account_info(*store.db, pool, oauth, "remote:ignored")),
              R"({"email":"stored@info.io","plan":"max","expiresAt":1800000000000})");
    EXPECT_EQ(info_text(get_claude_account_info(*store.db, pool, key, "local")), "null");
    EXPECT_EQ(info_text(get_claude_account_info(*store.db, pool, std::string("missing"), "local")), "null");
    store.exec("UPDATE api_profiles SET oauth_payload = 'enc:v1:broken' WHERE id = '" + oauth + "'");
    EXPECT_TRUE(info_text(get_claude_account_info(*store.db, pool, oauth, "local")).starts_with("error: "));
}

}  // namespace
}  // namespace tarnlex::accounts
