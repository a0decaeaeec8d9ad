// The reads agents call most, answered again from what was kept: through the built bridge handed
// to the endpoint with the token an integration writes, every answer is the one made now from the
// rows, right after a write by our own code or by SQL of another process; a revoked token is
// refused at its next call; no scope, argument, calling session or date gets another's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <functional>

#include "api_config/profile_store.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "database/snippets.h"
#include "mcp_host/audit_log.h"
#include "mcp_host/bridge_child.h"
#include "mcp_host/fixture.h"
#include "mcp_host/host_call.h"
#include "mcp_host/named_tokens.h"
#include "mcp_host/tool_dispatch.h"
#include "sessions/session_edits.h"
#include "support/eventually.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::BridgeChild;
using testing::HostFixture;

constexpr const char* kKeptAnswersInstallToken = "install-token-of-the-kept-answers-test";

// The bridge reads one message per line. Newlines inside strings are escaped by the JSON writer,
// so the one added here is the only one and marks the end of the message.
std::string kept_line_of(int id, const std::string& method, json params) {
    return core::dump_json(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}) + "\n";
}

void seed_kept_rows(HostFixture& host) {
    host.exec("INSERT INTO sessions (id, title, project_path, provider_id, updated_at) VALUES ('s1', 'first', '/p/one', 'claude-code', "
              "'2025-06-01 10:00:00')");
    // One project is local and one remote, as with the profiles below, so a token limited to
    // remote:h1 and an unlimited one cannot get the same list.
    host.exec("INSERT INTO recent_projects (path, last_used, use_count, workspace_id) VALUES ('/p/one', '2025-06-01 10:00:00', 1, 'local')");
    host.exec("INSERT INTO recent_projects (path, last_used, use_count, workspace_id) VALUES ('/srv/far', '2025-06-02 10:00:00', 1, 'remote:h1')");
    host.exec("INSERT INTO snippets (id, title, content) VALUES ('n1', 'snippet one', 'echo one')");
    // Only p1 starts active, which gives a later switch to p2 something to change. The id is
    // compared through std::string because == on two char pointers would compare addresses.
    for (const char* id : {"p1", "p2"})
        host.exec(fmt::format("INSERT INTO api_profiles (id, name, provider, base_url, tool_id, model, is_active, workspace_id) VALUES "
                              "('{0}', 'profile {0}', 'custom', 'https://api.example.invalid', 'claude-code', 'm', {1}, 'local')",
                              id, id == std::string("p1") ? 1 : 0));
    host.exec("INSERT INTO api_profiles (id, name, provider, tool_id, workspace_id) VALUES ('p3', 'far', 'custom', 'claude-code', 'remote:h1')");
}

// A bridge handed over to the served endpoint with a token, initialized.
class KeptAgent {
public:
    // The handshake takes id 0 and its answer is read here. Left unread, that line would be taken
    // for the answer to the first tool call.
    KeptAgent(HostFixture& host, const std::string& token) : bridge_(host.write_endpoint(token, true)) {
        EXPECT_TRUE(bridge_.send(kept_line_of(0, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                                           {"clientInfo", {{"name", "t"}, {"version", "1"}}}})));
        auto answer = bridge_.line();
        EXPECT_TRUE(answer && answer->find("serverInfo") != std::string::npos);
    }
    // The text of the tool's answer, "[error] ..." for an answer marked as an error.
    std::string call(const std::string& tool, json arguments = json::object()) {
        // The next line is taken as the answer without comparing ids, so an agent must have only
        // one request under way at a time.
        EXPECT_TRUE(bridge_.send(kept_line_of(++id_, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}})));
        auto line = bridge_.line();
        EXPECT_TRUE(line);
        // A marker is returned because ASSERT cannot be used in a function with a return value.
        // The comparison in the test then fails with a readable text.
        if (!line) return "<no answer>";
        const auto answer = core::parse_json(*line);
        const auto& result = answer["result"];
        if (!result.is_object()) return "<no result> " + *line;
        const std::string text = result["content"][0]["text"].get<std::string>();
        // A failing tool still arrives as an ordinary result, with isError set. The prefix keeps
        // such a text from passing for a real answer.
        return result["isError"].get<bool>() ? "[error] " + text : text;
    }

private:
    BridgeChild bridge_;
    int id_ = 0;
};

