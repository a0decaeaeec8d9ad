// Pi profiles from other tools' profiles: the candidate table and the per-item import.
#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "tool_config/pi/cross_import.h"
#include "tool_config/pi_fixture.h"

namespace tarnlex::tool_config::pi::test {
namespace {

using nlohmann::json;

using PiCrossImport = PiTest;

// Each row becomes one stored profile, and `ids` runs parallel to `rows`. A candidate is traced
// back to its row by the position of its id, so the test does not depend on the listing's order.
TEST_F(PiCrossImport, CandidatesNameTheirPiProviderOrWhyNot) {
    struct Row {
        std::string tool, provider, base_url;
        // Held as JSON so that a row can say null. In each row exactly one of the two is null: a
        // candidate has either a target provider or a reason why it has none.
        json target, blocked;
    };
    // The source's provider name can decide the target as well as the tool: claude-code with
    // "openai_compat" goes to "openai-compat", with "custom" to "anthropic". A base URL of blanks
    // counts as no URL at all.
    const std::vector<Row> rows = {
        {"claude-code", "openai_compat", "https://c", "openai-compat", nullptr},
        {"claude-code", "custom", "https://c", "anthropic", nullptr},
        {"codex", "x", "https://c", "openai-compat", nullptr},
        {"codex", "x", "   ", nullptr, "该档案没有接口地址，无法判断它连的是哪里"},
        {"gemini", "x", "https://g", "google", nullptr},
        {"grok", "x", "https://g", "openai-compat", nullptr},
        {"kimi-code", "kimi", "https://k", "kimi-coding", nullptr},
        {"opencode", "_claude_reuse", "https://o", "anthropic", nullptr},
        {"opencode", "deepseek", "https://o", "openai-compat", nullptr},
        {"codebuddy", "x", "https://b", nullptr, "暂不支持从 codebuddy 导入"},
    };
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(profiles_.add("n", "local", r.tool, r.provider, "k", r.base_url, "m"));
    // Neither this profile nor the next may be listed: one already belongs to Pi, the other to
    // another workspace. The expected size is therefore the rows plus one, the extra being the
    // login below.
    profiles_.add("pi own", "local", "pi", "openai", "k", "https://p");
    profiles_.add("elsewhere", "remote:h", "codex", "x", "k", "https://c");
    // The fixture only makes logins of tool "pi", so the row is moved to gemini by SQL; left as it
    // was, it would be no candidate.
    const auto login = oauth_profile("gemini", "{}");
    profiles_.exec("UPDATE api_profiles SET tool_id='gemini' WHERE id='" + login + "'");

    auto listed = cross_import_candidates(db(), "local");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), rows.size() + 1);
    for (const auto& candidate : *listed) {
        const auto c = to_json(candidate);
        if (c["sourceProfileId"] == login) {
            EXPECT_EQ(c["blockedReason"], "登录态档案无法跨工具搬运，请在 Pi 里重新登录该服务");
            EXPECT_TRUE(c["targetProvider"].is_null());
            continue;
        }
        // An unknown id gives the position past the last row, which the assertion below stops
        // before `rows[at]` is read.
        const auto at = std::find(ids.begin(), ids.end(), c["sourceProfileId"].get<std::string>()) - ids.begin();
        ASSERT_LT(static_cast<std::size_t>(at), rows.size());
        SCOPED_TRACE(rows[at].tool + "/" + rows[at].provider);
        EXPECT_EQ(core::dump_json(c["targetProvider"]), core::dump_json(rows[at].target));
        EXPECT_EQ(core::dump_json(c["blockedReason"]), core::dump_json(rows[at].blocked));
        EXPECT_EQ(c["sourceToolId"], rows[at].tool);
        EXPECT_EQ(c["model"], "m");
    }
}

// Two items that work surround two that fail. The created ids keep the items' order with the
// failures left out, so index 0 is the Kimi profile and index 1 the Codex one.
TEST_F(PiCrossImport, EachItemImportsOrFailsByItself) {
    const auto kimi = profiles_.add("Kimi main", "local", "kimi-code", "kimi", "sk-k", " https://k.example/coding/v1/ ", "k2");
    const auto codex = profiles_.add("Codex", "local", "codex", "openai", "sk-c", "https://c.example/v1/", "gpt");
    const auto login = oauth_profile("openai", "{}");
    // The third member is the new profile's name, and nullopt asks for one made from the source's
    // name and tool. The fourth only labels the item in an error, as in "Gone：…".
    const std::vector<CrossImportItem> items = {
        {kimi, "kimi-coding", std::nullopt, "Kimi"},
        {"gone", "openai-compat", std::nullopt, "Gone"},
        {login, "openai", std::nullopt, "Login"},
        {codex, "openai-compat", "", "Codex"},
    };
    // The sources lie in the local workspace and the copies go to "remote:h", so source and target
    // workspace need not be the same.
    const auto result = to_json(import_cross_profiles(db(), items, "remote:h"));
    EXPECT_EQ(result["errors"], nlohmann::ordered_json({"Gone：未找到源档案 gone", "Login：登录态档案无法跨工具搬运"}));
    ASSERT_EQ(result["created"].size(), 2u);
    // The first star opens the result, the second the optional row in it.
    const auto first = **api_config::get_profile(db(), result["created"][0].get<std::string>());
    EXPECT_EQ(first.name, "Kimi main（来自 Kimi Code）");
    EXPECT_EQ(first.base_url, "https://k.example/coding");
    EXPECT_EQ(first.api_key, "sk-k");
    EXPECT_EQ(first.tool_id, "pi");
    EXPECT_EQ(first.provider, "kimi-coding");
    EXPECT_EQ(first.model, "k2");
    EXPECT_EQ(first.workspace_id, "remote:h");
    EXPECT_FALSE(first.is_active);
    const auto second = **api_config::get_profile(db(), result["created"][1].get<std::string>());
    EXPECT_EQ(second.name, "") << "a given name is used as given";
    EXPECT_EQ(second.base_url, "https://c.example/v1") << "only Kimi loses its /v1";
}

}  // namespace
}  // namespace tarnlex::tool_config::pi::test
