// The real Claude Code and Codex from npm, under a temporary HOME, read the entries the
// integrations wrote: the built stdio bridge and then the HTTP entry for Claude Code, ours for
// Codex.
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "fixture.h"
#include "integration/clients.h"
#include "mcp_host/endpoint_state.h"
#include "support/npm_tools.h"
#include "support/paths.h"

namespace tarnlex::integration {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives back stdout followed by stderr whatever the exit code, so callers search the text for what
// they expect. A run that could not be completed yields a "run failed" line instead, which fails
// that search and is printed with it.
std::string run_tool(const std::string& tool, const std::vector<std::string>& args, const fs::path& home,
                     const fs::path& cwd, const fs::path& codex_home) {
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / tool).string());
    cmd.args = args;
    cmd.cwd = cwd;
    cmd.set_env("HOME", home.string());
    cmd.set_env("CODEX_HOME", codex_home.string());
    // Without this variable Claude Code takes its configuration from HOME, here the fixture's
    // folder; a value inherited from the shell would point it elsewhere.
    cmd.env_remove = {"CLAUDE_CONFIG_DIR"};
    cmd.set_env("DISABLE_AUTOUPDATER", "1");
    cmd.set_env("DISABLE_TELEMETRY", "1");
    cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    auto out = core::run_hidden(cmd, 120s);
    if (!out) return "run failed: " + out.error().message;
    return out->stdout_data + out->stderr_data;
}

TEST(RealTools, ClaudeCodeAndCodexListOurEntries) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    testing::IntegrationFixture f;
    // Replaces the fixture's stub folder with the build's own before the path is resolved and any
    // entry is written, so both name the same sidecar.
    f.ctx().exe_dir = ::tarnlex::testing::binary_dir() / "bin";
    const auto sidecar = *resolve_sidecar_path(f.ctx().exe_dir, false);
    const auto project = f.home() / "project";
    fs::create_directories(project);

    ASSERT_TRUE(integrate_claude_code(f.ctx(), {"user", std::nullopt, {}, {}, {}, {}}));
    auto stdio = run_tool("claude", {"mcp", "get", "tarnlex"}, f.home(), project, f.ctx().codex_home);
    EXPECT_NE(stdio.find("Type: stdio"), std::string::npos) << stdio;
    EXPECT_NE(stdio.find("Command: " + sidecar.string()), std::string::npos) << stdio;
    EXPECT_NE(stdio.find("TARNLEX_RPC_ENDPOINT=" + f.ctx().endpoint_file.string()), std::string::npos) << stdio;

    mcp_host::endpoint_slots().publish({mcp_host::rpc_url_of(9), 9});
    auto http = integrate_claude_code(f.ctx(), {"user", std::nullopt, {}, {}, {}, std::string("http")});
    // Withdrawn ahead of the assert, which leaves the test on failure and would skip this cleanup.
    mcp_host::endpoint_slots().unpublish();
    ASSERT_TRUE(http) << http.error();
    auto remote = run_tool("claude", {"mcp", "get", "tarnlex"}, f.home(), project, f.ctx().codex_home);
    EXPECT_NE(remote.find("Type: http"), std::string::npos) << remote;
    EXPECT_NE(remote.find("URL: http://127.0.0.1:9/mcp"), std::string::npos) << remote;

    // No endpoint is published by now; the entry expected here carries the sidecar's path, and
    // codex looks it up through the CODEX_HOME that run_tool sets.
    ASSERT_TRUE(integrate(f.ctx(), Client::Codex, {}));
    auto codex = run_tool("codex", {"mcp", "list"}, f.home(), f.home(), f.ctx().codex_home);
    EXPECT_NE(codex.find("tarnlex"), std::string::npos) << codex;
    EXPECT_NE(codex.find(sidecar.string()), std::string::npos) << codex;
}

}  // namespace
}  // namespace tarnlex::integration