// What the tool answers when made now, without anything kept, as the agent's line carries it.
std::string made_now(HostFixture& host, const std::string& tool, const json& args, const TokenScope& scope = std::nullopt) {
    // This goes straight to the tool and past the host call, so it neither uses a kept answer nor
    // adds an audit row.
    auto text = tool_text_dispatch(*host.state, RpcReq{tool, args, "tarnlex-mcp", std::nullopt}, scope);
    return text ? *text : fmt::format("[error] [{}] {}", text.error().kind, text.error().message);
}

// A separate sqlite3 process has its own connection, so nothing in this process is told about the
// write. It waits up to 10 seconds for a lock and is given up after 60.
void sql_of_another_process(HostFixture& host, const std::string& sql) {
    auto cmd = core::hidden_command("sqlite3");
    cmd.args = {"-cmd", ".timeout 10000", host.state->db->path().string(), sql};
    auto out = core::run_hidden(cmd, 60s);
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
    // comparisons.
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_data : out.error().message);
}

// A served host with seeded rows and an unlimited token. Tests that build one each start from the
// same rows and an empty audit.
struct Served {
    HostFixture host;
    std::string token;
    Served() {
        seed_kept_rows(host);
        host.serve_routes(kKeptAnswersInstallToken);
        host.serve_handoff();
        // As an integration mints it for an agent's entry.
        token = create_token(*host.state->db, "Claude Code", std::nullopt, std::nullopt)->token;
    }
};

