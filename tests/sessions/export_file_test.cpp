// The session export file: the two forms and their keys, the counts of a transcript, and the
// import of exported files as new sessions whose transcripts land in the project's folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/json_utils.h"
#include "sessions/export_file.h"
#include "sessions_test_db.h"
#include "support/temp_dir.h"
#include "transcripts/location.h"

namespace tarnlex::sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SessionsDb;
using tarnlex::testing::read_file;

// The claude_dir function reads the claude member each time it is called. A test can therefore
// redirect later calls by assigning to that member. claude is built from t, which has to be
// declared first.
struct ExportFileFixture : ::testing::Test {
    SessionsDb t;
    fs::path claude = t.dir() / "claude";
    ClaudeDirFn claude_dir = [this]() -> Fallible<fs::path> { return claude; };

    // The folder name comes from the program's own encoding of the project path, so these tests do
    // not depend on what that encoding looks like.
    fs::path transcript(const std::string& project, const std::string& id) {
        return claude / "projects" / transcripts::claude_sessions::encode_project_dir(project) / (id + ".jsonl");
    }
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // ASSERT macros need a function that returns void, so a failed export is only recorded here
    // and the function goes on to read the file.
    json export_one(const std::string& id) {
        const fs::path out = t.dir() / (id + ".json");
        auto written = export_session_json(t.db(), claude_dir, id, out.string());
        EXPECT_TRUE(written) << written.error().display();
        return core::parse_json_or_throw(read_file(out));
    }
};

TEST_F(ExportFileFixture, SingleExportCountsLinesAndKeepsKeysSorted) {
    t.exec("INSERT INTO sessions (id, title, project_path, claude_session_id, provider_id, color) "
           "VALUES ('s1', 'T', '/p', 'c1', 'claude-code', NULL), ('s2', 'U', '/p', NULL, 'codex', '#fff')");
    // Five lines: user, a blank one, assistant, summary and one that is not JSON. The blank and
    // the broken line are dropped without failing the export, which leaves three messages. The
    // summary counts as a message but as neither human nor assistant, hence 3, 1 and 1 below.
    write(transcript("/p", "c1"), "{\"type\":\"user\",\"b\":1,\"a\":{\"z\":1,\"y\":2}}\n\n{\"type\":\"assistant\"}\n"
                                  "{\"type\":\"summary\"}\nnot json\n");
    const json one = export_one("s1");
    EXPECT_EQ(one["version"], "1.0");
    EXPECT_EQ(one["export_tool"], "Tarnlex");
    // These keys belong to the folder form. The folder test makes the opposite check, so the two
    // forms can be told apart by their top-level keys.
    EXPECT_FALSE(one.contains("project_path") || one.contains("session_count") || one.contains("sessions"));
    EXPECT_EQ(one["stats"], (json{{"message_count", 3}, {"human_count", 1}, {"assistant_count", 1}}));
    EXPECT_EQ(one["messages"].size(), 3u);
    // Members of every object in ascending key order, whatever the transcript had.
    EXPECT_NE(read_file(t.dir() / "s1.json").find("\"a\": {\n        \"y\": 2,\n        \"z\": 1\n      },\n      \"b\": 1,"),
              std::string::npos);
    EXPECT_EQ(one["session"]["color"], nullptr);
    EXPECT_EQ(one["session"]["project_path"], "/p");

    // This session has no transcript id. It is still exported, with an empty message list and zero
    // counts rather than with missing keys.
    const json two = export_one("s2");
    EXPECT_EQ(two["messages"], json::array());
    EXPECT_EQ(two["stats"]["message_count"], 0);
    EXPECT_EQ(two["session"]["color"], "#fff");

    auto missing = export_session_json(t.db(), claude_dir, "nope", (t.dir() / "x.json").string());
    EXPECT_EQ(missing.error().display(), "会话 'nope' 不存在");
}

