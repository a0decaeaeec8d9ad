// Copying profiles between workspaces: candidates with their URL risk, and per-item errors.
#include <gtest/gtest.h>

#include "api_config/fixture.h"
#include "api_config/profile_copy.h"
#include "core/json_utils.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;

// The reason texts are taken from one sample address per class, so the table checks that every
// address of a class gives the same text. The expectations after the table pin the texts
// themselves; without them a wrong wording would match itself.
TEST(ProfileCopy, UrlRiskTable) {
    const std::string loopback = url_risk("http://127.0.0.1").reason;
    const std::string listen_all = url_risk("0.0.0.0").reason;
    const std::string lan = url_risk("10.0.0.1").reason;
    struct Case {
        std::string url, risk, reason;
    };
    const std::vector<Case> cases = {
        {"", "none", ""},
        {"   ", "none", ""},
        {"http://127.0.0.1:8080/v1", "local-only", loopback},
        {"http://127.0.0.2", "local-only", loopback},
        {"127.8.0.1", "local-only", loopback},
        {"https://user:pw@LocalHost:3000/x", "local-only", loopback},
        {"http://[::1]:8080/v1", "local-only", loopback},
        {"http://[::1]", "local-only", loopback},
        {"http://0.0.0.0:15900", "local-only", listen_all},
        {"https://me@192.168.1.5:8443/api/v1", "lan-only", lan},
        {"http://172.20.1.5", "lan-only", lan},
        {"http://172.16.0.1", "lan-only", lan},
        {"http://172.31.255.255", "lan-only", lan},
        {"http://169.254.1.1", "lan-only", lan},
        {"http://172.32.0.1", "none", ""},
        {"http://172.15.0.1", "none", ""},
        {"http://192.169.1.1", "none", ""},
        {"http://10.1.2", "lan-only", lan},  // 10.1.0.2, as resolvers read it
        {"http://2130706433:8080", "local-only", loopback},
        {"http://0x7f.1/v1", "local-only", loopback},
        {"http://[::ffff:127.0.0.1]:8080", "local-only", loopback},
        {"http://localhost.:3000", "local-only", loopback},
        {"http://0:15900", "local-only", listen_all},
        {"http://[fd00::5]/v1", "lan-only", lan},
        {"http://nas.local:8080", "lan-only", lan},
        {"http://10.1.2.300", "none", ""},
        {"http://10.1.2.3.4", "none", ""},
        {"https://api.example.com", "none", ""},
    };
    EXPECT_TRUE(loopback.starts_with("这是本机环回地址"));
    EXPECT_TRUE(listen_all.starts_with("0.0.0.0 是监听地址不是访问地址"));
    EXPECT_EQ(lan, "这是内网地址，只有当远程主机与它在同一个局域网时才通。");
    // The address is added to the message because all rows share this one expectation.
    for (const auto& c : cases) EXPECT_EQ(url_risk(c.url), (UrlRisk{c.risk, c.reason})) << c.url;
}