TEST(KeptAnswers, EveryWriteAToolReadsShowsInTheVeryNextCall) {
    struct Case {
        // The write made through our own code and the SQL run elsewhere must each change something
        // the tool's answer shows, since the test demands a different text after each.
        std::string tool;
        std::function<void(database::Database&)> our_write;
        std::string other_process_sql;
    };
    const std::vector<Case> cases = {
        {"recent_projects", [](database::Database& db) { ASSERT_TRUE(sessions::add_recent_project(db, "/p/ours", "local")); },
         "UPDATE recent_projects SET use_count = 42 WHERE path = '/p/one'"},
        {"list_sessions", [](database::Database& db) { ASSERT_TRUE(sessions::set_session_model(db, "s1", "model-of-ours")); },
         "UPDATE sessions SET title = 'retitled elsewhere' WHERE id = 's1'"},
        {"list_snippets",
         [](database::Database& db) { ASSERT_TRUE(database::create_snippet(db, "n2", {.title = "snippet ours", .content = "x"})); },
         "UPDATE snippets SET use_count = 7 WHERE id = 'n1'"},
        {"dashboard_summary",
         [](database::Database& db) { ASSERT_TRUE(database::create_snippet(db, "n3", {.title = "counted", .content = "x"})); },
         "INSERT INTO sessions (id, title, provider_id) VALUES ('s2', 'elsewhere', 'codex')"},
        {"list_api_profiles",
         [](database::Database& db) { ASSERT_TRUE(api_config::set_active_profile(db, "local", "claude-code", std::string("p2"))); },
         "UPDATE api_profiles SET name = 'renamed elsewhere' WHERE id = 'p1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // A new host for each tool keeps the writes of one case out of the next and lets the audit
        // be counted from zero.
        Served served;
        auto& host = served.host;
        KeptAgent agent(host, served.token);
        const std::string first = agent.call(c.tool);
        EXPECT_EQ(first, made_now(host, c.tool, json::object()));
        // The repeats come before any write, so an answer has been kept by the time the row
        // changes. Without them the next check could pass with nothing stale to serve.
        EXPECT_EQ(agent.call(c.tool), first);
        EXPECT_EQ(agent.call(c.tool), first);
        c.our_write(*host.state->db);
        const std::string ours = agent.call(c.tool);
        // Equality with made_now alone would also hold if the write had changed nothing. The
        // inequality shows that the change really reached the answer.
        EXPECT_NE(ours, first);
        EXPECT_EQ(ours, made_now(host, c.tool, json::object()));
        EXPECT_EQ(agent.call(c.tool), ours);
        sql_of_another_process(host, c.other_process_sql);
        const std::string theirs = agent.call(c.tool);
        EXPECT_NE(theirs, ours);
        EXPECT_EQ(theirs, made_now(host, c.tool, json::object()));
        // Every call audited, kept answer or not.
        EXPECT_TRUE(tarnlex::testing::eventually([&] { return host.audit_rows().size() == 6; }));
        // Three calls before the writes, two after our own and one after the other process's make
        // the six rows.
        for (const auto& row : host.audit_rows()) EXPECT_EQ(row.tool, c.tool);
    }
}

// An agent's calls commit audit rows (and stamp the token's last use) between one another: those
// commits leave the answer kept. Shown by a write as uncounted as theirs to a row the answer is
// made from, which a kept answer does not show.
TEST(KeptAnswers, TheAuditsOwnCommitsLeaveTheAnswerKept) {
    Served served;
    auto& host = served.host;
    KeptAgent agent(host, served.token);
    const std::string kept = agent.call("recent_projects");
    for (int round = 0; round < 2; ++round) {
        // Commits the audit row of the call before, so the next call meets a database that has
        // changed since the answer was kept. An equal text alone would not show whether it was
        // kept or made again, hence the uncounted write below.
        flush_audit();
        ASSERT_EQ(agent.call("recent_projects"), kept);
    }
    flush_audit();
    {
        // Commits go uncounted only while this object lives. The braces end that right after the
        // UPDATE.
        database::sql::UncountedCommits uncounted;
        host.exec("UPDATE recent_projects SET use_count = 99 WHERE path = '/p/one'");
    }
    EXPECT_EQ(agent.call("recent_projects"), kept);
    // Shows that the UPDATE did change what the tool would say now, so the equal text just above
    // can only have come from the kept answer.
    EXPECT_NE(made_now(host, "recent_projects", json::object()), kept);
}

TEST(KeptAnswers, ARevokedTokenIsRefusedAtItsNextCall) {
    Served served;
    KeptAgent agent(served.host, served.token);
    const std::string kept = agent.call("recent_projects");
    // The second call makes sure an answer is being served before the token goes, so the refusal
    // has to win over something already kept.
    ASSERT_EQ(agent.call("recent_projects"), kept);
    // The result has two levels: whether the lookup worked, and whether a token with this text
    // exists. Both are checked before the id is used.
    const auto id = find_token_of_text(*served.host.state->db, served.token);
    ASSERT_TRUE(id && *id);
    ASSERT_TRUE(revoke_token(*served.host.state->db, (*id)->id));
    EXPECT_NE(agent.call("recent_projects").find("无效 token"), std::string::npos);
}

TEST(KeptAnswers, AnotherScopeNeverGetsAnotherScopesAnswer) {
    Served served;
    auto& host = served.host;
    // Both tokens belong to the same host and database, so the scope is what separates the two
    // agents' answers.
    const std::string far_token = create_token(*host.state->db, "far", StringList{"remote:h1"}, std::nullopt)->token;
    KeptAgent full(host, served.token);
    KeptAgent far(host, far_token);
    const TokenScope far_scope = std::set<std::string>{"remote:h1"};
    for (const char* tool : {"recent_projects", "list_api_profiles", "list_snippets", "list_sessions", "dashboard_summary"}) {
        SCOPED_TRACE(tool);
        const std::string full_answer = full.call(tool);
        EXPECT_EQ(full.call(tool), full_answer);
        const std::string far_answer = far.call(tool);
        EXPECT_NE(far_answer, full_answer);
        EXPECT_EQ(far_answer, made_now(host, tool, json::object(), far_scope));
        EXPECT_EQ(far.call(tool), far_answer);
        // Asked once more after the other scope's answer was made and repeated, to show that it
        // did not take the place of this one.
        EXPECT_EQ(full.call(tool), full_answer);
    }
}

// One endpoint's calls at once, each in the shared read an agent's call runs in.
std::string text_at_once(HostFixture& host, const RpcReq& call, const TokenScope& scope = std::nullopt) {
    // The shared read is held until the function returns, so it covers the whole call, including
    // the copying of the text.
    database::SharedRead read(*host.state->db);
    auto answer = host_text_at_once(*host.state, call, scope, "test");
    if (!answer) return "<not at once>";
    return *answer ? (**answer)->text : "[error] " + answer->error().message;
}

TEST(KeptAnswers, TheArgumentsAndTheCallingSessionAreEachTheirOwnAnswer) {
    Served served;
    auto& host = served.host;
    // A favorite session and a snippet in "ops" give the filtered calls below rows of their own to
    // pick out.
    host.exec("INSERT INTO sessions (id, title, project_path, provider_id, is_favorite) VALUES ('s3', 'other', '/p/two', 'codex', 1)");
    host.exec("INSERT INTO snippets (id, title, content, category) VALUES ('n4', 'in ops', 'x', 'ops')");
    // The two calls of a pair differ in one thing: the calling session, a filter, the limit, or
    // just the limit's type, as in the number 1 against the string "1".
    const std::vector<std::pair<RpcReq, RpcReq>> pairs = {
        {{"list_sessions", json::object(), "t", std::nullopt}, {"list_sessions", json::object(), "t", std::string("s1")}},
        {{"list_sessions", json::object(), "t", std::string("s1")}, {"list_sessions", json::object(), "t", std::string("s3")}},
        {{"list_sessions", json::object(), "t", std::nullopt}, {"list_sessions", {{"favorited", true}}, "t", std::nullopt}},
        {{"list_sessions", {{"limit", 1}}, "t", std::nullopt}, {"list_sessions", {{"limit", 2}}, "t", std::nullopt}},
        {{"list_snippets", json::object(), "t", std::nullopt}, {"list_snippets", {{"category", "ops"}}, "t", std::nullopt}},
        {{"recent_projects", {{"limit", 1}}, "t", std::nullopt}, {"recent_projects", {{"limit", "1"}}, "t", std::nullopt}},
    };
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(first.tool + " " + first.args.dump() + " / " + second.args.dump());
        const std::string kept = text_at_once(host, first);
        ASSERT_EQ(text_at_once(host, first), kept);
        // The second call's answer is made fresh before it is asked for, while the first one's is
        // already kept. Serving the first for it would show wherever the two texts differ.
        const auto fresh = tool_text_dispatch(*host.state, second, std::nullopt);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(text_at_once(host, second), *fresh);
        EXPECT_EQ(text_at_once(host, first), kept);
    }
}

