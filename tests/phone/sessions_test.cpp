// The phone's session routes on a real database file: the live list and trashed rows, creation
// with its defaults and event, the clash, the favourite mark, search limits, and bodies refused
// before anything is written.
#include <gtest/gtest.h>

#include <regex>

#include "phone/fixture.h"
#include "phone/sessions.h"
#include "support/db_probe.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;

namespace {

// The constructor starts the server with the fixed token "legacy", so a test can send requests as
// soon as the object exists. Each test here that sends requests builds its own, and the counts of
// rows, events and audit entries rely on nothing being left from another test.
struct SessionsGateway : Gateway {
    SessionsGateway() { start(std::nullopt, std::string("legacy")); }
    // Returns the ids in the order the route answered them, so comparing the result checks the
    // sorting as well as which rows are present. The status check is an EXPECT because gtest's
    // ASSERT macros can only be used in functions that return void.
    std::vector<std::string> listed_ids() {
        auto r = phone("GET", "/sessions");
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> ids;
        const auto body = r.json();
        for (const auto& s : body) ids.push_back(s["id"]);
        return ids;
    }
};

// The fixed 4 is the UUID version (random) and [89ab] is the variant digit. Only lower case hex
// passes, and regex_match demands that the whole string fits, so no prefix or suffix can slip in.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// An empty object sets nothing, so each value checked below comes from the server, the id
// included.
TEST(PhoneSessions, CreateAppliesDefaultsAndTellsTheDesktop) {
    SessionsGateway g;
    auto r = g.phone("POST", "/sessions", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // The 21 keys in the record's order.
    std::vector<std::string> keys;
    // ordered_json keeps keys as they stand in the text. The plain nlohmann::json sorts them by
    // name, which would make a check of their order meaningless.
    auto body = nlohmann::ordered_json::parse(r.body);
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "project_path", "is_favorite", "is_locked", "status", "last_message",
                                              "claude_session_id", "color", "provider_id", "cli_args", "has_memory", "model", "effort",
                                              "forked_from_cli_session_id", "workspace_id", "created_at", "updated_at", "deleted_at",
                                              "binding_state", "title_source"}));
    const std::string id = body["id"];
    EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
    EXPECT_EQ(body["title"], "新会话");
    EXPECT_EQ(body["provider_id"], "claude-code");
    EXPECT_EQ(body["workspace_id"], "local");
    EXPECT_EQ(body["status"], "active");
    EXPECT_TRUE(body["color"].is_null());
    // Without a title in the body, the placeholder title is stored and its source is marked as
    // default rather than user.
    EXPECT_EQ(body["title_source"], "default");
    EXPECT_EQ(body["model"], "");
    EXPECT_TRUE(body["deleted_at"].is_null());
    // One creation gives exactly one event, and its payload is the bare id string, not the whole
    // record.
    auto events = g.events("remote:session-created");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, nlohmann::json(id));
    // The parts are action, outcome, session id and detail, joined with "|". A successful create
    // has a dash as its detail, while the successful delete further down has an empty one, so the
    // two texts are not interchangeable.
    EXPECT_EQ(g.last_audit(), "create_session|ok|" + id + "|-");
}

