// Every tool's input schema as a strict client reads it: Ajv (pinned in the fixture's lock) with
// strict: true compiles each, and each integer's range admits its bounds and nothing past them.
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "mcp_server/tool_catalogue.h"
#include "support/paths.h"
#include "support/npm_tools.h"
#include "support/temp_dir.h"

namespace tarnlex::mcp_server {
namespace {

using nlohmann::json;

TEST(McpStrictSchemas, AjvStrictCompilesEveryInputSchema) {
    const auto lock = tarnlex::testing::fixtures_dir() / "mcp_server" / "ajv";
    const auto installed = tarnlex::testing::ensure_npm_locked("npm-ajv", lock);
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;

    json tools = json::array();
    for (const auto& tool : tool_catalogue()->list()) tools.push_back({{"name", tool["name"]}, {"inputSchema", tool["inputSchema"]}});
    ASSERT_GT(tools.size(), 70u);
    tarnlex::testing::TempDir tmp;
    tarnlex::testing::write_file(tmp.path() / "tools.json", core::dump_json(tools));

    auto node = core::hidden_command("node");
    node.arg((lock / "compile_schemas.mjs").string())
        .arg((tarnlex::testing::npm_locked_dir("npm-ajv") / "node_modules").string())
        .arg((tmp.path() / "tools.json").string());
    auto run = core::run_hidden(node, std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->stderr_data;
    const auto report = json::parse(run->stdout_data);
    EXPECT_EQ(report["failures"], json::array()) << report["failures"].dump(1);
    EXPECT_EQ(report["compiled"], tools.size());
}

}  // namespace
}  // namespace tarnlex::mcp_server