// Other installations import these files: every key in this order, absent values as null, two
// blanks per level. Only the export time differs from run to run.
TEST_F(ExportFileFixture, FilesAreWrittenByteForByte) {
    t.exec("INSERT INTO sessions (id, title, project_path, claude_session_id, provider_id, cli_args, color, is_favorite,"
           " created_at, updated_at) VALUES ('s1', 'T', '/p', 'c1', 'codex', '--x', '#fff', 1, '2025-01-01 00:00:00',"
           " '2025-01-02 00:00:00'), ('s2', 'U', '/p', NULL, 'claude-code', NULL, NULL, 0, '2025-01-01 00:00:00',"
           " '2025-01-01 00:00:00')");
    // In the transcript, type comes before n. The expected text below has n first, because the
    // members of messages are sorted.
    write(transcript("/p", "c1"), "{\"type\":\"user\",\"n\":1.5}\n{\"type\":\"assistant\"}\n");
    const auto text_of = [](const fs::path& file) {
        // The export time is the only part that changes between runs. Replacing it with T lets the
        // rest be compared as plain text; the pattern ends at the next quote, so nothing after the
        // time is touched.
        static const std::regex time(R"re("export_time": "[^"]+")re");
        return std::regex_replace(read_file(file), time, R"("export_time": "T")");
    };
    // One session's export, its lines indented by `by` more blanks (all but the first).
    const auto indented = [](std::string text, std::size_t by) {
        // The search goes on just after the newline it found, and the inserted text holds only
        // blanks, so each newline is handled once. With by = 2, a line that starts with two blanks
        // ends up with four.
        for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) text.insert(at + 1, by, ' ');
        return text;
    };
    // The session's own keys keep a fixed order that is not alphabetical, with title before
    // project_path, while the keys inside each message are sorted. Changing either order breaks
    // this comparison.
    const std::string s1 = R"("session": {
  "title": "T",
  "project_path": "/p",
  "provider_id": "codex",
  "cli_args": "--x",
  "color": "#fff",
  "is_favorite": true,
  "created_at": "2025-01-01 00:00:00",
  "updated_at": "2025-01-02 00:00:00"
},
"messages": [
  {
    "n": 1.5,
    "type": "user"
  },
  {
    "type": "assistant"
  }
],
"stats": {
  "message_count": 2,
  "human_count": 1,
  "assistant_count": 1
})";
    const std::string s2 = R"("session": {
  "title": "U",
  "project_path": "/p",
  "provider_id": "claude-code",
  "cli_args": null,
  "color": null,
  "is_favorite": false,
  "created_at": "2025-01-01 00:00:00",
  "updated_at": "2025-01-01 00:00:00"
},
"messages": [],
"stats": {
  "message_count": 0,
  "human_count": 0,
  "assistant_count": 0
})";
    // The text ends with two blanks, so whatever follows starts at the first level. That is why
    // indented leaves the first line alone.
    const std::string head = "{\n  \"version\": \"1.0\",\n  \"export_tool\": \"Tarnlex\",\n  \"export_time\": \"T\",\n  ";
    export_one("s1");
    EXPECT_EQ(text_of(t.dir() / "s1.json"), head + indented(s1, 2) + "\n}");

    const fs::path folder = t.dir() / "folder.json";
    ASSERT_TRUE(export_folder_sessions_json(t.db(), claude_dir, "/p", folder.string()));
    // A session sits three levels deep here, inside the root, the list and its entry, so its lines
    // move by 6 blanks instead of 2. s1 comes first because it was updated a day after s2.
    EXPECT_EQ(text_of(folder), head + "\"project_path\": \"/p\",\n  \"session_count\": 2,\n  \"sessions\": [\n    {\n      " +
                                   indented(s1, 6) + "\n    },\n    {\n      " + indented(s2, 6) + "\n    }\n  ]\n}");
}

TEST_F(ExportFileFixture, FolderExportTakesLiveSessionsNewestFirst) {
    t.exec("INSERT INTO sessions (id, title, project_path, claude_session_id, updated_at, deleted_at) VALUES "
           "('old', 'Old', '/p', NULL, '2025-01-01 00:00:00', NULL), ('new', 'New', '/p', 'gone', '2025-02-01 00:00:00', NULL),"
           "('trash', 'X', '/p', NULL, '2025-03-01 00:00:00', '2025-03-02 00:00:00'), ('other', 'O', '/q', NULL, '2025-01-01', NULL)");
    const fs::path out = t.dir() / "folder.json";
    auto result = export_folder_sessions_json(t.db(), claude_dir, "/p", out.string());
    ASSERT_TRUE(result) << result.error().display();
    // The two sessions of /p that are not deleted make up the total. Skipped is counted beside it
    // and not taken out of it: 2 exported and 1 skipped already exceed a total of 2.
    EXPECT_EQ(core::dump_json(to_json(*result)), R"({"total":2,"exported":2,"skipped":1,"output_path":")" + out.string() + "\"}");
    const json file = core::parse_json_or_throw(read_file(out));
    EXPECT_FALSE(file.contains("session") || file.contains("messages") || file.contains("stats"));
    EXPECT_EQ(file["session_count"], 2);
    // New was updated a month after Old. It is written even though no transcript exists for its id
    // "gone".
    EXPECT_EQ(file["sessions"][0]["session"]["title"], "New");

    // A folder without sessions is a success, not an error. The same output path is used again,
    // and the earlier file is replaced by one with an empty list.
    auto empty = export_folder_sessions_json(t.db(), claude_dir, "/none", out.string());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->total, 0u);
    EXPECT_EQ(core::parse_json_or_throw(read_file(out))["sessions"], json::array());
}

