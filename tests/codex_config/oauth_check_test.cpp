// The OAuth check of a Codex login: the current auth.json's failures as results, a stored
// profile's failures as errors, expiry with and without a refresh token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_config/fixture.h"
#include "codex_config/fixture.h"
#include "codex_config/oauth_check.h"
#include "codex_config/accounts.h"
#include "core/json_utils.h"
#include "ssh/pool.h"

namespace tarnlex::codex_config {
namespace {

using testing::CodexHome;
using testing::id_token;
using testing::oauth_auth_text;

// Gives each test a fresh profile database and a fresh Codex home, so a stored profile and the
// current auth.json can be set up independently.
struct CodexOAuthCheck : ::testing::Test {
    api_config::testing::ProfileDb store;
    CodexHome codex;
    database::Database& db() { return *store.db; }
    // No profile id means the current auth.json is checked. The result is dereferenced without a
    // test, so a failure of the current login has to arrive as a result with ok false. The time is
    // passed in, which keeps expiry independent of the clock.
    api_config::TestResult current(std::int64_t now = 500) { return *test_codex_oauth_credentials(db(), std::nullopt, now); }
};

TEST_F(CodexOAuthCheck, TheCurrentLoginsFailuresAreResults) {
    struct Case {
        std::optional<std::string> file;
        std::string message;
    };
    // The cases follow how far the check gets: no file, a blank file, no usable tokens, tokens
    // without an ID token. A tokens object holding just an empty id_token is reported like a
    // missing one, while an access_token is enough to reach the more specific message about the ID
    // token.
    const std::vector<Case> cases = {
        {std::nullopt, "当前未登录 Codex 账号（~/.codex/auth.json 不存在）"},
        {" \n", "当前未登录 Codex 账号（auth.json 为空）"},
        {R"({"OPENAI_API_KEY": "sk"})", "当前 auth.json 不是 OAuth 模式（缺少 tokens 字段），无法导入为 OAuth 档案"},
        {R"({"tokens": {"id_token": ""}})", "当前 auth.json 不是 OAuth 模式（缺少 tokens 字段），无法导入为 OAuth 档案"},
        {R"({"tokens": {"access_token": "at"}})", "auth.json 里没有 tokens.id_token（未登录，或只配了 API Key 而非 OAuth）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Removing the file first keeps one case's text from leaking into the next and makes the
        // case without a file real. Removing a file that is not there is no error.
        std::filesystem::remove(codex / "auth.json");
        if (c.file) codex.put("auth.json", *c.file);
        auto r = current();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message_code, "oauth_no_credentials");
        EXPECT_EQ(r.message, c.message);
    }
    // The rest of this message is the parser's own wording, so only the prefix is compared.
    codex.put("auth.json", "{not json");
    EXPECT_TRUE(current().message.starts_with("解析 auth.json 失败: ")) << current().message;
}

TEST_F(CodexOAuthCheck, ExpiryAndWhoTheLoginIs) {
    // The helper adds the refresh token "rt", so this one file serves both checks: at 500 its exp
    // of 900 lies ahead, at 900 it has run out.
    codex.put("auth.json", oauth_auth_text(R"({"email": "a@x.io", "exp": 900, "chatgpt_plan_type": "plus"})"));
    auto valid = current(500);
    EXPECT_TRUE(valid.ok);
    EXPECT_EQ(valid.message_code, "oauth_local_valid");
    EXPECT_EQ(valid.message, "本地凭证有效（a@x.io · plus）");

    // Expired at exactly now: pending while a refresh token is there, expired without one.
    auto pending = current(900);
    EXPECT_TRUE(pending.ok);
    EXPECT_EQ(pending.message_code, "oauth_pending_refresh");
    EXPECT_EQ(pending.message, "id_token 已于 unix_sec=900 过期，但 refresh_token 仍在：启动会话时 codex 会自动续期");
    // This login is built by hand because the helper would put in a real refresh token. One made
    // of blanks counts as missing, so exp 100 at time 500 is a plain expiry.
    nlohmann::json no_refresh = {{"tokens", {{"id_token", id_token(R"({"name": "Ann", "exp": 100})")}, {"refresh_token", "  "}}}};
    codex.put("auth.json", core::dump_json(no_refresh));
    auto expired = current(500);
    EXPECT_FALSE(expired.ok);
    EXPECT_EQ(expired.message_code, "oauth_expired");
    EXPECT_EQ(expired.message, "id_token 已于 unix_sec=100 过期，且 refresh_token 缺失");

    // Without an exp claim the login does not count as expired, even with no refresh token. The
    // missing e-mail and plan show as the placeholder for an unknown account and "-".
    codex.put("auth.json", core::dump_json(nlohmann::json{{"tokens", {{"id_token", id_token(R"({"sub": "x"})")}}}}));
    EXPECT_EQ(current().message, "本地凭证有效（未知账号 · -）");
}

TEST_F(CodexOAuthCheck, AStoredProfilesProblemsAreErrors) {
    // Unlike the current login, a profile asked for by id reports its problems through error(), so
    // a caller has to handle both channels.
    EXPECT_EQ(test_codex_oauth_credentials(db(), std::string("nope"), 500).error(), "OAuth profile 'nope' not found");
    auto key = store.add("k", "local", "codex", "openai", "sk-1", "");
    EXPECT_EQ(test_codex_oauth_credentials(db(), key, 500).error(), "profile '" + key + "' is not OAuth");

    ssh::SshConnectionPool pool;
    // The import copies the login into the database while the file exists. Its exp of 900 is later
    // than the 500 used below, and it has no plan, which explains the "-" in the expected message.
    codex.put("auth.json", oauth_auth_text(R"({"email": "b@x.io", "exp": 900})", "acct-b"));
    auto imported = import_codex_oauth_as_profile(db(), pool, "b", "local");
    ASSERT_TRUE(imported) << imported.error();
    std::filesystem::remove(codex / "auth.json");  // the stored login is checked, not the file
    auto r = test_codex_oauth_credentials(db(), imported->id, 500);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message, "本地凭证有效（b@x.io · -）");
}

}  // namespace
}  // namespace tarnlex::codex_config
