// Who a Codex login is, and what kind of login a file holds.
#include <gtest/gtest.h>

#include "codex_config/fixture.h"
#include "codex_config/identity.h"
#include "core/json_utils.h"

namespace tarnlex::codex_config {
namespace {

using testing::id_token;
using testing::oauth_auth_text;

// Each case pairs a whole auth.json with the identity it must give. No identity at all means the
// ID token is missing or cannot be decoded; an identity with empty fields means it was decoded but
// said nothing usable.
TEST(CodexIdentityParse, ReadsClaimsStrictly) {
    struct Case {
        std::string text;
        std::optional<CodexIdentity> want;
    };
    // The nested claims serve as a fallback. With no top-level plan or account id, "team" and
    // "ns-acct" are taken from here. A top-level claim wins once it is present, even with the
    // wrong type: a plan of 5 gives no plan, not "team".
    const std::string ns = R"("https://api.openai.com/auth": {"chatgpt_account_id": "ns-acct", "chatgpt_plan_type": "team"})";
    // "{"a":1}" is 7 bytes: its base64 ends in one "=".
    const std::string padded_claims = R"({"a":1})";
    // Types are not converted, so an exp of 1.7e9 is dropped because it is not an integer. A
    // payload that is an array, "[1]", still leaves tokens.account_id usable. The same seven bytes
    // of claims are refused with their "=" and accepted without it, and a "+" is refused because
    // it lies outside the base64url alphabet.
    const std::vector<Case> cases = {
        {oauth_auth_text(R"({"email": "a@x.io", "name": "A", "chatgpt_plan_type": "plus", "exp": 1700000000})", "acct-1"),
         CodexIdentity{1700000000, "a@x.io", "plus", "A", "acct-1"}},
        {oauth_auth_text("{" + ns + R"(, "email": ""})"), CodexIdentity{std::nullopt, "", "team", std::nullopt, "ns-acct"}},
        {oauth_auth_text(R"({"chatgpt_account_id": "claim", "exp": 1.7e9, "chatgpt_plan_type": 5, )" + ns + "}"),
         CodexIdentity{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "claim"}},
        // A present account id of the wrong type decides: the claims are not consulted.
        {R"({"tokens": {"account_id": 123, "id_token": ")" + id_token(R"({"chatgpt_account_id": "c"})") + R"("}})",
         CodexIdentity{}},
        {R"({"tokens": {"account_id": "t", "id_token": ")" + id_token("[1]") + R"("}})",
         CodexIdentity{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "t"}},
        {R"({"tokens": {"id_token": ")" + id_token(padded_claims, true) + R"("}})", std::nullopt},
        {R"({"tokens": {"id_token": ")" + id_token(padded_claims) + R"("}})", CodexIdentity{}},
        {R"({"tokens": {"id_token": "a.b+c.d"}})", std::nullopt},
        {R"({"tokens": {"id_token": "abc"}})", std::nullopt},
        {R"({"tokens": {"id_token": ""}})", std::nullopt},
        {R"({"OPENAI_API_KEY": "sk"})", std::nullopt},
        {"  ", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_auth_identity(c.text), c.want) << c.text;
}

TEST(CodexIdentityParse, SameAccountAndKindOfLogin) {
    // The pairs separate the two rules. a and b share an account id, so their different e-mails do
    // not matter; a and e share an e-mail, but their ids differ and decide.
    const CodexIdentity a{1, "A@x.io", {}, {}, "id-1"}, b{2, "other@x.io", {}, {}, "id-1"};
    const CodexIdentity c{1, "a@X.io", {}, {}, {}}, d{1, "A@x.io", {}, {}, {}}, e{1, "A@x.io", {}, {}, "id-2"};
    EXPECT_TRUE(same_identity(a, b));
    EXPECT_TRUE(same_identity(c, d));
    EXPECT_FALSE(same_identity(a, e));
    EXPECT_FALSE(same_identity(a, d));  // exactly one has an account id
    // Two identities with neither id nor e-mail must not match, or unrelated unknown logins would
    // be merged.
    EXPECT_FALSE(same_identity(CodexIdentity{}, CodexIdentity{}));

    using Kind = std::pair<std::string, bool>;
    EXPECT_EQ(classify_auth_text(R"({"tokens": {"refresh_token": "r"}, "OPENAI_API_KEY": "k"})"), Kind("oauth", true));
    // An empty refresh_token does not make a login OAuth, so the key decides the kind. The flag in
    // the pair tells whether a key is there, whatever the kind: it is also true for the OAuth
    // login above.
    EXPECT_EQ(classify_auth_text(R"({"tokens": {"refresh_token": ""}, "OPENAI_API_KEY": "k"})"), Kind("api_key", true));
    EXPECT_EQ(classify_auth_text("{}"), Kind("none", false));
    EXPECT_EQ(classify_auth_text(""), Kind("none", false));
    EXPECT_EQ(core::dump_json(to_json(a)), R"({"email":"A@x.io","plan":null,"name":null,"accountId":"id-1","expiresAt":1})");
}

}  // namespace
}  // namespace tarnlex::codex_config