TEST(ProfileCopy, CandidatesSkipLoginsAndNamesTheTargetHas) {
    ProfileDb t;
    // The same name with a different address in each workspace: the name alone is enough to keep
    // the local one off the list.
    t.add("shared-name", "remote:h", "claude-code", "custom", "k", "https://a");
    t.add("shared-name", "local", "claude-code", "custom", "k2", "https://different");
    auto lan = t.add("lan", "local", "claude-code", "custom", "k", "http://192.168.1.5:3000");
    auto login = t.add("login", "local", "claude-code", "anthropic-oauth", "");
    // add() takes no auth type, so the row becomes a login here. Along with the codex row it
    // leaves "lan" as the only candidate.
    t.exec("UPDATE api_profiles SET auth_type = 'oauth' WHERE id = '" + login + "'");
    t.add("codex one", "local", "codex");

    auto candidates = list_workspace_copy_candidates(*t.db, "local", "remote:h", "claude-code");
    ASSERT_TRUE(candidates);
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(candidates->size(), 1u);
    EXPECT_EQ(candidates->front().id, lan);
    EXPECT_EQ(candidates->front().url_risk, "lan-only");
    // Comparing dumped text with an ordered_json also fixes the member order and the camel-case
    // names, which comparing plain json objects would not.
    EXPECT_EQ(core::dump_json(to_json(candidates->front())),
              core::dump_json(nlohmann::ordered_json({{"id", lan}, {"name", "lan"}, {"provider", "custom"}, {"baseUrl", "http://192.168.1.5:3000"},
                                      {"model", ""}, {"urlRisk", "lan-only"}, {"riskReason", candidates->front().risk_reason}})));
    // With source and target the same, nothing is offered, although "lan" is otherwise eligible.
    EXPECT_TRUE(list_workspace_copy_candidates(*t.db, "local", "local", "claude-code")->empty());
}

TEST(ProfileCopy, EachItemSucceedsOrFailsOnItsOwn) {
    ProfileDb t;
    auto source = t.add("relay", "local", "claude-code", "custom", "sk-copy-me", "https://relay");
    // Each column gets a value other than the usual one, so the checks below can tell a copied
    // member from a default. The active flag is the exception that must not travel.
    t.exec("UPDATE api_profiles SET use_proxy = 1, key_auth_type = 'auth_token', model = 'm', is_active = 1 WHERE id = '" + source + "'");
    auto login = t.add("Login", "local", "claude-code", "anthropic-oauth", "");
    t.exec("UPDATE api_profiles SET auth_type = 'oauth', oauth_payload = 'enc:v1:x' WHERE id = '" + login + "'");

    // The optionals are the new address and the new name. A missing one keeps the source's value,
    // while an empty name is taken as given. The same source appears twice and is copied twice.
    std::vector<CopyItem> items = {
        {"gone-id", std::nullopt, std::nullopt},
        {source, std::string("  https://remote.example//  "), std::string("")},
        {login, std::nullopt, std::nullopt},
        {source, std::nullopt, std::nullopt},
    };
    auto result = copy_profiles_to_workspace(*t.db, items, "remote:h2");
    // Errors keep the order of the items, and a failed item does not stop the ones after it.
    EXPECT_EQ(result.errors, (std::vector<std::string>{"源档案 gone-id 已不存在", "Login：登录态档案无法跨机器搬运"}));
    ASSERT_EQ(result.created.size(), 2u);

    // created holds successes only, so its indexes do not match those of items: created[0] comes
    // from items[1] and created[1] from items[3]. The address loses its outer blanks and both
    // trailing slashes.
    auto copy = **get_profile(*t.db, result.created[0]);
    EXPECT_EQ(copy.name, "");
    EXPECT_EQ(copy.base_url, "https://remote.example");
    EXPECT_EQ(copy.api_key, "sk-copy-me");
    EXPECT_EQ(copy.workspace_id, "remote:h2");
    EXPECT_TRUE(copy.use_proxy);
    EXPECT_EQ(copy.key_auth_type, "auth_token");
    EXPECT_EQ(copy.model, "m");
    EXPECT_FALSE(copy.is_active);
    EXPECT_EQ(copy.auth_type, "api_key");
    // Read with plain SQL to see the stored form: the copy's key is sealed in its own row as well.
    EXPECT_TRUE(t.scalar("SELECT api_key FROM api_profiles WHERE id = '" + copy.id + "'").starts_with("enc:v1:"));
    auto plain = **get_profile(*t.db, result.created[1]);
    EXPECT_EQ(plain.name, "relay");
    EXPECT_EQ(plain.base_url, "https://relay");
    EXPECT_EQ(core::dump_json(to_json(result)), core::dump_json(nlohmann::ordered_json({{"created", result.created}, {"errors", result.errors}})));
}
