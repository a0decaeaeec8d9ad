// The real Claude Code and Gemini CLI from npm list the servers our commands wrote.
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "mcp_servers/claude_code/servers.h"
#include "mcp_servers/gemini_cli/servers.h"
#include "ssh/pool.h"
#include "support/npm_tools.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::mcp_servers {
namespace {

using namespace std::chrono_literals;

// Returns stdout followed by stderr, so a server name is found whichever stream the tool prints it
// on. The exit code is not looked at, and a failed launch comes back as text, which then fails the
// caller's search and is shown in its message.
std::string run_tool(const std::string& tool, const std::vector<std::string>& args, const std::filesystem::path& home,
                     const std::filesystem::path& cwd) {
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / tool).string());
    cmd.args = args;
    cmd.cwd = cwd;
    cmd.set_env("HOME", home.string());
    // Values inherited from the developer's shell are dropped, so that the child goes by the HOME
    // set above.
    cmd.env_remove = {"CLAUDE_CONFIG_DIR", "GEMINI_HOME"};
    cmd.set_env("DISABLE_AUTOUPDATER", "1");
    cmd.set_env("DISABLE_TELEMETRY", "1");
    cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    cmd.set_env("GEMINI_CLI_NO_RELAUNCH", "true");
    auto out = core::run_hidden(cmd, 120s);
    if (!out) return "run failed: " + out.error().message;
    return out->stdout_data + out->stderr_data;
}

TEST(RealTools, ListTheServersWeWrote) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    // The skip is decided before `ok` is asserted, so a reason to skip never shows up as a
    // failure.
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    tarnlex::testing::TempDir home;
    // add_server runs inside this process, so its own HOME has to move as well; run_tool sets the
    // same folder for the child.
    tarnlex::testing::ScopedEnv env_home("HOME", home.path().c_str());
    tarnlex::testing::ScopedToolHome no_claude_dir("CLAUDE_CONFIG_DIR", std::nullopt);
    tarnlex::testing::ScopedToolHome no_gemini_home("GEMINI_HOME", std::nullopt);
    const auto project = home.path() / "project";
    std::filesystem::create_directories(project);
    ssh::SshConnectionPool pool;

    // The node command exits at once: the checks below ask only that the names are listed, not
    // that a server answers.
    const StdioServer stdio{"node", {"-e", "process.exit(0)"}, {{"K", "V"}}};
    const RemoteServer http{"http", "http://127.0.0.1:9/mcp", {{"X-Key", "v"}}};
    ASSERT_TRUE(claude_code::add_server(pool, "local", "user-stdio", stdio, "user", std::nullopt));
    // The project entry is tied to this folder, which is why run_tool gets the same folder as its
    // working directory.
    ASSERT_TRUE(claude_code::add_server(pool, "local", "project-http", http, "project", project.string()));
    auto claude = run_tool("claude", {"mcp", "list"}, home.path(), project);
    EXPECT_NE(claude.find("user-stdio"), std::string::npos) << claude;
    EXPECT_NE(claude.find("project-http"), std::string::npos) << claude;

    ASSERT_TRUE(gemini_cli::add_server(pool, "local", "gemini-stdio", stdio));
    ASSERT_TRUE(gemini_cli::add_server(pool, "local", "gemini-http", http));
    auto gemini = run_tool("gemini", {"mcp", "list"}, home.path(), project);
    EXPECT_NE(gemini.find("gemini-stdio"), std::string::npos) << gemini;
    EXPECT_NE(gemini.find("gemini-http"), std::string::npos) << gemini;
}

}  // namespace
}  // namespace tarnlex::mcp_servers