TEST_F(ExportFileFixture, ImportMakesNewSessionsAndNewTranscripts) {
    t.exec("INSERT INTO sessions (id, title, project_path, claude_session_id, color) VALUES ('s1', 'T', '/p', 'c1', '#abc')");
    write(transcript("/p", "c1"), "{\"type\":\"user\",\"b\":1,\"a\":2}\n{\"type\":\"assistant\"}\n");
    export_one("s1");
    const std::string file = (t.dir() / "s1.json").string();

    // The same file is given twice on purpose. Nothing is matched against existing rows, so each
    // mention makes a session with an id of its own.
    auto first = import_sessions(t.db(), claude_dir, {file, file}, std::nullopt);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->total, 2u);
    EXPECT_EQ(first->success, 2u);
    const std::string id = first->imported_ids.at(0);
    EXPECT_NE(id, "s1");
    EXPECT_NE(id, first->imported_ids.at(1));
    const std::string claude_id = t.scalar("SELECT claude_session_id FROM sessions WHERE id = '" + id + "'");
    EXPECT_NE(claude_id, "c1");
    // The transcript is rebuilt from the parsed messages, one compact object per line with a
    // newline after the last. The keys come back sorted, so it holds the same data as the original
    // but not the same bytes.
    EXPECT_EQ(read_file(transcript("/p", claude_id)), "{\"a\":2,\"b\":1,\"type\":\"user\"}\n{\"type\":\"assistant\"}\n");
    // The joined columns read T, #abc, user and closed. Title and colour come from the file; an
    // imported session starts out closed.
    EXPECT_EQ(t.scalar("SELECT title || color || title_source || status FROM sessions WHERE id = '" + id + "'"), "T#abcuserclosed");

    // A given target replaces the project path from the file, both in the row and in the folder
    // where the transcript is written. Without one, as above, the file's own path is kept.
    auto moved = import_sessions(t.db(), claude_dir, {file}, std::string("/target"));
    ASSERT_TRUE(moved);
    const std::string moved_id = moved->imported_ids.at(0);
    EXPECT_EQ(t.scalar("SELECT project_path FROM sessions WHERE id = '" + moved_id + "'"), "/target");
    EXPECT_TRUE(fs::exists(transcript("/target", t.scalar("SELECT claude_session_id FROM sessions WHERE id = '" + moved_id + "'"))));
}

TEST_F(ExportFileFixture, ImportEntriesWithoutTranscriptsAndBadFiles) {
    // An entry may hold the session's fields directly or inside a "session" object, and both are
    // accepted. The second has a title that is not text, so it gets the default title, and its
    // only message is not an object, so no transcript is made for it.
    write(t.dir() / "bare.json", R"({"sessions": [{"title": "A", "project_path": "/p"}, {"session": {"title": 5}, "messages": [1]}]})");
    auto bare = import_sessions(t.db(), claude_dir, {(t.dir() / "bare.json").string()}, std::nullopt);
    ASSERT_TRUE(bare) << bare.error().display();
    EXPECT_EQ(bare->success, 2u);
    // COALESCE shows a null id as "-", so this also proves that neither row was bound to a
    // transcript.
    EXPECT_EQ(t.scalar("SELECT group_concat(title || ':' || COALESCE(claude_session_id, '-'), ',') FROM sessions"),
              "A:-,导入的会话:-");

    write(t.dir() / "bad.json", "not json");
    // A file that cannot be parsed or read fails the whole call, unlike the blocked entry further
    // down, which is only counted.
    auto bad = import_sessions(t.db(), claude_dir, {(t.dir() / "bad.json").string()}, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("解析 JSON 失败: ")) << bad.error().display();
    auto missing = import_sessions(t.db(), claude_dir, {(t.dir() / "none.json").string()}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("读取文件 ")) << missing.error().display();

    // A Claude folder that cannot be made fails the entry, not the call.
    write(t.dir() / "blocker", "");
    // No folder can be created below a regular file, so writing the transcript must fail. The
    // assignment takes effect because claude_dir reads this member when called.
    claude = t.dir() / "blocker";
    write(t.dir() / "one.json", R"({"session": {"title": "B", "project_path": "/p"}, "messages": [{"type": "user"}]})");
    auto blocked = import_sessions(t.db(), claude_dir, {(t.dir() / "one.json").string()}, std::nullopt);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->failed, 1u);
    EXPECT_TRUE(blocked->errors.at(0).starts_with("创建目录失败: "));
}

}  // namespace
}  // namespace tarnlex::sessions