// The zone's local date: a zone 26 hours from another is never on its date.
class LocalZone {
public:
    // The old TZ value is copied into a string before it is replaced, because the pointer from
    // getenv may no longer hold it after setenv.
    explicit LocalZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) kept_ = tz;
        set(zone);
    }
    // If TZ was not set before, it is removed again rather than set to an empty text. The comma
    // keeps both calls in the else branch, and tzset makes the C library take up the change.
    ~LocalZone() {
        if (kept_) set(kept_->c_str());
        else ::unsetenv("TZ"), ::tzset();
    }
    static void set(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> kept_;
};

TEST(KeptAnswers, TheDashboardsAnswerFollowsTheLocalDate) {
    Served served;
    auto& host = served.host;
    // POSIX zone names have the sign reversed: UTC+12 is 12 hours behind UTC and UTC-14 is 14
    // hours ahead. At 11:00 UTC on June 1 the first reads May 31, 23:00 and the second June 2,
    // 01:00.
    LocalZone zone("UTC+12");
    const RpcReq call{"dashboard_summary", json::object(), "t", std::nullopt};
    const std::string before = text_at_once(host, call);
    ASSERT_EQ(text_at_once(host, call), before);
    // A session of today in a zone 26 hours ahead.
    LocalZone::set("UTC-14");
    // SQLite's localtime follows the zone set just before, so the row is stamped with today's date
    // in the zone ahead, which is still a future date in UTC+12.
    host.exec("INSERT INTO sessions (id, title, provider_id, updated_at) VALUES ('s4', 'today ahead', 'codex', "
              "datetime('now', 'localtime'))");
    LocalZone::set("UTC+12");
    const std::string same_date = text_at_once(host, call);
    EXPECT_NE(same_date, before) << "a new row";
    EXPECT_EQ(core::parse_json(same_date)["todaySessions"], 0);
    // Nothing is written between the last answer and the next one. Only the local date moves, so
    // an answer kept by the state of the rows alone would still say 0.
    LocalZone::set("UTC-14");
    const std::string next_date = text_at_once(host, call);
    EXPECT_EQ(core::parse_json(next_date)["todaySessions"], 1);
    EXPECT_EQ(next_date, *tool_text_dispatch(*host.state, call, std::nullopt));
}

}  // namespace
}  // namespace tarnlex::mcp_host
