// The real Codex CLI from npm reads what we write: MCP servers, and our managed provider with
// the key from our auth.json, sent to a loopback Responses stub.
#include <gtest/gtest.h>

#include "codex_config/applies.h"
#include "codex_config/fixture.h"
#include "core/child_process.h"
#include "mcp_servers/codex/servers.h"
#include "ssh/pool.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"

namespace tarnlex::codex_config {
namespace {

using namespace std::chrono_literals;

// Runs the CLI with its home, HOME and working folder all inside the fixture's temporary
// directory. The result is text in every case, stdout followed by stderr or the reason the run
// failed, so callers judge by content and can print it when a check fails. The exit status is not
// looked at.
std::string run_codex(const std::vector<std::string>& args, const testing::CodexHome& codex) {
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / "codex").string());
    cmd.args = args;
    cmd.cwd = codex.dir.path();
    cmd.set_env("CODEX_HOME", codex.home.string());
    cmd.set_env("HOME", codex.dir.path().string());
    // A key or base URL inherited from the test's own environment could stand in for the files.
    // Without them, the bearer token seen below has to come from auth.json.
    cmd.env_remove = {"OPENAI_API_KEY", "OPENAI_BASE_URL"};
    auto out = core::run_hidden(cmd, 120s);
    if (!out) return "run failed: " + out.error().message;
    return out->stdout_data + out->stderr_data;
}

TEST(RealCodex, ListsOurServersAndSendsOurKeyToOurProvider) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    // The skip reason is looked at before ok: a machine that cannot provide the tools skips the
    // test, while a failed installation without such a reason fails it.
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    testing::CodexHome codex;
    ssh::SshConnectionPool pool;
    ASSERT_TRUE(mcp_servers::codex::add_server(pool, "local", "our-stdio",
                                               mcp_servers::StdioServer{"node", {"-e", "0"}, {{"K", "V"}}}));
    ASSERT_TRUE(mcp_servers::codex::add_server(pool, "local", "our-http",
                                               mcp_servers::RemoteServer{"http", "http://127.0.0.1:9/mcp", {}}));
    const auto listed = run_codex({"mcp", "list"}, codex);
    EXPECT_NE(listed.find("our-stdio"), std::string::npos) << listed;
    EXPECT_NE(listed.find("our-http"), std::string::npos) << listed;

    // The request is all the test needs, so the stub answers 500 and no valid model reply has to
    // be imitated.
    tarnlex::testing::HttpStub stub([](const tarnlex::testing::StubRequest&) {
        return tarnlex::testing::StubResponse{500, R"({"error":{"message":"stub"}})", {{"Content-Type", "application/json"}}};
    });
    // Our entry keeps keys we do not manage: no retries against the stub.
    codex.put("config.toml", codex.get("config.toml") +
                                 "[model_providers.stub]\nrequest_max_retries = 0\nstream_max_retries = 0\n");
    // The apply comes after the seeding because it has to merge into the existing provider table
    // and keep its two retry settings. The base URL ends in /v1 and Codex appends /responses,
    // which gives the target checked below.
    ASSERT_TRUE(apply_api_profile_to_config({stub.base_url() + "/v1", "sk-ours-123", "gpt-5", "stub"}));
    const auto ran = run_codex({"exec", "--skip-git-repo-check", "say hi"}, codex);
    const auto requests = stub.requests();
    // The run itself may fail because of the 500, so only the recorded requests count; its output
    // is shown if none arrived.
    ASSERT_FALSE(requests.empty()) << ran;
    EXPECT_EQ(requests[0].target, "/v1/responses");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-ours-123");
}

}  // namespace
}  // namespace tarnlex::codex_config
