// The tool and Node.js commands through the dispatcher: argument decoding, shared objects,
// rejection texts and the events of a cached detection.
#include <condition_variable>
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "providers/registry.h"
#include "providers/sqlite_tool_store.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

using namespace tarnlex;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;
using nlohmann::json;

namespace {

// Sets up one dispatcher per test with its own home, log folder and database. Tests go through
// call(), so command names, argument decoding and the encoding of replies are exercised together
// with the handlers. Members are destroyed in reverse order: the transport goes before the
// dispatcher it was built on, and the folder goes last.
class ToolCommands : public ::testing::Test {
protected:
    TempDir dir;
    // dir has to be declared above both variables, since their initialisers read its path.
    ScopedEnv home{"HOME", dir.path().c_str()};
    ScopedEnv log_dir{"TARNLEX_LOG_DIR", (dir / "logs").c_str()};
    ipc::Dispatcher dispatcher;
    // Optional because it is built as the last step of SetUp, once the commands are registered.
    std::optional<ipc::TestTransport> transport;
    std::shared_ptr<startup::AppState> state = std::make_shared<startup::AppState>();

    void SetUp() override {
        // The fixture keeps its own pointer to this state, so a test can write to the very
        // database the commands read.
        state->db = *::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        dispatcher.shared().manage(state);
        dispatcher.shared().manage(
            std::make_shared<providers::ProviderRegistry>(providers::registry::make_default_registry()));
        ipc::Registrar reg(dispatcher);
        commands::register_tool_commands(reg);
        commands::register_local_env_commands(reg);
        transport.emplace(dispatcher);
    }
    ipc::Reply call(const std::string& name, json args) { return transport->call(name, std::move(args)); }
};

}  // namespace

TEST_F(ToolCommands, SpawnConfigDecodesItsOptions) {
    // The outer argument names are camelCase, while the fields inside opts are snake_case.
    auto ok = call("get_spawn_config", {{"providerId", "claude-code"},
                                        {"opts", {{"project_path", "/p"}, {"mode", "resume"}, {"model", "m"}}}});
    ASSERT_EQ(ok.kind, ipc::Reply::Kind::resolved) << ok.message;
    // Parsing both sides keeps spacing out of the comparison. The mode "resume" turns into
    // --resume, the model into --model m, and project_path into cwd.
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(ok.json),
              tarnlex::core::parse_json_or_throw(R"({"command":"claude","args":["--resume","--model","m"],"env":{},"cwd":"/p"})"));

    struct Bad {
        json opts;
        std::string contains;
    };
    // Each row spoils one thing: a missing mode, a missing path, a mode in the wrong case, and a
    // null where a map is expected. Leaving env_overrides out is accepted, as the first call
    // shows, but an explicit null is not.
    const std::vector<Bad> bad = {
        {{{"project_path", "/p"}}, "缺少字段 `mode`"},
        {{{"mode", "new"}}, "缺少字段 `project_path`"},
        {{{"project_path", "/p"}, {"mode", "Resume"}}, "unknown variant `Resume`"},
        {{{"project_path", "/p"}, {"mode", "new"}, {"env_overrides", nullptr}}, "invalid type: null"},
    };
    for (const auto& b : bad) {
        auto r = call("get_spawn_config", {{"providerId", "codex"}, {"opts", b.opts}});
        EXPECT_EQ(r.kind, ipc::Reply::Kind::rejected);
        EXPECT_NE(r.message.find(b.contains), std::string::npos) << r.message;
    }
    // Provider ids are matched by case: "codex" is known above, "Codex" is not.
    auto unknown = call("get_spawn_config", {{"providerId", "Codex"}, {"opts", {{"project_path", "/p"}, {"mode", "new"}}}});
    EXPECT_EQ(unknown.message, "未知的 Provider: Codex");
}

