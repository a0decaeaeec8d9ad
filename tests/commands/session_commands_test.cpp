// The session store's commands through the dispatcher: each command's error style (CommandError
// JSON or a plain message), record decoding, and one lifecycle end to end.
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_decode.h"
#include "core/json_utils.h"
#include "database/live_sessions.h"
#include "database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "ssh/pool.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::commands {
namespace {

using ipc::Reply;
using nlohmann::json;

// A fresh store for each test that builds one. Members are destroyed in reverse order, so the
// transport goes before the dispatcher it refers to, and the temporary directory with the database
// file goes last.
struct SessionCommands {
    tarnlex::testing::TempDir dir;
    ipc::Dispatcher dispatcher;
    std::unique_ptr<ipc::TestTransport> transport;

    SessionCommands() {
        auto state = std::make_shared<startup::AppState>();
        auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // database that does not open is reported by throwing, which gtest records as a failure.
        if (!db) throw std::runtime_error(db.error().display());
        state->db = *db;
        state->data_dir = dir.path();
        // Points this tool directory into the temporary folder, so commands that use it stay away
        // from the real one of the user running the tests.
        state->tool_dirs.claude = dir / "claude";
        dispatcher.shared().manage(state);
        // The pool stays empty. The permanent delete test depends on that to have a remote host
        // that is not connected.
        dispatcher.shared().manage(std::make_shared<ssh::SshConnectionPool>());
        ipc::Registrar reg(dispatcher);
        register_session_commands(reg);
        register_memory_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    Reply call(const std::string& name, json args = json::object()) { return transport->call(name, std::move(args)); }
};

// The steps build on each other: s1 is created, changed, trashed and restored in this order, and
// s2 stays in the store for the count at the end.
TEST(SessionCommands, LifecycleAndErrorStyles) {
    SessionCommands f;
    Reply created = f.call("create_session", {{"input", {{"id", "s1"}, {"title", "T"}, {"project_path", "/p"}}}});
    ASSERT_EQ(created.kind, Reply::Kind::resolved) << created.message;
    // The input named a title but no source for it, and the stored record says the user chose it.
    EXPECT_EQ(core::parse_json_or_throw(created.json)["title_source"], "user");

    Reply duplicate = f.call("create_session", {{"input", {{"id", "s1"}}}});
    // This command packs its error as JSON inside the message, so the message is parsed before it
    // is compared.
    EXPECT_EQ(core::parse_json_or_throw(duplicate.message), (json{{"code", "INTERNAL"}, {"message", "会话 id 's1' 已存在"}}));
    // A record may also come as an array with its fields by position: the id first, then ten nulls
    // for fields left unset.
    Reply array_form = f.call("create_session", {{"input", json::array({"s2", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                         nullptr, nullptr, nullptr, nullptr, nullptr})}});
    EXPECT_EQ(array_form.kind, Reply::Kind::resolved) << array_form.message;

    EXPECT_EQ(f.call("update_session", {{"id", "s1"}, {"input", {{"color", "#000"}}}}).json, "null");
    // The same missing session gives two error styles: this command answers with a JSON record
    // that has a code, the colour command below with plain text.
    EXPECT_EQ(core::parse_json_or_throw(f.call("update_session", {{"id", "x"}, {"input", {{"color", "#000"}}}}).message)["code"], "NOT_FOUND");
    EXPECT_EQ(f.call("set_session_color", {{"id", "x"}, {"color", "#000"}}).message, "未找到: 会话 'x' 不存在");
    // The reply is the state after the call. The new session was unlocked, so toggling gives true,
    // and setting it to false afterwards gives false.
    EXPECT_EQ(f.call("toggle_session_lock", {{"id", "s1"}}).json, "true");
    EXPECT_EQ(f.call("set_session_lock", {{"id", "s1"}, {"locked", false}}).json, "false");
    EXPECT_EQ(f.call("toggle_favorite", {{"id", "s1"}}).json, "true");

    Reply ref = f.call("build_session_ref", {{"id", "s1"}});
    ASSERT_EQ(ref.kind, Reply::Kind::resolved) << ref.message;
    EXPECT_TRUE(core::parse_json_or_throw(ref.json).get<std::string>().starts_with("tarnlex-session://v1/"));

    EXPECT_EQ(f.call("delete_session", {{"id", "s1"}}).json, "null");
    // The first delete moved s1 to the trash. A second one looks among the live sessions and no
    // longer finds it, although the row still exists, as the trash count of 1 shows.
    EXPECT_EQ(core::parse_json_or_throw(f.call("delete_session", {{"id", "s1"}}).message)["code"], "NOT_FOUND");
    EXPECT_EQ(f.call("build_session_ref", {{"id", "s1"}}).message, "会话 s1 不存在");
    EXPECT_EQ(f.call("get_trash_count").json, "1");
    EXPECT_EQ(core::parse_json_or_throw(f.call("get_trash_sessions").json)[0]["id"], "s1");
    EXPECT_EQ(f.call("restore_session", {{"id", "s1"}}).json, "null");
    // The restored s1 and the s2 made from the array form.
    EXPECT_EQ(core::parse_json_or_throw(f.call("list_sessions").json).size(), 2u);

    EXPECT_EQ(f.call("delete_sessions_by_project", {{"projectPath", ""}}).message, "参数无效: 项目路径不能为空");
    // A blank session id is accepted here, unlike the empty project path above.
    EXPECT_EQ(f.call("set_active_session", {{"sessionId", "  "}}).json, "null");
}

// The list is written straight from the rows: the text the records' document gives, for rows of
// every awkward kind, and the document writer's own refusal for a text that is not UTF-8.
TEST(SessionCommands, TheListAnswersTheRecordsDocumentText) {
    // Compares the command's text with one built the long way through the record type, so a
    // difference in escaping, field order or row order shows up.
    SessionCommands f;
    auto exec = [&](const std::string& sql) {
        // The connection lock lasts until the lambda returns. It must be released before the next
        // command, which needs the same database.
        auto conn = database::lock_conn(f.dispatcher.shared().find<startup::AppState>()->db->main());
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute(sql));
    };
    // The expected text, read from the database anew on each call. The ordered JSON type keeps the
    // fields in the order to_json adds them, and writing it throws when a text is not UTF-8.
    auto documents_text = [&] {
        auto rows = database::list_live_sessions(*f.dispatcher.shared().find<startup::AppState>()->db);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& s : *rows) list.push_back(database::to_json(s));
        return core::dump_json(list);
    };
    EXPECT_EQ(f.call("list_sessions").json, "[]");
    exec("INSERT INTO sessions (id, title, provider_id, model, status, updated_at) VALUES ('plain', 't', 'codex', 'm', 'active', '2026-01-02')");
    // One row with the hard cases together: quotes, backslash and slash, control characters,
    // characters outside ASCII, empty strings, a word in has_memory and a blob in binding_state.
    exec("INSERT INTO sessions (id, title, project_path, is_favorite, last_message, provider_id, cli_args, has_memory, model,"
         " workspace_id, binding_state, title_source) VALUES ('odd \"q\" \\ /', char(10, 9, 1, 31, 127) || '中文 😀', '/p', 1,"
         " 'line' || char(13) || char(8), 'codex', '', 'yes', '', 'remote:h', X'07', 'user')");
    // A row with deleted_at set is in the trash and must not appear in the list.
    exec("INSERT INTO sessions (id, title, provider_id, model, deleted_at) VALUES ('trashed', 't', 'codex', 'm', '2026-01-01')");
    // The day is i % 28 + 1, so i = 0 and i = 28 both give 2026-02-01. Twelve dates occur twice,
    // and the two texts must agree on the order of those ties as well.
    for (int i = 0; i < 40; ++i)
        exec(fmt::format("INSERT INTO sessions (id, title, provider_id, model, updated_at) VALUES ('s{0}', 'n{0}', 'codex', 'm', '2026-02-{1:02}')", i, i % 28 + 1));
    const Reply listed = f.call("list_sessions");
    ASSERT_EQ(listed.kind, Reply::Kind::resolved) << listed.message;
    EXPECT_EQ(listed.json, documents_text());
    // The plain row, the odd row and the forty numbered ones; the trashed row is left out.
    EXPECT_EQ(core::parse_json_or_throw(listed.json).size(), 42u);