// Shows how sent, empty and absent fields differ. An empty title is kept and counts as the user's
// own, while an empty workspace or effort is treated as if it had not been sent.
TEST(PhoneSessions, CreateTable) {
    // The body goes out as raw text, so a row can tell a field that is absent from one that is
    // empty. effort_null says whether the answer must hold null for the effort.
    struct Case {
        std::string body;
        std::string title, title_source, workspace;
        bool effort_null;
    };
    SessionsGateway g;
    // The second row sends a title, yet its source is "default": the text "New Session" is
    // recognised as a placeholder even when the client supplies it. In the third, workspace ""
    // becomes "local" and effort "" becomes null. The fourth has no title, so it gets the
    // placeholder, but keeps its remote workspace.
    for (const Case& c : std::vector<Case>{
             {R"({"title":""})", "", "user", "local", true},
             {R"({"title":"New Session"})", "New Session", "default", "local", true},
             {R"({"title":"x","workspace_id":"","effort":""})", "x", "user", "local", true},
             {R"({"workspace_id":"remote:h1","effort":"high","has_memory":true})", "新会话", "default", "remote:h1", false},
         }) {
        auto r = g.phone("POST", "/sessions", c.body);
        ASSERT_EQ(r.status, 200) << c.body << r.body;
        auto s = r.json();
        EXPECT_EQ(s["title"], c.title) << c.body;
        EXPECT_EQ(s["title_source"], c.title_source) << c.body;
        EXPECT_EQ(s["workspace_id"], c.workspace) << c.body;
        EXPECT_EQ(s["effort"].is_null(), c.effort_null) << c.body;
        // What the answer says is what is stored.
        EXPECT_EQ(g.phone("GET", "/sessions/" + std::string(s["id"])).json(), s) << c.body;
    }
}

// The id is trimmed before it is stored and compared: " abc " is saved as "abc", so a later plain
// "abc" meets an existing row.
TEST(PhoneSessions, TrimmedIdAndItsClash) {
    SessionsGateway g;
    auto r = g.phone("POST", "/sessions", R"({"id":" abc "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["id"], "abc");
    auto again = g.phone("POST", "/sessions", R"({"id":"abc"})");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.json(), (nlohmann::json{{"error", "会话 id 'abc' 已存在"}}));
    // A failed create is audited with a dash for the session and the error text as the detail.
    // Nothing was created, so there is no id to record.
    EXPECT_EQ(g.last_audit(), "create_session|error|-|会话 id 'abc' 已存在");
    // The single event belongs to the first create; the clash sends none.
    EXPECT_EQ(g.events("remote:session-created").size(), 1u);
}

