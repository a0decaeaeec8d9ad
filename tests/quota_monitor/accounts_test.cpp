// Watched accounts: keys, merging, current logins and the incomplete flag.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "quota_monitor/accounts.h"
#include "quota_monitor/fixture.h"

namespace tarnlex::quota_monitor {
namespace {

using testing::claude_credentials;
using testing::jwt;
using testing::now_ms;
using testing::QuotaDb;
using tarnlex::testing::write_file;

TEST(AccountKey, Table) {
    struct Case {
        std::string tool;
        std::optional<std::string> identity, profile;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"kimi-code", "U-8841", std::nullopt, "kimi-code:u-8841"},
        {"claude-code", "  Ann@X.IO \t", "p1", "claude-code:ann@x.io"},
        {"claude-code", "ÄNN@X.IO", std::nullopt, "claude-code:änn@x.io"},
        {"minimax", std::nullopt, "p9", "minimax:profile:p9"},
        {"claude-code", "   ", std::nullopt, "claude-code:profile:unknown"},
        {"Codex", "a@x.io", std::nullopt, "Codex:a@x.io"},
    };
    for (const auto& c : cases) EXPECT_EQ(account_key(c.tool, c.identity, c.profile), c.key) << c.key;
}

class Accounts : public QuotaDb {
protected:
    // Each call builds its own ProfileSource, so nothing a source holds can carry over when a test
    // changes the table or the files between two calls.
    AccountEnumeration listed(std::string_view tool) {
        ProfileSource source(*db);
        return enumerate_accounts(source, tool);
    }
    // A login needs both files: the token is in one and the e-mail in the other. The address is
    // pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    void claude_login(const std::string& email) {
        write_file(homes.claude / ".credentials.json", claude_credentials("cur", now_ms() + 3'600'000));
        write_file(homes.claude / ".claude.json", R"({"oauthAccount":{"emailAddress":")" + email + "\"}}");
    }
};

TEST_F(Accounts, ClaudeProfilesMergeIntoTheCurrentLoginAndEachOther) {
    claude_login("Ann@x.io");
    // This address differs from the login only in case and outer spaces, so the profile is linked
    // to the login's entry and gets none of its own.
    const auto same = add_claude_oauth("same", claude_credentials("a", now_ms()), std::string(" ann@X.io "));
    const auto other1 = add_claude_oauth("o1", claude_credentials("b", now_ms()), std::string("bob@x.io"));
    const auto other2 = add_claude_oauth("o2", claude_credentials("c", now_ms()), std::string("BOB@x.io"));
    // Without credentials this profile yields no account, and skipping it does not set the
    // incomplete flag.
    add_claude_oauth("no creds", "", std::string("zed@x.io"));
    auto e = listed("claude-code");
    EXPECT_FALSE(e.incomplete);
    ASSERT_EQ(e.accounts.size(), 2u);
    EXPECT_EQ(e.accounts[0].account_key, "claude-code:ann@x.io");
    EXPECT_TRUE(e.accounts[0].is_current_login);
    EXPECT_EQ(e.accounts[0].linked_profile_ids, std::vector<std::string>{same});
    // A linked profile does not lend its id to the current login's entry. In a group made of
    // profiles alone, the first one supplies profile_id and also stays in the linked list.
    EXPECT_FALSE(e.accounts[0].profile_id);
    EXPECT_EQ(e.accounts[1].account_key, "claude-code:bob@x.io");
    EXPECT_EQ(e.accounts[1].profile_id, other1);
    EXPECT_EQ(e.accounts[1].linked_profile_ids, (std::vector<std::string>{other1, other2}));
}

TEST_F(Accounts, AnUnreadableProfileListMakesProfileToolsIncomplete) {
    claude_login("ann@x.io");
    // Renaming the table makes profile reads fail while the database stays open, and the login,
    // which lives in files, is not touched.
    exec("ALTER TABLE api_profiles RENAME TO api_profiles_gone");
    auto claude = listed("claude-code");
    EXPECT_TRUE(claude.incomplete);
    ASSERT_EQ(claude.accounts.size(), 1u);  // the current login is still seen
    EXPECT_TRUE(listed("minimax").incomplete);
    EXPECT_TRUE(listed("kimi-code").incomplete);
    // For gemini an empty list is a complete answer, even while the profile table cannot be read.
    EXPECT_FALSE(listed("gemini").incomplete);
    EXPECT_TRUE(listed("gemini").accounts.empty());
}