TEST_F(ToolCommands, ModelsCustomPathsAndEnabledFlag) {
    auto models = call("get_provider_models", {{"providerId", "grok"}});
    ASSERT_EQ(models.kind, ipc::Reply::Kind::resolved);
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(models.json).size(), 3u);
    EXPECT_EQ(call("get_provider_models", {{"providerId", "nope"}}).message, "未知的 Provider: nope");

    // The setter refuses a path that does not exist, so the file has to be there first; an empty
    // one is enough.
    write_file(dir / "bin/codex", "");
    // A command that has no value to return resolves with the JSON text null.
    EXPECT_EQ(call("set_tool_custom_path", {{"toolId", "codex"}, {"customPath", (dir / "bin/codex").string()}}).json,
              "null");
    // The expected path goes through dump_json so that it is quoted and escaped like the reply.
    EXPECT_EQ(call("get_tool_custom_path", {{"toolId", "codex"}}).json, core::dump_json(json((dir / "bin/codex").string())));
    EXPECT_EQ(call("set_tool_custom_path", {{"toolId", "codex"}, {"customPath", "/no/such"}}).message,
              "路径不存在: /no/such");
    EXPECT_EQ(call("set_tool_custom_path", {{"toolId", "codex"}}).json, "null");  // absent clears
    EXPECT_EQ(call("get_tool_custom_path", {{"toolId", "codex"}}).json, "null");
    EXPECT_EQ(call("set_tool_enabled", {{"toolId", "kimi"}, {"enabled", false}}).message, "未知的工具: kimi");
    EXPECT_EQ(call("set_tool_enabled", {{"toolId", "pi"}, {"enabled", false}}).json, "null");
    auto tools = tarnlex::core::parse_json_or_throw(call("list_tools", json::object()).json);
    // Disabling a tool only changes its flag: pi keeps its row, at index 5 of the nine.
    ASSERT_EQ(tools.size(), 9u);
    EXPECT_EQ(tools[5]["id"], "pi");
    EXPECT_FALSE(tools[5]["is_enabled"].get<bool>());

    EXPECT_EQ(call("set_local_node_custom_path", {{"customPath", "/no/node"}}).message, "路径不存在: /no/node");
    // The refused path was not stored, so there is still no custom path.
    EXPECT_EQ(call("get_local_node_custom_path", json::object()).json, "null");
    auto node = tarnlex::core::parse_json_or_throw(call("detect_local_nodejs", json::object()).json);
    EXPECT_EQ(node["minRequired"], 20);
}

TEST_F(ToolCommands, CachedDetectionAnnouncesItsBackgroundRefresh) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> names;
    // Events can arrive on another thread, so names is touched only under the mutex. The
    // subscription is declared after the mutex, the condition variable and the list its callback
    // uses, and is therefore destroyed before them.
    auto subscription = ipc::subscribe([&](const ipc::Event& e) {
        std::lock_guard lock(mutex);
        names.push_back(e.name);
        cv.notify_all();
    });
    auto reply = call("detect_all_tools_cached", json::object());
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::resolved) << reply.message;
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(reply.json).size(), 9u);
    std::unique_lock lock(mutex);
    // The wait releases the lock so the callback can append, and it tests the condition first, so
    // an event that came before this line still counts. The 120 seconds are only an upper limit.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] {
        return std::find(names.begin(), names.end(), "tool-versions-updated") != names.end();
    }));
    // The wait returns with the lock held again, so names can be read here.
    EXPECT_EQ(names.front(), "tool-detection-started");
}

TEST_F(ToolCommands, CachedDetectionAnswersTheTableAsItIsNow) {
    // Writes made through this store bypass the commands, which is how the test changes the table
    // behind them.
    providers::SqliteToolStore store(state->db);
    const auto registry = providers::registry::make_default_registry();
    // Every tool freshly recorded, so no refresh runs beside the calls.
    for (const auto& p : registry.ordered_providers())
        ASSERT_TRUE(store.record_detected_tool(p->id(), p->display_name(), p->executable(), "1.0.0"));
    // Returns the version for readable checks and the raw reply text for exact comparison. EXPECT
    // is used because a gtest ASSERT needs a function returning void; a missing row gives a
    // placeholder that fails the callers' checks.
    auto version_of_codex = [&] {
        auto reply = call("detect_all_tools_cached", json::object());
        EXPECT_EQ(reply.kind, ipc::Reply::Kind::resolved) << reply.message;
        for (const auto& row : tarnlex::core::parse_json_or_throw(reply.json))
            if (row["id"] == "codex") return std::pair{row["version"].get<std::string>(), reply.json};
        return std::pair{std::string("(no codex row)"), reply.json};
    };
    const auto first = version_of_codex();
    EXPECT_EQ(first.first, "1.0.0");
    // With the table unchanged, the second reply must be the same text, byte for byte.
    EXPECT_EQ(version_of_codex().second, first.second);
    ASSERT_TRUE(store.record_detected_tool("codex", "Codex", "codex", "2.0.0"));
    // A reply remembered from before the write would still say 1.0.0.
    EXPECT_EQ(version_of_codex().first, "2.0.0");
    ASSERT_TRUE(store.record_detected_tool("codex", "Codex", "codex", "1.0.0"));
    // Back at 1.0.0 the text must equal the first reply, so nothing in it may vary with the number
    // of writes in between.
    EXPECT_EQ(version_of_codex().second, first.second);
}
