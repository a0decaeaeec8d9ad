// The /clear chain: project folders, the time windows that link transcripts, the archive
// standing in for deleted files, separators, and the session row moved to the newest id.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "database/database.h"
#include "database/live_sessions.h"
#include "support/temp_dir.h"
#include "transcripts/clear_chain.h"
#include "transcripts/live_session.h"
#include "transcripts/location.h"
#include "transcripts/message_archive.h"
#include "transcripts/open_transcripts.h"
#include "transcripts/session_reading.h"
#include "transcripts/transcript_files.h"
#include "support/migrated_database.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

namespace fs = std::filesystem;
using testing::assistant_line;
using testing::at;
using testing::clear_line;
using testing::user_line;
using testing::write_lines;

// The encoding turns each slash into a dash, so this project's named folder is "-work-demo-app".
constexpr std::string_view kProject = "/work/demo-app";

// Member order matters: `projects` is built from `dir`, and `folder` from `projects`. `db` comes
// last, so the fixture lets go of the database before `dir` is destroyed.
struct ChainFixture : ::testing::Test {
    tarnlex::testing::TempDir dir;
    fs::path projects = dir / "projects";
    fs::path folder = projects / encode_project_dir(kProject);
    std::shared_ptr<database::Database> db;

    // SetUp does not create `folder`; the folder lookup test depends on its absence until it makes
    // the directory itself. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        ASSERT_TRUE(opened) << opened.error().display();
        db = *opened;
    }
    fs::path file(const std::string& id) { return folder / (id + ".jsonl"); }
    // A transcript that starts with /clear at `start` and ends at `end` (seconds from 10:00).
    void successor(const std::string& id, int start, int end, std::int64_t mtime_ms) {
        // Gives three messages: the /clear entry, a question one second later and the answer. Keep
        // `end` above `start + 1` so that times rise; `end` is the time from which the gap to the
        // next transcript is measured.
        write_lines(file(id), {clear_line(at(start)), user_line(id + " question", at(start + 1)), assistant_line(id + " answer", at(end))});
        // The time is set by hand because the choice between several qualifying files depends on
        // modification time, which would otherwise follow the speed and order of the writes.
        testing::set_mtime_ms(file(id), mtime_ms);
    }
    void session_row(const std::string& id, const std::string& claude_id) {
        auto guard = database::lock_conn(db->main());
        ASSERT_TRUE(guard);
        auto r = guard->conn().execute(
            "INSERT INTO sessions (id, title, project_path, claude_session_id, status, provider_id, created_at, updated_at) "
            "VALUES (?1, 't', ?2, ?3, 'active', 'claude-code', '2026-01-01 10:00:00', '2026-01-01 10:00:00')",
            id, std::string(kProject), claude_id);
        ASSERT_TRUE(r) << r.error().display();
    }
    std::string bound(const std::string& id) {
        auto sessions = database::list_live_sessions(*db);
        for (const auto& s : *sessions)
            if (s.id == id) return s.claude_session_id.value_or("");
        return "<none>";
    }
};

TEST(Location, EncodeProjectDir) {
    EXPECT_EQ(encode_project_dir("C:\\Users\\me\\my_app"), "C--Users-me-my-app");
    // Each non-ASCII character becomes one dash, not one per UTF-8 byte: colon, backslash and two
    // characters give four dashes.
    EXPECT_EQ(encode_project_dir("D:\\项目"), "D----");
    EXPECT_EQ(encode_project_dir("/home/a.b/x"), "-home-a-b-x");
    EXPECT_EQ(encode_project_dir(""), "");
}

