// ask_project with a stub `claude` first on PATH: the argument vector, folder and environment
// it gets, the answer and its failures, the setting, and the whole process group ended at the
// limit or when the caller goes away. Then once with the real Claude Code from npm, run as an
// unprivileged user against a loopback Messages stub.
#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "database/database.h"
#include "database/settings.h"
#include "mcp_host/ask_project.h"
#include "mcp_host/bypass_confirm.h"
#include "mcp_host/person_question.h"
#include "mcp_host/page_script.h"
#include "mcp_host/tools_fixture.h"
#include "support/eventually.h"
#include "support/messages_stub.h"
#include "support/npm_tools.h"
#include "support/raw_http.h"
#include "core/json_utils.h"

namespace tarnlex::mcp_host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ScriptedPage;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::write_file;
using testing::failure;
using testing::ToolsFixture;

void write_executable(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms(0755));
}

// The stub records what it was given in $STUB_OUT, then acts by $STUB_MODE.
constexpr std::string_view kStub = R"(#!/bin/sh
pwd > "$STUB_OUT/cwd"
printf '%s' "$CLAUDE_CONFIG_DIR" > "$STUB_OUT/config"
for a in "$@"; do printf '%s\n--\n' "$a"; done > "$STUB_OUT/args"
case "$STUB_MODE" in
answer) printf '  the answer\n\n' ;;
blank) printf '   \n'; printf 'boom' >&2 ;;
failing) printf 'partial'; exit 3 ;;
hang)
  sleep 1000 &
  echo $! > "$STUB_OUT/grandchild"
  echo $$ > "$STUB_OUT/child"
  wait ;;
esac
)";

// A whole pid line the stub has written (the file exists, empty, from the shell's truncation on).
bool written(const fs::path& pid_file) {
    return fs::exists(pid_file) && read_file(pid_file).ends_with('\n');
}

// A pid file naming no live process (a zombie waiting for its reaper counts as gone). A file the
// stub was stopped before writing names none; an empty pid must not make the path /proc/stat.
bool gone(const fs::path& pid_file) {
    const std::string text = read_file(pid_file);
    const std::string pid = text.substr(0, text.find('\n'));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return true;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] == 'Z';
}

struct AskFixture : ToolsFixture {
    fs::path bin, out, project;
    std::optional<ScopedEnv> path_env, out_env, mode_env;
    AskFixture() {
        bin = home.path() / "bin";
        out = home.path() / "out";
        project = home.path() / "proj";
        fs::create_directories(out);
        fs::create_directories(project);
        write_executable(bin / "claude", std::string(kStub));
        path_env.emplace("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
        out_env.emplace("STUB_OUT", out.c_str());
        host.state->tool_dirs.claude = home.path() / "claude-config";
    }
    void mode(const char* m) { mode_env.emplace("STUB_MODE", m); }
    std::vector<std::string> args() const {
        std::vector<std::string> list;
        std::string text = read_file(out / "args");
        for (std::size_t at; (at = text.find("\n--\n")) != std::string::npos; text.erase(0, at + 4)) list.push_back(text.substr(0, at));
        return list;
    }
};

TEST(AskProject, AnswersWithWhatTheAgentPrinted) {
    AskFixture f;
    f.mode("answer");
    const std::string prompt = "look at $(rm -rf ~) and `id`\n\"quoted\" 'single'\nnext line";
    json answer = f.data("ask_project", {{"path", f.project.string()}, {"prompt", prompt}, {"timeoutSec", 60}});
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["answer"], "the answer");
    EXPECT_TRUE(answer["durationMs"].is_number_integer());
    EXPECT_EQ(answer["note"], "由目标项目内 headless `claude -p` 生成：真加载该项目 CLAUDE.md/skills、真触发其 hooks。按正常审批模式运行（需要授权的操作被拒；要可读可改传 skip_permissions=true，须用户确认），仅 Full scope 可用。");
    EXPECT_EQ(f.args(), (std::vector<std::string>{"-p", prompt})) << "the agent keeps its approval prompts";
    EXPECT_EQ(read_file(f.out / "cwd"), fs::canonical(f.project).string() + "\n");
    EXPECT_EQ(read_file(f.out / "config"), (f.home.path() / "claude-config").string());

    f.data("ask_project", {{"path", f.project.string()}, {"prompt", "--version please"}});
    EXPECT_EQ(f.args(), (std::vector<std::string>{"-p", "--", "--version please"}))
        << "a prompt that looks like an option still arrives as the prompt";

    f.mode("failing");
    json failing = f.data("ask_project", {{"path", f.project.string()}, {"prompt", "x"}});
    EXPECT_EQ(failing["ok"], false);
    EXPECT_EQ(failing["answer"], "partial");

    f.mode("blank");
    EXPECT_EQ(f.call("ask_project", {{"path", f.project.string()}, {"prompt", "x"}}), failure("error", "claude 无输出（exit=Some(0)）。stderr: boom"));
}

