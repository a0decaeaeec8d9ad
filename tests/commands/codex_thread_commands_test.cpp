// The Codex commands through the dispatcher: every argument check answers its text before any
// child is started, and the session-identity argument for a `codex` command line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "commands/groups.h"
#include "database/database.h"
#include "headless/codex/service.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "mcp_host/client_entry.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::commands {
namespace {

using headless::codex::CodexAppServerService;
using ipc::Reply;
using nlohmann::json;

// Sets up what the Codex commands need around a temporary folder: a migrated database, a Codex
// folder and a service whose configured executable path does not exist. The state and the service
// are shared with the dispatcher, and tests send calls through the transport. The test keeps its
// own pointer to the service so that it can look inside after the calls.
struct CodexCommands : ::testing::Test {
    tarnlex::testing::TempDir dir;
    ipc::Dispatcher dispatcher;
    std::shared_ptr<CodexAppServerService> svc;
    std::unique_ptr<ipc::TestTransport> transport;

    void SetUp() override {
        auto state = std::make_shared<startup::AppState>();
        // A failed assertion leaves SetUp, and googletest then skips the test body, so no test
        // runs with a half-built fixture.
        auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        ASSERT_TRUE(db) << db.error().display();
        state->db = *db;
        state->tool_dirs.codex = dir / "codex";
        // The folder has to exist before write_codex_config, because an output stream creates a
        // file but not its parent folder.
        std::filesystem::create_directories(state->tool_dirs.codex);
        headless::codex::AppServerDeps deps;
        deps.db = *db;
        // A start attempt would fail on this path and leave its trace in the status.
        deps.custom_path = [path = (dir / "no-codex-here").string()] { return std::optional<std::string>(path); };
        // Events the service emits are dropped; these tests look only at replies and service
        // state.
        deps.emit = [](std::string_view, json) {};
        svc = std::make_shared<CodexAppServerService>(state->tool_dirs.codex, deps);
        dispatcher.shared().manage(state);
        dispatcher.shared().manage(svc);
        // The registrar is needed only while commands are being declared. The dispatcher keeps
        // them after it goes out of scope.
        ipc::Registrar reg(dispatcher);
        register_codex_session_arg_command(reg);
        register_codex_thread_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    // The transport was built on the dispatcher, so it is released first.
    void TearDown() override { transport.reset(); }
    Reply call(const std::string& name, json args = json::object()) { return transport->call(name, std::move(args)); }
    // The stream truncates the old file and, being a temporary, closes at the end of the
    // statement. The full text is therefore on disk before the next command runs.
    void write_codex_config(const std::string& text) {
        std::ofstream(dir / "codex" / "config.toml") << text;
    }
};

TEST_F(CodexCommands, BadArgumentsAreRefusedWithTheirTextsAndNoChildStarts) {
    // A valid message list, used in rows where a different argument is the wrong one, so the
    // expected text can only be about that argument.
    const json input = {{"input", json::array({json{{"type", "text"}, {"text", "hi"}}})}};
    struct Case {
        const char* command;
        json args;
        const char* text;
    };
    // Blank counts as empty: " " and "\t" are refused like "". Lists are judged by their content,
    // so roots holding only spaces and an order made of blank ids are refused as if they had no
    // items. In codex_thread_settings_update, a params object holding just threadId carries
    // nothing to change. A rollback of 0 turns is below the minimum of 1.
    const std::vector<Case> cases = {
        {"codex_thread_turns_list", {{"threadId", " "}}, "参数 threadId 不能为空"},
        {"codex_thread_read", {{"threadId", ""}}, "参数 threadId 不能为空"},
        {"codex_thread_send", {{"threadId", ""}, {"params", input}}, "参数 threadId 不能为空"},
        {"codex_thread_send", {{"threadId", "t"}, {"params", {{"input", json::array()}}}}, "参数 input 必须是非空数组（UserInput[]）"},
        {"codex_thread_send", {{"threadId", "t"}, {"params", {{"input", "hi"}}}}, "参数 input 必须是非空数组（UserInput[]）"},
        {"codex_thread_interrupt", {{"threadId", "t"}, {"turnId", "\t"}}, "参数 turnId 不能为空"},
        {"codex_thread_steer", {{"threadId", "t"}, {"expectedTurnId", ""}, {"params", input}}, "参数 expectedTurnId 不能为空"},
        {"codex_thread_steer", {{"threadId", "t"}, {"expectedTurnId", "u"}, {"params", json::object()}},
         "参数 input 必须是非空数组（UserInput[]）"},
        {"codex_thread_settings_update", {{"threadId", "t"}, {"params", {{"threadId", "x"}}}},
         "参数 params 至少要带一个要改的字段（model / sandboxPolicy / approvalPolicy）"},
        {"codex_thread_compact_start", {{"threadId", ""}}, "参数 threadId 不能为空"},
        {"codex_thread_rollback", {{"threadId", "t"}, {"numTurns", 0}}, "回退的轮数至少为 1"},
        {"codex_review_start", {{"threadId", " "}}, "参数 threadId 不能为空"},
        {"codex_thread_fork", {{"threadId", ""}}, "参数 threadId 不能为空"},
        {"codex_thread_queue_add", {{"threadId", "t"}, {"params", json::object()}}, "参数 input 必须是非空数组（UserInput[]）"},
        {"codex_thread_queue_list", {{"threadId", ""}}, "参数 threadId 不能为空"},
        {"codex_thread_queue_update", {{"threadId", "t"}, {"queuedSubmissionId", " "}, {"params", input}},
         "参数 queuedSubmissionId 不能为空"},
        {"codex_thread_queue_delete", {{"threadId", "t"}, {"queuedSubmissionId", ""}}, "参数 queuedSubmissionId 不能为空"},
        {"codex_thread_queue_reorder", {{"threadId", "t"}, {"queuedSubmissionIds", json::array({" ", ""})}},
         "参数 queuedSubmissionIds 至少要有一项（协议要的是完整新顺序）"},
        {"codex_thread_queue_start", {{"threadId", ""}}, "参数 threadId 不能为空"},
        {"codex_fuzzy_search_start", {{"searchSessionId", "s"}, {"roots", json::array({"  "})}}, "参数 roots 至少要有一个非空目录"},
        {"codex_fuzzy_search_start", {{"searchSessionId", ""}, {"roots", json::array({"/"})}}, "参数 searchSessionId 不能为空"},
        {"codex_fuzzy_search_update", {{"searchSessionId", " "}, {"query", "q"}}, "参数 searchSessionId 不能为空"},
        {"codex_fuzzy_search_stop", {{"searchSessionId", ""}}, "参数 searchSessionId 不能为空"},
    };
    // Several rows use the same command, so the arguments are printed too, to tell which row
    // failed.
    for (const auto& c : cases) {
        const Reply r = call(c.command, c.args);
        EXPECT_EQ(r.kind, Reply::Kind::rejected) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.message, c.text) << c.command << " " << c.args.dump();
    }
    // Asking which threads are loaded does not start the child either.
    const Reply loaded = call("codex_thread_loaded_list");
    // The reply must have resolved before its JSON is parsed, since parse throws on text that is
    // not JSON.
    ASSERT_EQ(loaded.kind, Reply::Kind::resolved) << loaded.message;
    EXPECT_EQ(json::parse(loaded.json), (json{{"data", json::array()}}));