TEST_F(ChainFixture, NamedFolderWinsOverAnEarlierFallback) {
    // This file also gives the path check at the end its meaning: seen from the named folder,
    // "../aaa-other/s1" would lead to this existing file, so the miss there comes from the id
    // being refused, not from an absent file.
    write_lines(projects / "aaa-other" / "s1.jsonl", {user_line("x", at(0))});
    write_lines(file("s1"), {user_line("y", at(0))});
    auto found = find_session_jsonl(projects, kProject, "s1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, file("s1"));
    // Only a foreign folder holds it: that one is used.
    write_lines(projects / "aaa-other" / "s2.jsonl", {user_line("x", at(0))});
    EXPECT_EQ(**find_session_jsonl(projects, kProject, "s2"), projects / "aaa-other" / "s2.jsonl");
    // The outer dereference needs a successful search, and the inner optional is empty: not
    // finding an id is a normal result, and so is a projects folder that does not exist.
    EXPECT_FALSE(*find_session_jsonl(projects, kProject, "nowhere"));
    EXPECT_FALSE(*find_session_jsonl(dir / "no-projects", kProject, "s1"));
    // An id that is a path never leaves the projects folder.
    EXPECT_FALSE(*find_session_jsonl(projects, kProject, "../aaa-other/s1"));
}

TEST_F(ChainFixture, AmbiguousProjectFolderIsNotGuessed) {
    fs::create_directories(projects / "-work-demo");
    EXPECT_EQ(find_project_dir(projects, kProject), projects / "-work-demo");  // the one contained in the name
    // Now one folder name is contained in the encoded name and another contains it. With two
    // partial matches the result is empty, until the exact folder is created and wins over both.
    fs::create_directories(projects / "-work-demo-app-v2");
    EXPECT_EQ(find_project_dir(projects, kProject), std::nullopt);
    fs::create_directories(folder);
    EXPECT_EQ(find_project_dir(projects, kProject), folder);
}

TEST_F(ChainFixture, SuccessorWindowIsMinus5To120Seconds) {
    // The predecessor's last message is at 10:00:00 (its only one); candidates start at the offsets.
    struct Case {
        int offset;
        bool linked;
    } cases[] = {{-6, false}, {-5, true}, {0, true}, {120, true}, {121, false}};
    for (const auto& c : cases) {
        // Each case starts with an empty folder, so a candidate from the previous offset cannot be
        // found instead.
        fs::remove_all(folder);
        write_lines(file("root"), {user_line("q", at(-10)), assistant_line("a", at(0))});
        successor("next", c.offset, c.offset + 30, 1'000'000);
        auto messages = std::vector<SessionMessage>{{"assistant", "a", at(0), std::nullopt}};
        // Both ends of the window are inclusive: a start at 09:59:55 or 10:02:00 links, while one
        // second further out on either side does not. The predecessor's time comes from the
        // messages passed in, whose single entry is at 10:00:00.
        auto found = find_clear_successor(folder, "root", messages);
        EXPECT_EQ(found.has_value(), c.linked) << "offset " << c.offset;
    }
}

TEST_F(ChainFixture, RootWalkUsesTheSameWindowBackwards) {
    struct Case {
        int gap;  // seconds between the predecessor's last message and the successor's first
        bool linked;
    } cases[] = {{121, false}, {120, true}, {-5, true}, {-6, false}};
    for (const auto& c : cases) {
        fs::remove_all(folder);
        // The question at -100 shows which message counts. With a gap of -6 the successor starts
        // 94 seconds after the question, inside the window, yet it must not link, because the
        // distance is taken from the last message at 0.
        write_lines(file("old"), {user_line("q", at(-100)), assistant_line("a", at(0))});
        write_lines(file("new"), {clear_line(at(c.gap)), user_line("more", at(c.gap + 1))});
        // Without a qualifying predecessor the walk returns the id it was given.
        EXPECT_EQ(find_clear_root(projects, kProject, folder, "new"), c.linked ? "old" : "new") << "gap " << c.gap;
    }
}

TEST_F(ChainFixture, OlderModifiedOfTwoQualifyingSuccessorsWins) {
    write_lines(file("root"), {user_line("q", at(0)), assistant_line("a", at(10))});
    successor("later", 20, 40, 2'000'000);
    // Both candidates qualify, with gaps of 10 and 15 seconds after the last message. This one
    // starts later and is written second but has the older modification time, so neither start
    // time nor writing order decides.
    successor("earlier", 25, 50, 1'000'000);
    std::vector<SessionMessage> messages{{"assistant", "a", at(10), std::nullopt}};
    EXPECT_EQ(find_clear_successor(folder, "root", messages)->stem, "earlier");
}

TEST_F(ChainFixture, ResolvesTheChainArchivesItAndMovesTheSession) {
    write_lines(file("A"), {user_line("first question", at(0)), assistant_line("first answer", at(10))});
    successor("B", 20, 30, 1'000'000);
    // C also lies within A's window, 30 seconds after A's end at 10. The older modification time
    // of B makes the chain go through B, and C then follows 10 seconds after B's end at 30.
    successor("C", 40, 50, 2'000'000);
    session_row("app-1", "A");

    // Resolving also has side effects, checked below: it moves the row bound to A on to C and
    // stores the messages it read in the archive, which later stands in for B.
    auto chain = resolve_session_chain(*db, projects, kProject, "A");
    ASSERT_TRUE(chain) << chain.error();
    EXPECT_EQ(*chain, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(bound("app-1"), "C");
    EXPECT_EQ(load_archived_messages(*db, "B")->size(), 3u);

    // Given the middle id, the walk goes back to A first and ends at C again.
    EXPECT_EQ(*resolve_session_chain(*db, projects, kProject, "B"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(resolve_chain_leaf(projects, kProject, "B"), "C");
    // An id that is already the end of its chain gives no leaf, so the caller can tell "nothing
    // newer" from a new id.
    EXPECT_EQ(resolve_chain_leaf(projects, kProject, "C"), std::nullopt);

    // The middle file is deleted: its archived copy fills the gap, each later part behind its separator.
    fs::remove(file("B"));
    auto merged = collect_chain_messages(*db, {"A", "B", "C"}, projects, kProject);
    ASSERT_TRUE(merged) << merged.error();
    std::vector<std::string> roles;
    // System messages are listed by their text, so one comparison checks both the place and the
    // wording of the separators. The /clear entry itself reads as a human message, hence two
    // "human" in a row after each separator.
    for (const auto& m : merged->messages) roles.push_back(m.role == "system" ? m.content : m.role);
    EXPECT_EQ(roles, (std::vector<std::string>{"human", "assistant", "── /clear 分界线（会话 2） ──", "human", "human",
                                               "assistant", "── /clear 分界线（会话 3） ──", "human", "human", "assistant"}));
    // The three archived messages are B's; A and C still come from their files.
    EXPECT_EQ(merged->source_note, "合并 3 个会话（含 SQLite 归档 3 条）");
    // Index 2 is the first separator, after A's two messages. It takes the time of the first
    // message in the part that follows.
    EXPECT_EQ(merged->messages[2].timestamp, at(20));
    // C is within reach even without B's file: the gap is 10 seconds from B's archived end and 30
    // from A's end, both inside the window.
    EXPECT_EQ(*locate_chain_transcript(*db, projects, kProject, "A"), file("C"));
}

TEST_F(ChainFixture, MissingFirstTranscriptWithoutArchiveHasNoLeadingSeparator) {
    successor("B", 20, 30, 1'000'000);
    successor("C", 40, 50, 2'000'000);
    auto merged = collect_chain_messages(*db, {"A", "B", "C"}, projects, kProject);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->messages.front().role, "human");
    // B's three messages take indexes 0 to 2. The separator still says 3, because numbering
    // follows the position in the given chain, not the number of parts that had content.
    EXPECT_EQ(merged->messages[3].content, "── /clear 分界线（会话 3） ──");
    EXPECT_EQ(merged->source_note, "合并 3 个会话（JSONL 原始文件）");

    auto empty = collect_chain_messages(*db, {"X", "Y"}, projects, kProject);
    // When no part of the chain gives a message the result is an error that names the chain and
    // the project, not an empty list.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "会话中没有消息（JSONL 和归档均为空）\n链: [X, Y]\n项目: /work/demo-app");
}

TEST_F(ChainFixture, DeletedRootFallsBackToArchiveThenToTheOldestClearFile) {
    write_lines(file("A"), {user_line("first question", at(0)), assistant_line("first answer", at(10))});
    successor("B", 20, 30, 1'000'000);
    // This first call is needed for its side effect: it archives A while the file still exists.
    ASSERT_EQ(*resolve_session_chain(*db, projects, kProject, "A"), (std::vector<std::string>{"A", "B"}));
    fs::remove(file("A"));
    // The archive of A gives its last time, so B is still found as its successor.
    EXPECT_EQ(*resolve_session_chain(*db, projects, kProject, "A"), (std::vector<std::string>{"A", "B"}));

    // No archive for Z: the oldest-modified /clear file of the folder becomes the second element.
    successor("C", 400, 410, 500'000);
    // C starts 370 seconds after B's end, so it does not extend the chain of A. For Z no time
    // window applies, and C is taken because its modification time of 500,000 is older than B's
    // 1,000,000.
    EXPECT_EQ(*resolve_session_chain(*db, projects, kProject, "Z"), (std::vector<std::string>{"Z", "C"}));
}

TEST_F(ChainFixture, ChatHistoryOfAChainWithTheRootArchivedAndDeleted) {
    write_lines(file("A"), {user_line("first question", at(0)), assistant_line("first answer", at(10))});
    successor("B", 20, 30, 1'000'000);
    ASSERT_TRUE(resolve_session_chain(*db, projects, kProject, "A"));
    fs::remove(file("A"));
    auto history = read_chat_history_local(*db, projects, kProject, "A");
    ASSERT_TRUE(history) << history.error();
    // A's two messages, one separator and B's three.
    ASSERT_EQ(history->size(), 6u);
    // A comes from the archive as plain text blocks, then the separator, then B from its file.
    EXPECT_EQ((*history)[0].blocks[0].text, "first question");
    EXPECT_EQ((*history)[2].blocks[0].text, "── /clear 分界线（会话 2） ──");
    EXPECT_EQ((*history)[2].timestamp, at(20));
    EXPECT_EQ((*history)[5].blocks[0].text, "B answer");
    auto plain = read_session_messages_local(*db, projects, kProject, "A");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 6u);
}

TEST_F(ChainFixture, OpeningAChainPagesItAndArchivesAfterTheAnswer) {
    write_lines(file("A"), {user_line("first question", at(0)), assistant_line("first answer", at(10))});
    successor("B", 20, 30, 1'000'000);
    successor("C", 40, 50, 2'000'000);
    OpenTranscripts open;
    // Reads the whole opened transcript as one page, from 0 to its total, and serialises it, so
    // that the paged path can be compared with the history read in one piece. The opening is taken
    // by value because its body is moved into the store.
    auto first_page = [&](ChatOpening opening) {
        auto outline = open.open(std::move(opening.body));
        return to_json(*open.page(outline.handle, 0, outline.total));
    };
    auto opening = open_chat_history_local(*db, projects, kProject, "B");
    ASSERT_TRUE(opening) << opening.error();
    // Three pending entries for a chain of three transcripts, which together hold eight messages.
    EXPECT_EQ(opening->to_archive.size(), 3u);
    EXPECT_TRUE(load_archived_messages(*db, "B")->empty()) << "the archive is written after the answer";
    archive_pending(*db, opening->to_archive);
    EXPECT_EQ(load_archived_messages(*db, "B")->size(), 3u);
    // The opening is given away here, so its pending list has to be used before this step.
    EXPECT_EQ(first_page(std::move(*opening)), to_json(*read_chat_history_local(*db, projects, kProject, "B")));

    // A deleted: its archived copy stands in, the others are still read from their files.
    fs::remove(file("A"));
    auto whole = read_chat_history_local(*db, projects, kProject, "A");
    ASSERT_TRUE(whole);
    // 2 + 1 + 3 + 1 + 3: the messages of A, B and C with two separators.
    ASSERT_EQ(whole->size(), 10u);
    EXPECT_EQ(first_page(*open_chat_history_local(*db, projects, kProject, "A")), to_json(*whole));
}

TEST(SessionReading, TextOfARemoteCopyIsReadInMemory) {
    // The byte 0xFF cannot occur in valid UTF-8. It stands on the second line, yet the reading as
    // a whole fails.
    EXPECT_FALSE(messages_of_text("{\"type\":\"user\"}\n\xff\n"));
    EXPECT_EQ(messages_of_text(core::dump_json(user_line("hi", at(0))))->size(), 1u);
}

TEST_F(ChainFixture, NewestIdAlreadyBoundChangesNothing) {
    write_lines(file("A"), {user_line("q", at(0)), assistant_line("a", at(10))});
    session_row("app-1", "A");
    // No file follows A, so the chain is A alone and the session row keeps its binding.
    EXPECT_EQ(*resolve_session_chain(*db, projects, kProject, "A"), (std::vector<std::string>{"A"}));
    EXPECT_EQ(bound("app-1"), "A");
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_sessions