TEST(PhoneSessions, RefusedBodiesWriteNothing) {
    // Only the start of the answer is compared, since what follows the fixed prefix is detail
    // about the particular body.
    struct Case {
        std::string body;
        int status;
        std::string starts;
    };
    SessionsGateway g;
    // Well-formed JSON that does not fit the expected type gives 422, and text that is not JSON at
    // all gives 400. A repeated key belongs to the first group: it is refused instead of letting
    // the last value win.
    for (const Case& c : std::vector<Case>{
             {R"({"title":"a","title":"b"})", 422, "Failed to deserialize the JSON body into the target type: "},
             {R"({"title":3})", 422, "Failed to deserialize the JSON body into the target type: "},
             {R"({"has_memory":"yes"})", 422, "Failed to deserialize the JSON body into the target type: "},
             {R"({"title":)", 400, "Failed to parse the request body as JSON: "},
         }) {
        auto r = g.phone("POST", "/sessions", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.body << " → " << r.body;
    }
    // This request carries the bearer header but no JSON content type, so it is refused with 415
    // although the same "{}" creates a session elsewhere.
    auto plain = g.call("POST", "/api/v1/sessions", bearer("legacy"), "{}");
    EXPECT_EQ(plain.status, 415);
    // Counted after all five refusals. The audit log is empty too, unlike after an id clash, which
    // does leave an error row.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM sessions"), "0");
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log"), "0");
}

TEST(PhoneSessions, TrashedRowsLeaveTheListButStayReadable) {
    SessionsGateway g;
    // Doubled braces are fmt's escape for literal ones, so the first body comes out as {"id":"a"}.
    for (auto id : {"a", "b", "c"}) ASSERT_EQ(g.phone("POST", "/sessions", fmt::format(R"({{"id":"{}"}})", id)).status, 200);
    // Setting the times by hand makes the order independent of how quickly the rows were created:
    // b has second 03, c has 02 and a has 01, so newest first reads b, c, a. The same statement
    // empties the optional texts to see how each is read back.
    tarnlex::testing::exec_sql(*g.db, "UPDATE sessions SET updated_at = CASE id WHEN 'a' THEN '2026-01-01 00:00:01' WHEN 'b' THEN "
                             "'2026-01-01 00:00:03' ELSE '2026-01-01 00:00:02' END, color = '', cli_args = '', effort = '', "
                             "forked_from_cli_session_id = '', workspace_id = ''");
    EXPECT_EQ(g.listed_ids(), (std::vector<std::string>{"b", "c", "a"}));
    // Query items are ignored: no filter, no limit.
    EXPECT_EQ(g.phone("GET", "/sessions?workspace=local&limit=1").json().size(), 3u);
    auto row = g.phone("GET", "/sessions/c").json();
    // The colour and the CLI arguments are answered as the row holds them; the other empty texts read as not set.
    for (auto key : {"color", "cli_args"}) EXPECT_EQ(row[key], "") << key;
    for (auto key : {"effort", "forked_from_cli_session_id"}) EXPECT_TRUE(row[key].is_null()) << key;
    // An empty workspace in the row is answered as "local", the same value a create without a
    // workspace gets.
    EXPECT_EQ(row["workspace_id"], "local");

    // Deleting only moves the row to the trash: it gets a deletion time and leaves the list, but
    // can still be fetched by its id.
    auto del = g.phone("DELETE", "/sessions/c");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.json(), (nlohmann::json{{"session_id", "c"}, {"action", "deleted"}}));
    EXPECT_EQ(g.last_audit(), "delete_session|ok|c|");
    EXPECT_EQ(g.listed_ids(), (std::vector<std::string>{"b", "a"}));
    auto trashed = g.phone("GET", "/sessions/c");
    EXPECT_EQ(trashed.status, 200);
    EXPECT_FALSE(trashed.json()["deleted_at"].is_null());
    // A second delete fails as if the session did not exist, although GET has just found it,
    // because a trashed row no longer counts as deletable.
    auto twice = g.phone("DELETE", "/sessions/c");
    EXPECT_EQ(twice.status, 500);
    EXPECT_EQ(twice.json(), (nlohmann::json{{"error", "未找到: 会话 'c' 不存在"}}));
    // A failed delete keeps the requested id in the audit row, where a failed create has a dash.
    EXPECT_EQ(g.last_audit(), "delete_session|error|c|未找到: 会话 'c' 不存在");

    auto missing = g.phone("GET", "/sessions/nope");
    // Reading an unknown id gives 404 with an English text, while deleting or marking one gives
    // 500 with the store's message. Clients see both forms.
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json(), (nlohmann::json{{"error", "session not found"}}));
    // A path item with a percent-encoded id reaches the store decoded.
    EXPECT_EQ(g.phone("GET", "/sessions/%61").json()["id"], "a");
}