    // A null connection alone would also fit a start that was tried and failed. The failure count
    // and the last error below rule that out.
    EXPECT_EQ(svc->connection(), nullptr);
    svc->with_state([](const auto& s) {
        EXPECT_EQ(s.consecutive_failures, 0u);
        EXPECT_FALSE(s.last_error) << *s.last_error;
    });
}

// Each case writes a config.toml and asks for the argument for one session id. The answer is a
// string when this program's own entry is a stdio one and the id is acceptable, and null
// otherwise.
TEST_F(CodexCommands, SessionIdArgumentOnlyForAStdioEntryAndAPlainId) {
    const std::string entry = mcp_host::entry_name();
    // The three configs differ in what the command looks at: this program's entry with a command,
    // the same entry with a url, and an entry under another name.
    const std::string stdio = fmt::format("[mcp_servers.{}]\ncommand = \"/opt/tarnlex/mcp\"\n", entry);
    const std::string http = fmt::format("[mcp_servers.{}]\nurl = \"http://127.0.0.1:1/mcp\"\n", entry);
    const std::string other = "[mcp_servers.someone-else]\ncommand = \"x\"\n";
    // The expected argument holds the id without the spaces that surround it in the first case.
    const json some = fmt::format("-c mcp_servers.{}.env.TARNLEX_SESSION_ID=ab-C_9", entry);
    struct Case {
        std::string config;
        std::string session;
        json expected;
    };
    // The length limit is tested from both sides: 64 characters are accepted and 65 are not.
    // Letters, digits, "-" and "_" pass, while an inner space or "=" gives null, since the id
    // becomes part of a command line. A config that is not valid TOML also gives null rather than
    // an error.
    const std::vector<Case> cases = {
        {stdio, "  ab-C_9 ", some},
        {stdio, std::string(64, 'a'), fmt::format("-c mcp_servers.{}.env.TARNLEX_SESSION_ID={}", entry, std::string(64, 'a'))},
        {stdio, std::string(65, 'a'), nullptr},
        {stdio, "ab c", nullptr},
        {stdio, "a=b", nullptr},
        {stdio, "", nullptr},
        {http, "ab-C_9", nullptr},
        {other, "ab-C_9", nullptr},
        {"not toml [", "ab-C_9", nullptr},
    };
    for (const auto& c : cases) {
        // The file changes between calls on the same service, so the command has to read it anew
        // each time.
        write_codex_config(c.config);
        const Reply r = call("codex_session_id_arg", {{"sessionId", c.session}});
        // Having no argument to give is still a resolved reply, with JSON null as its value.
        ASSERT_EQ(r.kind, Reply::Kind::resolved) << r.message;
        EXPECT_EQ(json::parse(r.json), c.expected) << c.config << " / " << c.session;
    }
}

}  // namespace
}  // namespace tarnlex::commands