// Permission prompts go off only when the caller asks and the user says yes in the window.
TEST(AskProject, SkippingPermissionsWaitsForTheUsersYes) {
    AskFixture f;
    f.mode("answer");
    const json args = {{"path", f.project.string()}, {"prompt", "fix it"}, {"skip_permissions", true}};
    EXPECT_EQ(f.call("ask_project", args).at("kind"), "denied") << "no window to ask in";
    EXPECT_FALSE(fs::exists(f.out / "args"));

    std::optional<bool> reply;
    json asked;
    ScriptedPage page([&](const ipc::Event& e) {
        if (e.name != kConfirmBypassEvent) return;
        asked = e.payload;
        if (reply) answer_person_question(e.payload["id"].get<std::string>(), *reply);
    });
    reply = false;
    json refused = f.call("ask_project", args);
    EXPECT_EQ(refused.at("kind"), "denied");
    EXPECT_FALSE(fs::exists(f.out / "args")) << "refused: nothing started";
    EXPECT_EQ(asked["tool"], "ask_project");
    EXPECT_EQ(asked["cliArgs"], json::array({"--dangerously-skip-permissions"}));
    EXPECT_EQ(asked["projectPath"], f.project.string());
    EXPECT_EQ(asked["prompt"], "fix it");

    reply = true;
    json answer = f.data("ask_project", args);
    EXPECT_EQ(answer["answer"], "the answer");
    EXPECT_EQ(f.args(), (std::vector<std::string>{"-p", "--dangerously-skip-permissions", "fix it"}));
    EXPECT_FALSE(answer_person_question(asked["id"].get<std::string>(), true)) << "an answered question is gone";

    // The setting turns the question off.
    ASSERT_TRUE(database::set_setting(*f.host.state->db, f.host.state->db->main(), kConfirmBypassSetting, "false"));
    asked = nullptr;
    reply.reset();
    EXPECT_EQ(f.data("ask_project", args)["answer"], "the answer");
    EXPECT_TRUE(asked.is_null());
}

TEST(AskProject, RefusesBeforeAnyProcessStarts) {
    AskFixture f;
    f.mode("answer");
    write_file(f.project / "file.txt", "");
    const std::string file = (f.project / "file.txt").string();
    EXPECT_EQ(f.call("ask_project", {{"path", file}, {"prompt", "x"}}), failure("notfound", "目标项目目录不存在: " + file));
    EXPECT_EQ(f.call("ask_project", {{"path", f.project.string()}}), failure("error", "缺少必填参数 prompt"));
    EXPECT_FALSE(fs::exists(f.out / "args"));

    auto& db = *f.host.state->db;
    ASSERT_TRUE(database::set_setting(db, db.main(), "mcp.askProjectEnabled", "False"));
    EXPECT_EQ(f.data("ask_project", {{"path", f.project.string()}, {"prompt", "x"}})["answer"], "the answer") << "only the exact text turns it off";
    ASSERT_TRUE(database::set_setting(db, db.main(), "mcp.askProjectEnabled", "false"));
    fs::remove(f.out / "args");
    const json off = f.call("ask_project", {{"path", f.project.string()}, {"prompt", "x"}});
    EXPECT_EQ(off["kind"], "denied");
    EXPECT_TRUE(std::string(off["error"]).starts_with("ask_project 已在「设置 → MCP 接入」里关闭")) << off;
    EXPECT_FALSE(fs::exists(f.out / "args"));

    fs::remove(f.bin / "claude");
    ASSERT_TRUE(database::set_setting(db, db.main(), "mcp.askProjectEnabled", "true"));
    ScopedEnv no_claude("PATH", f.bin.c_str());
    const json missing = f.call("ask_project", {{"path", f.project.string()}, {"prompt", "x"}});
    EXPECT_EQ(missing["kind"], "error");
    EXPECT_TRUE(std::string(missing["error"]).starts_with("启动 claude 失败（确认已装 Claude Code 且在 PATH）: ")) << missing;
}

TEST(AskProject, TheLimitIsHeldBetweenFifteenSecondsAndTenMinutes) {
    struct Case {
        json args;
        long seconds;
    };
    for (const auto& c : std::vector<Case>{{json::object(), 120}, {{{"timeoutSec", 5}}, 15}, {{{"timeoutSec", 3600}}, 600},
                                           {{{"timeoutSec", -1}}, 120}, {{{"timeoutSec", 30.5}}, 120}, {{{"timeoutSec", 45}}, 45}})
        EXPECT_EQ(ask_project_limit(c.args).count(), c.seconds) << c.args;
}

