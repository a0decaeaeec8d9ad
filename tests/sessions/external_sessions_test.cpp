// Sessions found in the tools' own stores: the classification against the rows of one workspace,
// Gemini's newest-chat rule, and the import with its skips and refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "sessions/external_sessions.h"
#include "sessions_test_db.h"

namespace tarnlex::sessions {
namespace {

using testing::SessionsDb;
using providers::CliSession;

// Only the fields that classification looks at here are set. The others keep their defaults, which
// show up as a null title and a zero message count in the JSON below.
CliSession found(const std::string& id, const std::string& project, const std::string& updated) {
    CliSession s;
    s.id = id;
    s.project_path = project;
    s.updated_at = updated;
    return s;
}

// Puts a whole list into one string of id=kind, then the reason and the local id where present. A
// single comparison thus covers order and number as well as status. The kind is taken from the
// JSON form, so the name tested is the one sent out.
std::string statuses(const std::vector<ExternalCandidate>& list) {
    std::string out;
    for (const auto& c : list) {
        out += c.cli_session_id + "=" + core::record_json(c.status)["kind"].get<std::string>();
        if (c.status.reason) out += "/" + *c.status.reason;
        if (c.status.local_id) out += "/" + *c.status.local_id;
        out += " ";
    }
    return out;
}

TEST(ExternalSessions, ClassificationAgainstTheWorkspaceRows) {
    SessionsDb t;
    t.exec("INSERT INTO sessions (id, title, provider_id, claude_session_id, workspace_id, deleted_at) VALUES "
           "('t1', 'Trashed', 'codex', 'both', 'local', '2025-01-01'), ('l1', 'Live', 'codex', 'both', 'local', NULL),"
           "('t2', 'Old', 'codex', 'trash', 'local', '2025-01-01'), ('t3', 'Newer', 'codex', 'trash', 'local', '2025-01-02'),"
           "('r1', 'Remote', 'codex', 'elsewhere', 'remote:h', NULL), ('g1', 'G', 'gemini', 'nodir', 'local', NULL)");
    // Only rows of the workspace "local" go into the lookup. Row r1 belongs to a remote host,
    // which is why "elsewhere" is importable below.
    const KnownLookup known = known_lookup(*list_bound_sessions(t.db(), "local"));
    std::vector<ExternalCandidate> out;
    // "both" has a live and a trashed row, and the live l1 wins; of two trashed rows, t3 with the
    // later deletion is named. An entry with a blank id is dropped, and so is the second "both".
    // "nodir" is known only for gemini, so under codex its blank project makes it unsupported. a
    // and b both pass, since the newest-chat rule is Gemini's.
    classify_candidates("codex",
                        {found("both", "/p", "1"), found("trash", "", "1"), found("elsewhere", "/p", "1"),
                         found("nodir", " ", "1"), found(" ", "/p", "1"), found("both", "/p", "2"),
                         found("a", "/p", "3"), found("b", "/P/", "4")},
                        known, out);
    EXPECT_EQ(statuses(out), "both=exists/l1 trash=in_trash/t3 elsewhere=importable nodir=unsupported/unknown_project_dir "
                             "a=importable b=importable ");
    out.clear();
    // a, b and c count as one folder, since slash direction, letter case and a trailing slash are
    // ignored. b and c tie on the latest time, and the first one listed wins. "nodir" shows that a
    // known row is reported before the missing folder is considered, and d is alone in its folder.
    classify_candidates("gemini",
                        {found("a", "C:\\Work\\App\\", "2025-01-02"), found("b", "c:/work/app", "2025-01-03"),
                         found("c", "c:/work/app", "2025-01-03"), found("nodir", "", "2025-01-09"), found("d", "/x", "1")},
                        known, out);
    EXPECT_EQ(statuses(out), "a=unsupported/gemini_not_latest b=importable c=unsupported/gemini_not_latest "
                             "nodir=exists/g1 d=importable ");
    EXPECT_EQ(core::dump_json(core::record_json(out[1])),
              R"({"provider_id":"gemini","cli_session_id":"b","project_path":"c:/work/app","title":null,"created_at":"",)"
              R"("updated_at":"2025-01-03","message_count":0,"file_path":"",)"
              R"("status":{"kind":"importable","local_id":null,"local_title":null,"reason":null}})");
    EXPECT_EQ(core::dump_json(core::record_json(out[3].status)), R"({"kind":"exists","local_id":"g1","local_title":"G","reason":null})");
}

// A host's scan is classified against that host's rows; a failing tool is reported beside the rest.
TEST(ExternalSessions, DiscoveryOfAWorkspaceScan) {
    SessionsDb t;
    t.exec("INSERT INTO sessions (id, title, provider_id, claude_session_id, workspace_id, project_path) VALUES "
           "('r1', 'Remote', 'codex', 'known', 'remote:h', '/srv/app'), ('l1', 'Local', 'codex', 'local-only', 'local', NULL)");
    std::vector<std::string> seen_paths;
    // The scan is passed in as a function, so no real tool is needed. It receives the project
    // paths of this workspace's rows, here only /srv/app.
    auto result = discovery_result(t.db(), "remote:h", [&](const std::vector<std::string>& paths) {
        seen_paths = paths;
        ToolScanResults out;
        // "local-only" is bound in the local workspace, not on this host, so it has to come out as
        // importable.
        out.emplace_back("codex", std::vector<CliSession>{found("known", "/p", "2025-01-01"), found("local-only", "/p", "2025-01-03")});
        out.emplace_back("opencode", std::unexpected(std::string("no sqlite")));
        out.emplace_back("pi", std::vector<CliSession>{found("p1", "/p", "2025-01-02")});
        return out;
    });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(seen_paths, std::vector<std::string>{"/srv/app"});
    std::string order;
    const auto wire = to_json(*result);
    for (const auto& c : wire["candidates"])
        order += c["cli_session_id"].get<std::string>() + "=" + c["status"]["kind"].get<std::string>() + " ";
    // Candidates of all tools are merged and sorted by update time, newest first: 01-03, 01-02,
    // 01-01. The order in which the tools were scanned does not matter.
    EXPECT_EQ(order, "local-only=importable p1=importable known=exists ");
    EXPECT_EQ(core::dump_json(wire["providers"]),
              R"([{"provider_id":"codex","scanned":2,"error":null},{"provider_id":"opencode","scanned":0,"error":"no sqlite"},)"
              R"({"provider_id":"pi","scanned":1,"error":null}])");
}

TEST(ExternalSessions, ImportAddsOnceAndSkipsKnownIdentities) {
    SessionsDb t;
    t.exec("INSERT INTO sessions (id, title, provider_id, claude_session_id, deleted_at) VALUES "
           "('t1', 'x', 'codex', 'in-trash', '2025-01-01')");
    // An identity is the provider together with the id. The second "new" repeats the first and is
    // skipped, the trashed one is skipped as well, and gemini's "new" is a different session and
    // is added. The last two lack an id or a project. That makes 2 added, 2 skipped and 2 failed.
    std::vector<ImportExternalItem> items = {
        {"codex", "new", "/p", std::nullopt, "", ""},
        {"codex", "new", "/p", "again", "", ""},
        {"codex", "in-trash", "/p", "T", "2025-01-01 00:00:00", ""},
        {"gemini", "new", "/p", "  Named  ", "2025-01-01 00:00:00", "2025-01-02 00:00:00"},
        {"codex", "  ", "/p", std::nullopt, "", ""},
        {"codex", "x", " ", std::nullopt, "", ""},
    };
    auto result = import_external_sessions(t.db(), items, std::string(""), std::nullopt);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->added, 2u);
    EXPECT_EQ(result->skipped, 2u);
    // The id is quoted as it was given, untrimmed, so the first message has two blanks between the
    // colons.
    EXPECT_EQ(result->failed, (std::vector<std::string>{"codex:  : 缺少会话 ID 或项目路径", "codex:x: 缺少会话 ID 或项目路径"}));
    ASSERT_EQ(result->imported_ids.size(), 2u);
    EXPECT_EQ(core::dump_json(to_json(*result)),
              fmt::format(R"({{"added":2,"skipped":2,"failed":["codex:  : 缺少会话 ID 或项目路径","codex:x: 缺少会话 ID 或项目路径"],)"
                          R"("imported_ids":["{}","{}"]}})",
                          result->imported_ids[0], result->imported_ids[1]));
    const std::string first = result->imported_ids[0];
    // In SQLite, joining text with NULL gives NULL, so every column without COALESCE must hold a
    // value; cli_args and model are empty strings. The item had no times, so both were filled in
    // with the same 19-character one, and the two comparisons each give 1.
    EXPECT_EQ(t.scalar("SELECT title || '|' || status || '|' || COALESCE(color, 'none') || '|' || title_source || '|' || cli_args || '|' || "
                       "model || '|' || has_memory || '|' || workspace_id || '|' || (created_at = updated_at) || '|' || "
                       "(length(created_at) = 19) FROM sessions WHERE id = '" + first + "'"),
              "新会话|closed|none|cli|||0|local|1|1");
    const std::string second = result->imported_ids[1];
    // Here the item has its own title and times. The title is stored without its outer blanks and
    // the times are kept unchanged.
    EXPECT_EQ(t.scalar("SELECT title || '|' || created_at || '|' || updated_at FROM sessions WHERE id = '" + second + "'"),
              "Named|2025-01-01 00:00:00|2025-01-02 00:00:00");

    // An item can also come as an array, with its fields in declaration order, besides the object
    // form used below.
    auto item = import_external_item_from_json(core::parse_json_or_throw(R"(["codex", "i", "/p", null, "", ""])"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->cli_session_id, "i");
    auto missing = import_external_item_from_json(core::parse_json_or_throw(R"({"provider_id": "codex"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "missing field `cli_session_id`");
}

}  // namespace
}  // namespace tarnlex::sessions