// Compares the answer as text, not as parsed JSON, so key order, escapes and the difference
// between null and "" are all fixed.
TEST(PhoneSessions, ListAnswerText) {
    SessionsGateway g;
    // Rows are inserted directly so that each listed column, the times and the deletion mark
    // included, has a known value.
    const std::string columns =
        "INSERT INTO sessions (id, title, project_path, is_favorite, status, last_message, claude_session_id, color, provider_id,"
        " cli_args, has_memory, created_at, updated_at, deleted_at, model, effort, forked_from_cli_session_id, workspace_id,"
        " binding_state, title_source, is_locked) VALUES ";
    tarnlex::testing::exec_sql(
        *g.db, columns +
                   "('a', 'Alpha \"1\" \\', '/p/a', 0, 'active', NULL, 'c1', '#22c55e', 'claude-code', NULL, 0,"
                   " '2026-01-01 00:00:00', '2026-01-01 00:00:05', NULL, 'opus', NULL, NULL, 'local', NULL, 'user', 0),"
                   "('b', 'Beta' || char(10, 9, 1) || '中文', NULL, 1, 'closed', 'done', NULL, '', 'codex', '--x', 1,"
                   " '2026-01-01 00:00:00', '2026-01-01 00:00:01', NULL, '', 'high', '', 'remote:h', 'bound', NULL, 1),"
                   "('c', 'Gone', NULL, 1, 'closed', NULL, NULL, NULL, 'codex', NULL, 0,"
                   " '2026-01-01 00:00:00', '2026-01-01 00:00:09', '2026-01-02 00:00:00', '', NULL, NULL, 'local', NULL, NULL, 0)");
    auto r = g.phone("GET", "/sessions");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body,
              R"([{"id":"b","title":"Beta\n\t\u0001中文","project_path":null,"is_favorite":true,"is_locked":true,"status":"closed",)"
              R"("last_message":"done","claude_session_id":null,"color":"","provider_id":"codex","cli_args":"--x","has_memory":true,)"
              R"("model":"","effort":"high","forked_from_cli_session_id":null,"workspace_id":"remote:h","created_at":"2026-01-01 00:00:00",)"
              R"("updated_at":"2026-01-01 00:00:01","deleted_at":null,"binding_state":"bound","title_source":null},)"
              R"({"id":"a","title":"Alpha \"1\" \\","project_path":"/p/a","is_favorite":false,"is_locked":false,"status":"active",)"
              R"("last_message":null,"claude_session_id":"c1","color":"#22c55e","provider_id":"claude-code","cli_args":null,)"
              R"("has_memory":false,"model":"opus","effort":null,"forked_from_cli_session_id":null,"workspace_id":"local",)"
              R"("created_at":"2026-01-01 00:00:00","updated_at":"2026-01-01 00:00:05","deleted_at":null,"binding_state":null,)"
              R"("title_source":"user"}])");
    // A text that is not UTF-8 cannot be written as JSON: the writer's own refusal.
    tarnlex::testing::exec_sql(*g.db, "UPDATE sessions SET title = CAST(X'78FF' AS TEXT) WHERE id = 'a'");
    // The title of a is now an "x" followed by the byte FF, which never occurs in UTF-8. That one
    // row makes the whole list fail, although b could still be written.
    auto bad = g.phone("GET", "/sessions");
    EXPECT_EQ(bad.status, 500);
    EXPECT_TRUE(bad.json()["error"].get<std::string>().starts_with("[json.exception.type_error.316]")) << bad.body;
    tarnlex::testing::exec_sql(*g.db, "DELETE FROM sessions");
    // With no rows left the answer is an empty array, not null.
    EXPECT_EQ(g.phone("GET", "/sessions").body, "[]");
}

// The same POST without a body turns the mark on and then off again. Favourites sort ahead of the
// rest, and the update time decides within each group.
TEST(PhoneSessions, FavouriteFlipsAndReorders) {
    SessionsGateway g;
    for (auto id : {"a", "b"}) ASSERT_EQ(g.phone("POST", "/sessions", fmt::format(R"({{"id":"{}"}})", id)).status, 200);
    // b is made the newer one, so a can only reach the top through its mark.
    tarnlex::testing::exec_sql(*g.db, "UPDATE sessions SET updated_at = CASE id WHEN 'a' THEN '2026-01-01 00:00:01' ELSE '2026-01-01 00:00:02' END");
    EXPECT_EQ(g.listed_ids(), (std::vector<std::string>{"b", "a"}));
    auto on = g.phone("POST", "/sessions/a/favorite");
    EXPECT_EQ(on.json(), (nlohmann::json{{"session_id", "a"}, {"is_favorite", true}}));
    EXPECT_EQ(g.listed_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(g.phone("POST", "/sessions/a/favorite").json()["is_favorite"], false);
    EXPECT_EQ(g.listed_ids(), (std::vector<std::string>{"b", "a"}));
    auto missing = g.phone("POST", "/sessions/zz/favorite");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.json()["error"], "未找到: 会话 'zz' 不存在");
    // Neither the favourite mark nor reads leave audit rows.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE action NOT IN ('create_session')"), "0");
}