TEST_F(Accounts, CurrentLoginsOfTheOtherTools) {
    // Codex: an account id on one side only never matches, even with equal e-mails.
    const auto id_token = jwt(R"({"email":"cx@x.io","exp":9999999999})");
    write_file(homes.root.path() / ".codex/auth.json", R"({"tokens":{"id_token":")" + id_token + "\"}}");
    // This profile is neither linked to the login nor listed as a second account, which is why the
    // count below is 1.
    add_oauth("codex", "with account", R"({"tokens":{"id_token":")" + id_token + R"(","account_id":"acc-1"}})");
    // Neither this profile nor the login carries an account id, so here the equal e-mails decide
    // and the two merge.
    const auto twin = add_oauth("codex", "twin", R"({"tokens":{"id_token":")" + id_token + "\"}}");
    auto codex = listed("codex");
    ASSERT_EQ(codex.accounts.size(), 1u);
    EXPECT_EQ(codex.accounts[0].account_key, "codex:cx@x.io");
    EXPECT_EQ(codex.accounts[0].linked_profile_ids, std::vector<std::string>{twin});

    // MiniMax: by provider, whatever the tool; a blank key is skipped.
    const auto mm = add_profile("MM", "claude-code", "minimax", "sk-mm");
    add_profile("blank", "claude-code", "minimax", "  ");
    auto minimax = listed("minimax");
    ASSERT_EQ(minimax.accounts.size(), 1u);
    EXPECT_EQ(minimax.accounts[0].account_key, "minimax:profile:" + mm);
    // An API key has no address of its own, so the profile's name is shown in the e-mail field.
    EXPECT_EQ(minimax.accounts[0].email, "MM");

    // OpenCode Go: a blank variable falls back to auth.json.
    tarnlex::testing::ScopedEnv blank("OPENCODE_GO_API_KEY", "   ");
    EXPECT_TRUE(listed("opencode").accounts.empty());
    write_file(homes.root.path() / "share/opencode/auth.json", R"({"opencode-go":{"type":"api","key":" k-1 "}})");
    // The variable is still blank here, so the key can only have come from the file, with its
    // outer spaces removed.
    EXPECT_EQ(opencode_go_key(), "k-1");
    ASSERT_EQ(listed("opencode").accounts.size(), 1u);
    // The account key is a fixed text and does not contain the API key.
    EXPECT_EQ(listed("opencode").accounts[0].account_key, "opencode:zen/go");

    // Kimi: the current login's user id, a profile's key without identity.
    write_file(homes.root.path() / ".kimi-code/credentials/kimi.json",
               R"({"access_token":")" + jwt(R"({"user_id":"U-7"})") + "\"}");
    const auto keyed = add_profile("kimi key", "kimi-code", "kimi", "sk-kimi");
    auto kimi = listed("kimi-code");
    ASSERT_EQ(kimi.accounts.size(), 2u);
    EXPECT_EQ(kimi.accounts[0].account_key, "kimi-code:u-7");
    // The current login is listed first. The keyed profile has no user id to compare, so it stays
    // a separate account under its profile id.
    EXPECT_EQ(kimi.accounts[1].account_key, "kimi-code:profile:" + keyed);
}

// Claude payloads carry the e-mail beside the credentials, while for Codex it is read from the
// claims inside id_token. Both are trimmed or lower-cased as the rows show, a blank one becomes
// nullopt, and another tool gives nullopt even when an email member is present.
TEST(OauthPayloadEmail, ClaudeAndCodex) {
    EXPECT_EQ(oauth_payload_email("claude-code", R"({"v":1,"credentials":"{}","email":" A@X.io "})"), "a@x.io");
    EXPECT_EQ(oauth_payload_email("claude-code", R"({"email":"  "})"), std::nullopt);
    EXPECT_EQ(oauth_payload_email("codex", R"({"tokens":{"id_token":")" + jwt(R"({"email":"C@x.io"})") + "\"}}"), "c@x.io");
    EXPECT_EQ(oauth_payload_email("grok", R"({"email":"g@x.io"})"), std::nullopt);
}

}  // namespace
}  // namespace tarnlex::quota_monitor
