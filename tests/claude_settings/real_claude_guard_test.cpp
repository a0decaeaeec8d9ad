// The real Claude Code from npm with the installed guard: the model (a loopback stub) asks for
// `rm -rf x`, the guard's request reaches the watcher, the user denies, and the call is blocked
// with the refusal the model then sees.
#include "claude_settings/danger_guard.h"
#include "claude_settings/danger_watcher.h"
#include "claude_settings/fixture.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "support/messages_stub.h"
#include "support/npm_tools.h"

namespace tarnlex::claude_settings::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnlex::testing::MessagesStub;

// Plays a whole agent turn with a scripted model and checks that a denied command does not run.
// The stub asks for Bash, the hook installed by the guard files a request, the watcher's callback
// records it and answers no through respond_danger_command, and the refusal returns to the stub as
// a tool result. The stub and the watcher must exist before the CLI starts, because run_hidden
// blocks until it ends. offers_bash picks out the requests that can carry the scripted tool call.
bool offers_bash(const json& request) {
    if (!request.is_object() || !request.contains("tools")) return false;
    for (const auto& tool : request["tools"])
        if (tool.value("name", "") == "Bash") return true;
    return false;
}

TEST_F(ClaudeSettingsTest, RealClaudeCodeIsStoppedByTheGuard) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;

    // The agent's turn: call Bash once, then finish once the result is back.
    MessagesStub stub([](const json& request) {
        if (!offers_bash(request)) return MessagesStub::text("ok");
        // Checked before the tool call below; otherwise each request with a result would be
        // answered by another Bash call and the turn would not end.
        if (!MessagesStub::tool_results(request).empty()) return MessagesStub::text("STOPPED");
        return MessagesStub::tool_use("toolu_guard_1", "Bash", {{"command", "rm -rf x"}, {"description", "clean"}});
    });
    ASSERT_TRUE(install_danger_guard());

    // Declared before the watcher, whose callback refers to both, so they are destroyed after it.
    std::mutex mu;
    std::vector<DangerRequest> asked;
    DangerWatcher watcher(
        [&](const DangerRequest& r) {
            {
                // The inner block releases the lock before the answer is sent.
                std::lock_guard lock(mu);
                asked.push_back(r);
            }
            EXPECT_TRUE(respond_danger_command(r.id, false));
        },
        50ms);

    const fs::path work = root() / "work";
    fs::create_directories(work / "x");
    tarnlex::testing::write_file(work / "x" / "keep.txt", "keep");
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / "claude").string());
    // Bash is allowed up front, so the CLI's own permission check does not stop the call and the
    // refusal has to come from the guard.
    cmd.args = {"-p", "Clean up the x folder", "--model", "claude-sonnet-4-5", "--allowedTools", "Bash"};
    cmd.cwd = work;
    cmd.set_env("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(stub.port()));
    cmd.set_env("ANTHROPIC_AUTH_TOKEN", "stub-token");
    // Expected back as session_id in the recorded request.
    cmd.set_env("TARNLEX_SESSION_ID", "session-e2e");
    cmd.set_env("DISABLE_AUTOUPDATER", "1");
    cmd.set_env("DISABLE_TELEMETRY", "1");
    cmd.set_env("DISABLE_ERROR_REPORTING", "1");
    cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    cmd.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_MODEL"};
    auto run = core::run_hidden(cmd, 240s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->stdout_data << "\n" << run->stderr_data;
    // The stub says STOPPED after any tool result, even a successful one, so this shows only that
    // the turn finished; the checks below prove the block.
    EXPECT_NE(run->stdout_data.find("STOPPED"), std::string::npos) << run->stdout_data;

    {
        std::lock_guard lock(mu);
        // ASSERT, because the lines below index the first element.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].command, "rm -rf x");
        EXPECT_EQ(asked[0].session_id, "session-e2e");
        EXPECT_EQ(asked[0].label, "rm 递归强制删除（-rf），删除的目录/文件不进回收站、不可恢复");
    }
    EXPECT_TRUE(fs::exists(work / "x" / "keep.txt"));  // the command never ran
    bool refusal_seen = false;
    // Looks through each recorded request, since the refusal travels in the body of the one that
    // follows the tool call.
    for (const auto& seen : stub.messages())
        if (MessagesStub::tool_results(seen.body).find("该删除已被「危险命令防护」拦截") != std::string::npos) refusal_seen = true;
    EXPECT_TRUE(refusal_seen);
}

}  // namespace
}  // namespace tarnlex::claude_settings::test
