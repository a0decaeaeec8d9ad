// The data store's commands through the dispatcher: argument decoding, the exact rejection
// texts and the JSON answers.
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "support/migrated_database.h"

namespace tarnlex::commands {
namespace {

using ipc::Reply;
using nlohmann::json;

struct Fixture {
    // Members are destroyed in reverse order, so the transport goes first, then the dispatcher it
    // was built on, and the directory holding sessions.db outlives both.
    tarnlex::testing::TempDir dir;
    ipc::Dispatcher dispatcher;
    std::unique_ptr<ipc::TestTransport> transport;

    // Builds the command stack on a new database file, so no test sees rows left by another. A
    // constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // open throws instead.
    Fixture() {
        auto state = std::make_shared<startup::AppState>();
        auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        if (!db) throw std::runtime_error(db.error().display());
        state->db = *db;
        state->data_dir = dir.path();
        dispatcher.shared().manage(state);
        ipc::Registrar reg(dispatcher);
        register_snippet_commands(reg);
        register_dashboard_commands(reg);
        register_settings_commands(reg);
        register_database_info_commands(reg);
        register_install_history_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    // The default is an empty object, not the null that a default-built json would be, so commands
    // without parameters still receive named-argument form.
    Reply call(const std::string& name, json args = json::object()) { return transport->call(name, std::move(args)); }
};

TEST(DatabaseCommands, SettingsRoundTripAndRefusals) {
    Fixture f;
    // An empty key is refused, while an empty value in the next call is accepted and read back as
    // "".
    Reply empty = f.call("set_setting", {{"key", ""}, {"value", "x"}});
    ASSERT_EQ(empty.kind, Reply::Kind::rejected);
    EXPECT_EQ(empty.message, "参数无效: 设置键不能为空");

    EXPECT_EQ(f.call("set_setting", {{"key", "app.theme"}, {"value", ""}}).json, "null");
    Reply all = f.call("get_all_settings");
    ASSERT_EQ(all.kind, Reply::Kind::resolved);
    // The whole object is compared. The quota entry is not written by this test but is already in
    // a newly opened store, so another default setting would have to be added here too.
    EXPECT_EQ(core::parse_json_or_throw(all.json), (json{{"app.theme", ""}, {"quota.monitor.claude-code", "true"}}));

    EXPECT_EQ(f.call("delete_setting", {{"key", "app.theme"}}).json, "null");
    // Deleting is not idempotent: the first call removed the row, so the second is rejected with
    // the key quoted in the text.
    Reply again = f.call("delete_setting", {{"key", "app.theme"}});
    ASSERT_EQ(again.kind, Reply::Kind::rejected);
    EXPECT_EQ(again.message, "未找到: 设置项 'app.theme' 不存在");

    Reply secret = f.call("set_setting", {{"key", "asr.apiKey"}, {"value", "k"}});
    ASSERT_EQ(secret.kind, Reply::Kind::rejected) << "no key service installed: never stored in clear";
}

TEST(DatabaseCommands, SnippetLifecycle) {
    Fixture f;
    // A title that is absent and one that is empty are separate cases with separate texts. Here
    // only the part naming the missing field is matched, while the empty title below must match in
    // full.
    Reply bad = f.call("create_snippet", {{"input", {{"content", "c"}}}});
    ASSERT_EQ(bad.kind, Reply::Kind::rejected);
    EXPECT_NE(bad.message.find("缺少字段 `title`"), std::string::npos) << bad.message;

    Reply empty = f.call("create_snippet", {{"input", {{"title", ""}, {"content", "c"}}}});
    EXPECT_EQ(empty.message, "参数无效: 标题不能为空");

    // In a json initializer, {"x"} becomes a one-element array, whereas a list of key and value
    // pairs such as the input becomes an object.
    Reply created = f.call("create_snippet", {{"input", {{"title", "T"}, {"content", "C"}, {"variables", {"x"}}}}});
    ASSERT_EQ(created.kind, Reply::Kind::resolved) << created.message;
    const json snippet = core::parse_json_or_throw(created.json);
    // The id comes from the reply, and the update, use and delete calls below depend on it.
    const std::string id = snippet["id"];
    EXPECT_EQ(snippet["variables"], json({"x"}));
    EXPECT_EQ(snippet["use_count"], 0);

    // An update may name just the fields that change: title and content are absent here, though
    // creation insists on a title.
    EXPECT_EQ(f.call("update_snippet", {{"id", id}, {"input", {{"category", "c"}}}}).json, "null");
    // The unknown id is reported without the prefix that the delete at the end of this test
    // expects, so the two texts are not interchangeable.
    EXPECT_EQ(f.call("update_snippet", {{"id", "nope"}, {"input", json::object()}}).message, "代码片段 'nope' 不存在");
    EXPECT_EQ(f.call("increment_snippet_use", {{"id", id}}).json, "null");
    const json listed = core::parse_json_or_throw(f.call("list_snippets").json);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["category"], "c");
    // The count was 0 at creation, and one increment makes it 1; the category update in between
    // did not count as a use.
    EXPECT_EQ(listed[0]["use_count"], 1);
    EXPECT_EQ(f.call("delete_snippet", {{"id", id}}).json, "null");
    EXPECT_EQ(f.call("delete_snippet", {{"id", id}}).message, "未找到: 代码片段 '" + id + "' 不存在");
}

TEST(DatabaseCommands, InformationAndDashboard) {
    Fixture f;
    // The path is answered as a JSON string, quoted and escaped, so it is parsed before comparing.
    // The size below is a bare number that stoull can read directly.
    EXPECT_EQ(core::parse_json_or_throw(f.call("get_db_path").json), (f.dir / "sessions.db").string());
    Reply size = f.call("get_db_size");
    ASSERT_EQ(size.kind, Reply::Kind::resolved);
    EXPECT_GT(std::stoull(size.json), 0u);
    EXPECT_EQ(f.call("delete_closed_sessions").json, "0");
    EXPECT_EQ(f.call("get_install_history", {{"toolId", "codex"}}).json, "[]");
    // Leaving the limit out is accepted in the call above, but a negative one is rejected.
    Reply limit = f.call("get_install_history", {{"toolId", "codex"}, {"limit", -1}});
    EXPECT_EQ(limit.kind, Reply::Kind::rejected);

    Reply stats = f.call("get_dashboard_stats");
    ASSERT_EQ(stats.kind, Reply::Kind::resolved) << stats.message;
    EXPECT_EQ(core::parse_json_or_throw(stats.json)["top_snippet_title"], nullptr);
    // With no activity the answer is an empty array, not seven entries of zero.
    EXPECT_EQ(f.call("get_activity_heatmap", {{"days", 7}}).json, "[]");
}

TEST(DatabaseCommands, StatisticsAnswerWithStoredMonthsMerged) {
    Fixture f;
    // Both tool homes are pointed into the temporary directory before any statistics are
    // requested, so transcripts on the machine running the test do not enter the totals. The codex
    // folder gets no transcripts, hence its zero sessions below.
    tarnlex::testing::ScopedToolHome claude("CLAUDE_CONFIG_DIR", (f.dir / "claude").c_str());
    tarnlex::testing::ScopedToolHome codex("CODEX_HOME", (f.dir / "codex").c_str());
    tarnlex::testing::write_file(f.dir / "claude/projects/-p/s.jsonl",
                                 R"({"type":"assistant","timestamp":"2025-06-01T12:00:00Z","message":{"id":"m","usage":{"input_tokens":5}}})"
                                 "\n");
    // A month whose transcripts are gone, kept by an earlier snapshot.
    auto conn = database::sql::Connection::open(f.dir / "sessions.db", database::sql::OpenMode::ReadWriteCreate);
    // The row goes in through a second connection to the same file, beside the one held by the
    // application state, and the statistics command must see it.
    ASSERT_TRUE(conn && conn->exec("INSERT INTO monthly_usage_snapshot (month, provider_id, input_tokens, cost_usd) "
                                   "VALUES ('2024-01', 'claude-code', 1000, 2.5)"));

    Reply stats = f.call("get_token_stats", {{"forceRefresh", true}});
    ASSERT_EQ(stats.kind, Reply::Kind::resolved) << stats.message;
    const json overview = core::parse_json_or_throw(stats.json);
    EXPECT_EQ(overview["total_sessions"], 1);
    // The transcript gives 5 tokens for 2025-06 and the stored row 1000 for 2024-01, so the total
    // is 1005. The session total stays 1 because the stored month adds none, and the months come
    // oldest first.
    EXPECT_EQ(overview["total_input_tokens"], 1005);
    EXPECT_EQ(overview["monthly_stats"].size(), 2u);
    EXPECT_EQ(overview["monthly_stats"][0]["month"], "2024-01");

    Reply codex_stats = f.call("get_codex_token_stats");
    ASSERT_EQ(codex_stats.kind, Reply::Kind::resolved) << codex_stats.message;
    EXPECT_EQ(core::parse_json_or_throw(codex_stats.json)["total_sessions"], 0);
    // A blank session reference is answered with null, but leaving the argument out altogether is
    // a rejection.
    EXPECT_EQ(f.call("get_live_session_usage", {{"providerId", "codex"}, {"sessionRef", " "}}).json, "null");
    Reply missing = f.call("get_live_session_usage", {{"providerId", "claude-code"}});
    EXPECT_EQ(missing.kind, Reply::Kind::rejected);

    Reply preview = f.call("preview_report", {{"startDate", "2025-06-01"}, {"endDate", "2025-06-30"}});
    ASSERT_EQ(preview.kind, Reply::Kind::resolved) << preview.message;
    // The range covers the transcript's single day, so the Markdown table must show one active
    // day.
    EXPECT_NE(core::parse_json_or_throw(preview.json).get<std::string>().find("| 活跃天数 | 1 天 |"), std::string::npos);
    // The folder "none" is never created, so opening the file fails and the system's own error
    // text follows the prefix.
    Reply unwritable = f.call("generate_report", {{"startDate", "a"}, {"endDate", "b"}, {"savePath", (f.dir / "none/r.md").string()}});
    EXPECT_EQ(unwritable.message, "写入报告文件失败: No such file or directory");
}

}  // namespace
}  // namespace tarnlex::commands