    // The cast keeps the bytes as they are and marks them as text. The byte FF cannot occur in
    // UTF-8, so one bad row among 42 is enough to refuse the whole list.
    exec("UPDATE sessions SET title = CAST(X'66FF6F' AS TEXT) WHERE id = 's3'");
    const Reply refused = f.call("list_sessions");
    ASSERT_EQ(refused.kind, Reply::Kind::rejected);
    try {
        documents_text();
        ADD_FAILURE() << "the document wrote a text that is not UTF-8";
    } catch (const std::exception& e) {
        EXPECT_EQ(refused.message, core::json_error_text(e));
    }

    // Without the table the query itself fails, and that error arrives as a JSON record with a
    // code.
    exec("DROP TABLE sessions");
    const Reply broken = f.call("list_sessions");
    ASSERT_EQ(broken.kind, Reply::Kind::rejected);
    EXPECT_EQ(core::parse_json_or_throw(broken.message)["code"], "DB_ERROR") << broken.message;
}

TEST(SessionCommands, MemoriesAndTheirErrors) {
    SessionCommands f;
    Reply saved = f.call("save_memory", {{"input", {{"project_path", "/p"}, {"title", "T"}, {"content", "C"}}}});
    ASSERT_EQ(saved.kind, Reply::Kind::resolved) << saved.message;
    Reply missing = f.call("delete_memory", {{"id", "nope"}});
    EXPECT_EQ(core::parse_json_or_throw(missing.message), (json{{"code", "NOT_FOUND"}, {"message", "未找到: 记忆 'nope' 不存在"}}));
    // A project without memories gives an empty string, not an error, and the memory saved for /p
    // does not turn up in it.
    EXPECT_EQ(core::parse_json_or_throw(f.call("build_memory_prompt", {{"projectPath", "/none"}}).json), "");
    // The id contains a path step upwards, so it is refused, and the message repeats it.
    EXPECT_EQ(f.call("write_memory_prompt_file", {{"content", "x"}, {"sessionId", "../up"}}).message,
              "sessionId 含有不允许的字符: ../up");
}