// The agent and what it started end together, at the limit or when the caller goes away.
TEST(AskProject, TheWholeGroupEndsAtTheLimitOrWhenAbandoned) {
    AskFixture f;
    f.mode("hang");
    auto command = ask_project_command(*f.host.state, f.project.string(), "x");
    auto timed_out = run_ask_project(command, std::chrono::milliseconds(300), 15, nullptr);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, kind::kTimeout);
    EXPECT_EQ(timed_out.error().message, "ask_project 超时（15s）：目标项目内的 claude 未在时限内完成，可调大 timeoutSec");
    EXPECT_TRUE(gone(f.out / "child"));
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return gone(f.out / "grandchild"); })) << "the grandchild too";

    fs::remove(f.out / "grandchild");
    fs::remove(f.out / "child");
    auto abandoned = std::make_shared<core::CancelSignal>();
    std::thread caller_leaves([&] {
        tarnlex::testing::eventually([&] { return written(f.out / "grandchild") && written(f.out / "child"); });
        abandoned->cancel();
    });
    auto cancelled = run_ask_project(command, std::chrono::minutes(10), 600, abandoned);
    caller_leaves.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, kind::kError);
    EXPECT_TRUE(gone(f.out / "child"));
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return gone(f.out / "grandchild"); }));
}

// A client of the route that closes its connection while the agent runs takes the agent down.
TEST(AskProject, AClientThatHangsUpEndsTheRun) {
    AskFixture f;
    f.mode("hang");
    const std::string body = core::dump_json(json{{"tool", "ask_project"}, {"args", {{"path", f.project.string()}, {"prompt", "x"}}}});
    std::optional<tarnlex::testing::RawHttpClient> client(std::in_place, f.port());
    client->write(fmt::format("POST /mcp-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                              testing::kToolsInstallToken, body.size(), body));
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return written(f.out / "grandchild") && written(f.out / "child"); }));
    client.reset();
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return gone(f.out / "child") && gone(f.out / "grandchild"); }));
    EXPECT_TRUE(tarnlex::testing::eventually([&] {
        for (const auto& row : f.host.audit_rows())
            if (row.tool == "ask_project") return row.result == "error";
        return false;
    })) << "the abandoned call is audited as it ended";
}

// The same over /mcp: the request's client closing its connection abandons the tool call.
TEST(AskProject, AClientThatHangsUpOnTheMcpRouteEndsTheRun) {
    AskFixture f;
    f.mode("hang");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"Authorization", fmt::format("Bearer {}", testing::kToolsInstallToken)}};
    tarnlex::testing::RawHttpClient opener(f.port());
    auto opened = opener.request("POST", "/mcp", headers,
                                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
    ASSERT_TRUE(opened && opened->status == 200) << (opened ? opened->body : "no answer");
    const std::string session = opened->headers.at("mcp-session-id");
    const std::string body = core::dump_json(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                                  {"params", {{"name", "ask_project"}, {"arguments", {{"path", f.project.string()}, {"prompt", "x"}}}}}});
    std::optional<tarnlex::testing::RawHttpClient> client(std::in_place, f.port());
    client->write(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Accept: application/json, text/event-stream\r\nMcp-Session-Id: {}\r\nMcp-Protocol-Version: 2025-06-18\r\n"
                              "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                              session, testing::kToolsInstallToken, body.size(), body));
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return written(f.out / "grandchild") && written(f.out / "child"); }));
    client.reset();
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return gone(f.out / "child") && gone(f.out / "grandchild"); }));
    EXPECT_TRUE(tarnlex::testing::eventually([&] {
        for (const auto& row : f.host.audit_rows())
            if (row.tool == "ask_project") return row.source == "streamable-http" && row.result == "error";
        return false;
    })) << "the abandoned call is audited as it ended";
}

// The real Claude Code as the user "nobody" (it refuses to skip permissions as root), its
// endpoint a loopback Messages stub and its key a dummy.
TEST(AskProject, RealClaudeCodeAnswersFromTheProjectFolder) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    tarnlex::testing::MessagesStub stub([](const json&) { return tarnlex::testing::MessagesStub::text("ANSWER-FROM-THE-STUB"); });
    AskFixture f;
    const fs::path user_home = f.home.path() / "nobody";
    for (const auto& dir : {user_home, f.project, f.home.path() / "claude-config"}) {
        fs::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    fs::permissions(f.home.path(), fs::perms(0755));
    const fs::path claude = tarnlex::testing::npm_tools_dir() / "bin" / "claude";
    write_executable(f.bin / "claude",
                     fmt::format("#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME='{}' "
                                 "ANTHROPIC_BASE_URL=http://127.0.0.1:{} ANTHROPIC_API_KEY=sk-ant-dummy-0123456789 "
                                 "DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 "
                                 "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 '{}' \"$@\"\n",
                                 user_home.string(), stub.port(), claude.string()));
    const json envelope = f.call("ask_project", {{"path", f.project.string()}, {"prompt", "What is here?"}, {"timeoutSec", 120}});
    ASSERT_EQ(envelope.value("ok", false), true) << envelope;
    EXPECT_EQ(envelope["data"]["answer"], "ANSWER-FROM-THE-STUB");
    EXPECT_EQ(envelope["data"]["ok"], true);
    EXPECT_FALSE(stub.messages().empty());
}

}  // namespace
}  // namespace tarnlex::mcp_host
