// The account identity of a saved Kimi login and the name of the application's own MCP entry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "mcp_host/client_entry.h"
#include "quotas/kimi_identity.h"
#include "tool_config/kimi_fixture.h"

namespace tarnlex::tool_config::kimi_code::test {
namespace {

TEST(KimiTokenIdentity, Table) {
    const std::string sub_only = "h.eyJzdWIiOiJzLTEifQ.s";  // {"sub":"s-1"}
    // A blank user_id does not count, so the identity falls back to sub.
    const std::string blank_user = "h.eyJ1c2VyX2lkIjoiICIsInN1YiI6InMtMiJ9.s";  // {"user_id":" ","sub":"s-2"}
    struct Case {
        std::string snapshot;
        std::optional<std::string> identity;
    };
    // A snapshot maps file names to file texts, taken in name order. A text that is not JSON is
    // skipped, so the fourth case reaches "u-2" in b.json. A value that is not text, or a token
    // that cannot be split, ends the search instead: b.json holds a good login in those cases too,
    // and the answer is still none.
    const std::vector<Case> cases = {
        {core::dump_json(nlohmann::json{{"a.json", credential_for("u-1")}}), "u-1"},
        {core::dump_json(nlohmann::json{{"a.json", R"({"access_token":")" + sub_only + "\"}"}}), "s-1"},
        {core::dump_json(nlohmann::json{{"a.json", R"({"access_token":")" + blank_user + "\"}"}}), "s-2"},
        {core::dump_json(nlohmann::json{{"a.json", "not json"}, {"b.json", credential_for("u-2")}}), "u-2"},
        {core::dump_json(nlohmann::json{{"a.json", R"({"access_token":"no-dots"})"}}), std::nullopt},
        {core::dump_json(nlohmann::json{{"a.json", 7}, {"b.json", credential_for("u-3")}}), std::nullopt},
        {core::dump_json(nlohmann::json{{"a.json", R"({"access_token":"no-dots"})"}, {"b.json", credential_for("u-4")}}),
         std::nullopt},
        {"[1]", std::nullopt},
        {"garbage", std::nullopt},
    };
    // The snapshot is printed on failure, since the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(quotas::kimi_token_identity(c.snapshot), c.identity) << c.snapshot;
}

TEST(McpEntryName, DevIdentifiersGetTheirOwnEntry) {
    EXPECT_EQ(mcp_host::entry_name("com.vornesk.tauri"), "tarnlex");
    // The ".dev" ending alone selects the second name, so a development build does not share an
    // entry with the installed one.
    EXPECT_EQ(mcp_host::entry_name("com.vornesk.tauri.dev"), "tarnlex-dev");
    // Without an identifier the plain name is used.
    EXPECT_EQ(mcp_host::entry_name(), "tarnlex");
}

}  // namespace
}  // namespace tarnlex::tool_config::kimi_code::test