// A refused remote step reaches the page as its plain text; a database failure as CommandError JSON.
TEST(SessionCommands, PermanentDeleteRejectsRemoteStepsPlainAndDatabaseFailuresAsRecords) {
    SessionCommands f;
    // The workspace id places this session on host h9, which the empty pool has no connection for.
    Reply created = f.call("create_session", {{"input", {{"id", "far"},
                                                         {"title", "T"},
                                                         {"claude_session_id", "abc"},
                                                         {"workspace_id", "remote:h9"}}}});
    ASSERT_EQ(created.kind, Reply::Kind::resolved) << created.message;
    Reply away = f.call("permanently_delete_session", {{"id", "far"}});
    EXPECT_EQ(away.kind, Reply::Kind::rejected);
    EXPECT_EQ(away.message, "远程主机未连接，无法彻底删除（需同步删除远端会话历史）；请先连接主机后再删除");

    {
        // The inner block ends the lock on the connection before the next command runs.
        auto conn = database::lock_conn(f.dispatcher.shared().find<startup::AppState>()->db->main());
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute("DROP TABLE sessions"));
    }
    Reply broken = f.call("permanently_delete_session", {{"id", "far"}});
    EXPECT_EQ(broken.kind, Reply::Kind::rejected);
    // The session is still the remote one, yet the answer is now the database error and not the
    // refusal about the host.
    EXPECT_EQ(core::parse_json_or_throw(broken.message)["code"], "DB_ERROR") << broken.message;
}

}  // namespace
}  // namespace tarnlex::commands