TEST(PhoneSessions, SearchLimitReading) {
    // No value in max means the parameter was not sent, which is kept apart from an empty one even
    // though both give 50.
    struct Case {
        std::optional<std::string> max;
        std::size_t limit;
    };
    // Numbers above 200 are cut to it, so "1000" gives 200. Anything that does not read as a whole
    // number from start to end falls back to 50: "-3", "7x", "" and the last value, which is too
    // large for 64 bits and so is not cut to 200. A leading plus is accepted, and "0" stays 0.
    for (const Case& c : std::vector<Case>{{std::nullopt, 50}, {"abc", 50}, {"-3", 50}, {"1000", 200}, {"200", 200},
                                           {"+7", 7}, {"", 50}, {"7x", 50}, {"0", 0}, {"99999999999999999999999", 50}})
        EXPECT_EQ(search_limit(c.max), c.limit) << c.max.value_or("<none>");
}

TEST(PhoneSessions, SearchReadsTranscriptsUpToTheLimit) {
    SessionsGateway g;
    tarnlex::testing::ScopedToolHome config("CLAUDE_CONFIG_DIR", (g.dir / "missing-claude").c_str());
    // A blank query answers at once: the missing folder is never looked at.
    auto blank = g.phone("GET", "/sessions/search?q=+%20+&max=3");
    // In a query string a plus means a space, so the q sent here is three spaces and counts as
    // blank.
    EXPECT_EQ(blank.status, 200);
    EXPECT_EQ(blank.json(), (nlohmann::json{{"results", nlohmann::json::array()}}));
    // With the same missing folder a real query fails, which proves that the blank one returned
    // before reading it.
    auto fails = g.phone("GET", "/sessions/search?q=x");
    EXPECT_EQ(fails.status, 500);
    EXPECT_TRUE(fails.json()["error"].get<std::string>().starts_with("未找到")) << fails.body;

    // Both overrides stay alive until the test ends, and C++ destroys them in reverse order, this
    // later one first.
    tarnlex::testing::ScopedToolHome real("CLAUDE_CONFIG_DIR", (g.dir / "claude").c_str());
    std::string lines;
    // Nine matching lines lie above the limit of 7 and below the default of 50, so a cut result
    // and a full one can be told apart.
    for (int i = 0; i < 9; ++i)
        lines += R"({"type":"user","message":{"role":"user","content":"needle )" + std::to_string(i) + "\"}}\n";
    tarnlex::testing::write_file(g.dir / "claude" / "projects" / "-p" / "s1.jsonl", lines);
    // %2B is an encoded plus, so max arrives as "+7" and is read as 7; a bare plus would arrive as
    // a space. The query is trimmed and matched without regard to case, so " NEEDLE " finds
    // "needle".
    auto hits = g.phone("GET", "/sessions/search?q=%20NEEDLE%20&max=%2B7");
    ASSERT_EQ(hits.status, 200) << hits.body;
    auto results = hits.json()["results"];
    ASSERT_EQ(results.size(), 7u);
    // The project is the folder's name and the session id is the file's name without its
    // extension. The role "user" is answered as "human", and lines count from 1.
    EXPECT_EQ(results[0], (nlohmann::json{{"project", "-p"}, {"session_id", "s1"}, {"role", "human"}, {"snippet", "needle 0"}, {"line_number", 1}}));
    EXPECT_EQ(g.phone("GET", "/sessions/search?q=needle&max=abc").json()["results"].size(), 9u);
    // A repeated parameter is refused with a plain text body, not with the JSON error object used
    // for failed searches.
    auto twice = g.phone("GET", "/sessions/search?q=a&q=b");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `q`");
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log"), "0");
}

}  // namespace
