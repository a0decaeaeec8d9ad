// The tracker log: which tool session an application session is on now.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "database/database.h"
#include "support/temp_dir.h"
#include "transcripts/tracker_log.h"
#include "support/migrated_database.h"

namespace tarnlex::transcripts::claude_session_tracker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string record(const std::string& app, const std::string& sid, json ts, const std::string& source = "startup",
                   const std::string& cwd = "", const std::string& transcript = "") {
    json r = {{"app_session_id", app}, {"session_id", sid}, {"source", source}, {"cwd", cwd}, {"transcript_path", transcript}};
    if (!ts.is_null()) r["ts"] = ts;
    return core::dump_json(r) + "\n";
}

std::optional<std::string> choose(const std::string& log, HookQuery q) {
    auto r = read_hook_records(log, q);
    return r ? std::optional(r->session_id) : std::nullopt;
}

TEST(Tracker, NewestRecordChoice) {
    tarnlex::testing::TempDir dir;
    tarnlex::testing::write_file(dir / "full.jsonl", "{}");
    tarnlex::testing::write_file(dir / "empty.jsonl", "");
    const std::vector<std::string> none;
    const std::vector<std::string> excluded{"x3"};
    const std::vector<std::string> continuations{"clear", "compact", "fork"};

    std::string log = record("app", "s100", 100) + record("app", "s200", 200) + "not json\n\n" + record("other", "o", 900);
    EXPECT_EQ(choose(log, {"app"}), "s200");
    EXPECT_EQ(choose(record("app", "first", 5) + record("app", "second", 5), {"app"}), "first");
    // A transcript that is missing or empty is passed over for an older usable one.
    log = record("app", "ok", 1, "startup", "", (dir / "full.jsonl").string()) +
          record("app", "blank", 2, "startup", "", (dir / "empty.jsonl").string()) +
          record("app", "gone", 3, "startup", "", (dir / "nope.jsonl").string()) +
          record("app", "folder", 4, "startup", "", dir.path().string());
    EXPECT_EQ(choose(log, {"app"}), "ok");
    // Project filter: separators, case and trailing "/" do not matter; a record without cwd passes.
    log = record("app", "match", 1, "startup", "c:/work/app") + record("app", "nocwd", 2) +
          record("app", "other", 3, "startup", "C:/Work/Other");
    EXPECT_EQ(choose(log, {"app", &none, std::string_view("C:\\Work\\App\\")}), "nocwd");
    EXPECT_EQ(choose(record("app", "match", 1, "startup", "c:/work/app"), {"app", &none, std::string_view("C:\\Work\\App\\")}),
              "match");
    EXPECT_EQ(choose(record("app", "other", 3, "startup", "C:/Work/Other"), {"app", &none, std::string_view("C:/Work/App")}),
              std::nullopt);
    // Empty ids and excluded ids are never chosen.
    EXPECT_EQ(choose(record("app", "", 9) + record("app", "x3", 8) + record("app", "x1", 1), {"app", &excluded}), "x1");
    // Sources: startup, resume and a missing source are not continuations.
    log = record("app", "c", 1, "clear") + record("app", "s", 5, "startup") + record("app", "r", 6, "resume") +
          R"({"app_session_id":"app","session_id":"nosrc","ts":7})" "\n";
    EXPECT_EQ(choose(log, {"app", &none, std::nullopt, &continuations}), "c");
    // The minimum is exclusive; a record without ts reads as 0.
    EXPECT_EQ(choose(record("app", "t500", 500), {"app", &none, std::nullopt, nullptr, 500}), std::nullopt);
    EXPECT_EQ(choose(record("app", "t501", 501), {"app", &none, std::nullopt, nullptr, 500}), "t501");
    EXPECT_EQ(choose(record("app", "nots", nullptr), {"app", &none, std::nullopt, nullptr, 0}), std::nullopt);
    EXPECT_EQ(choose(record("app", "nots", nullptr), {"app", &none, std::nullopt, nullptr, -1}), "nots");

    EXPECT_EQ(last_position_of(record("a1", "s", 10) + record("a2", "s", 30) + record("a1", "t", 99), "s"), 30);
    EXPECT_EQ(last_position_of(log, "absent"), 0);
}

TEST(Tracker, LatestSessionFollowsOnlyContinuationsOfTheBoundTranscript) {
    tarnlex::testing::TempDir dir;
    auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    ASSERT_TRUE(db);
    {
        auto guard = database::lock_conn((*db)->main());
        ASSERT_TRUE(guard->conn().execute("INSERT INTO sessions (id, title, claude_session_id, status, provider_id, created_at, "
                                   "updated_at) VALUES ('app', 't', 'bound', 'active', 'claude-code', 'x', 'x')"));
    }
    const std::vector<std::string> none;
    auto latest = [&](const std::string& log) {
        tarnlex::testing::write_file(dir / ".tarnlex-claude-sessions.jsonl", log);
        return *latest_claude_session_id(db->get(), dir.path(), "app", none, std::nullopt, std::nullopt);
    };
    // The newest record names the bound transcript: it stays, even with an older record elsewhere.
    EXPECT_EQ(latest(record("app", "older", 1) + record("app", "bound", 5)), "bound");
    // After /clear the hook writes a "clear" record: the binding moves.
    EXPECT_EQ(latest(record("app", "bound", 5) + record("app", "cleared", 9, "clear")), "cleared");
    // A newer plain start of another transcript does not move it.
    EXPECT_EQ(latest(record("app", "bound", 5) + record("app", "stranger", 9, "startup")), std::nullopt);
    // A continuation older than the bound transcript's last record does not either.
    EXPECT_EQ(latest(record("app", "old-clear", 3, "clear") + record("app", "bound", 5) + record("app", "s", 9)),
              std::nullopt);
    EXPECT_EQ(*latest_claude_session_id(db->get(), dir.path(), "app", none, std::string_view("remote:h1"), std::nullopt),
              std::nullopt);
    fs::remove(dir / ".tarnlex-claude-sessions.jsonl");
    EXPECT_EQ(*latest_claude_session_id(db->get(), dir.path(), "app", none, std::nullopt, std::nullopt), std::nullopt);
}

TEST(Tracker, ChatBindingIsAppendedOnce) {
    tarnlex::testing::TempDir dir;
    ASSERT_TRUE(record_chat_binding(dir.path(), "app", "cs1", "/work/x", 1000));
    ASSERT_TRUE(record_chat_binding(dir.path(), "app", "cs1", "/work/x", 2000));
    std::string log = tarnlex::testing::read_file(dir / ".tarnlex-claude-sessions.jsonl");
    EXPECT_EQ(log, R"({"app_session_id":"app","cwd":"/work/x","session_id":"cs1","source":"chat","transcript_path":")" +
                       (dir / "projects" / "-work-x" / "cs1.jsonl").string() + R"(","ts":1000})" "\n");
    // A known transcript path of that tool session is reused.
    tarnlex::testing::write_file(dir / ".tarnlex-claude-sessions.jsonl",
                                 log + record("hook", "cs2", 5, "startup", "", "/t/cs2.jsonl"));
    ASSERT_TRUE(record_chat_binding(dir.path(), "app", "cs2", "/work/x", 3000));
    log = tarnlex::testing::read_file(dir / ".tarnlex-claude-sessions.jsonl");
    EXPECT_NE(log.find(R"("transcript_path":"/t/cs2.jsonl","ts":3000)"), std::string::npos);
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_session_tracker
