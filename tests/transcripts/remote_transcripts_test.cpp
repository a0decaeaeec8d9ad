// The remote transcript probes against a real sshd, and their text functions on fixed outputs.
#include <sys/stat.h>

#include "core/json_utils.h"
#include "ssh/file_io.h"
#include "transcripts/claude_sessions_remote.h"
#include "transcripts/limits.h"
#include "transcripts/remote_transcripts.h"
#include "workspace/workspace_suite.h"

namespace tarnlex::transcripts::claude_sessions::test {
namespace {

using workspace::test::WorkspaceSuite;

namespace fs = std::filesystem;
using tarnlex::testing::write_file;

using json = nlohmann::json;

// Ends in a line feed, so the tests can join records with + into a whole transcript.
std::string line(const json& value) { return core::dump_json(value) + "\n"; }
std::string user(const std::string& text) { return line({{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}); }
std::string ai_title(const std::string& t) { return line({{"type", "ai-title"}, {"aiTitle", t}}); }

// The accepted samples hold only letters, digits and hyphens. Those refused include the empty id
// and characters that mean something to a shell or a path, such as a quote, a slash or the $(x) of
// a command.
TEST(RemoteTranscripts, SessionIdsThatMayReachTheShell) {
    for (const char* ok : {"abc-DEF-123", "0", "-"}) EXPECT_TRUE(is_valid_session_id(ok)) << ok;
    for (const char* bad : {"", "a_b", "a b", "a'b", "a/b", "a.b", "$(x)"}) EXPECT_FALSE(is_valid_session_id(bad)) << bad;
}

// Time and size are the last two fields, so what is left of them is the path, blanks included: "p
// one/a b.jsonl 100 20" gives "p one", "a b.jsonl", 100 and 20. A path without a slash, too few
// fields or an empty line gives no row.
TEST(RemoteTranscripts, ListingLinesSplitFromTheRight) {
    auto rows = parse_transcript_listing("p one/a b.jsonl 100 20\nnoslash 1 2\nshort 1\np/x.jsonl nan 7\n\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].project_folder, "p one");
    EXPECT_EQ(rows[0].file_name, "a b.jsonl");
    EXPECT_EQ(rows[0].modified, 100u);
    EXPECT_EQ(rows[0].size, 20u);
    // "nan" is no number: the time becomes 0, and the row stays with its size.
    EXPECT_EQ(rows[1].modified, 0u);
    EXPECT_EQ(rows[1].size, 7u);
}

TEST(RemoteTranscripts, TitleRuleOverHeadAndTail) {
    // The records in head end in their own line feed, so a blank line often comes before the tail
    // marker and must do no harm.
    auto out = [](const std::string& head, const std::string& tail) {
        return "===HEAD===\n" + head + "\n===TAIL===\n" + tail;
    };
    // The language decides between AI title and prompt: "Fix login" gives way to the prompt 修复登录,
    // while 修复登录 as the AI title wins over "fix it".
    struct Case {
        std::string name, output;
        std::optional<std::string> title;
    } cases[] = {
        {"custom title wins", out(user("你好"), line({{"type", "custom-title"}, {"customTitle", "Mine"}}) + ai_title("中文")), "Mine"},
        {"English AI title, Chinese prompt", out(user("修复登录"), ai_title("Fix login")), "修复登录"},
        {"Chinese AI title", out(user("fix it"), ai_title("修复登录")), "修复登录"},
        {"two AI titles: the first", out(user("x"), ai_title("First") + ai_title("Second")), "First"},
        {"summary of any type", out(user("hello"), line({{"type", "other"}, {"summary", "Sum"}})), "Sum"},
        {"no records: first prompt", out(user("hello there"), ""), "hello there"},
        {"nothing at all", out("", ""), std::nullopt},
        {"titles in the head are not read", out(ai_title("Head"), ""), std::nullopt},
        {"no head marker", "garbage", std::nullopt},
        {"cut first line is skipped", "===HEAD===\n" + user("p") + "\n===TAIL===\nitle\":\"x\"}\n" + ai_title("T"), "T"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_of_head_tail_output(c.output), c.title) << c.name;
}

// The steps share one remote home and build on each other: the first listing needs the projects
// folder absent, and the deletions come last because they remove the file read before.
TEST_F(WorkspaceSuite, TranscriptProbesOverSsh) {
    auto listed = list_remote_claude_transcripts(pool(), "suite-host");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());  // no projects folder

    const fs::path projects = remote_home() / ".claude/projects";
    write_file(projects / "-w-app/s-1.jsonl", user("first"));
    write_file(projects / "folder with blanks/s 2.jsonl", "12345");
    // Neither this file nor the folder below may be listed: one has the wrong suffix, the other
    // has the right one but is no regular file.
    write_file(projects / "-w-app/notes.txt", "x");
    fs::create_directories(projects / "-w-app/dir.jsonl");
    listed = list_remote_claude_transcripts(pool(), "suite-host");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].project_folder, "-w-app");
    EXPECT_EQ((*listed)[0].file_name, "s-1.jsonl");
    EXPECT_EQ((*listed)[1].project_folder, "folder with blanks");
    EXPECT_EQ((*listed)[1].file_name, "s 2.jsonl");
    EXPECT_EQ((*listed)[1].size, 5u);
    struct stat st {};
    ::stat((projects / "-w-app/s-1.jsonl").c_str(), &st);
    // The listing carries whole seconds since the epoch, as st_mtime does.
    EXPECT_EQ((*listed)[0].modified, static_cast<std::uint64_t>(st.st_mtime));

    auto text = read_remote_claude_transcript(pool(), "suite-host", "-w-app", "s-1.jsonl");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, user("first"));
    // Two dots are refused even inside a plain name, and a slash is refused in the file name, so a
    // read cannot leave its project folder.
    for (auto [folder, file] : {std::pair{"a..b", "s.jsonl"}, {"-w-app", "../s.jsonl"}, {"-w-app", "x/s.jsonl"}})
        EXPECT_EQ(read_remote_claude_transcript(pool(), "suite-host", folder, file).error(), "非法的项目/文件名");
    auto missing = read_remote_claude_transcript(pool(), "suite-host", "-w-app", "none.jsonl");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("不存在"), std::string::npos);

    // Deleting reaches every project folder; no match is fine; a bad id sends nothing.
    write_file(projects / "-other/s-1.jsonl", "x");
    ASSERT_TRUE(delete_remote_claude_transcript(pool(), "suite-host", "s-1"));
    EXPECT_FALSE(fs::exists(projects / "-w-app/s-1.jsonl"));
    EXPECT_FALSE(fs::exists(projects / "-other/s-1.jsonl"));
    EXPECT_TRUE(delete_remote_claude_transcript(pool(), "suite-host", "s-1"));
    // Unquoted in a shell, a star would match every transcript, so the id rule stops it before the
    // delete.
    EXPECT_EQ(delete_remote_claude_transcript(pool(), "suite-host", "*").error(), "非法的会话 ID: *");
    EXPECT_EQ(remote_claude_session_title(pool(), "suite-host", "a'b").error(), "非法的会话 ID: a'b");
}

TEST_F(WorkspaceSuite, TitleReadsOnlyTheHeadAndTailWindows) {
    const fs::path file = remote_home() / ".claude/projects/-p/long-1.jsonl";
    // The prompt opens the file, an AI title sits in the middle (outside both windows) and
    // another at the end.
    const std::string pad = line({{"type", "assistant"}, {"pad", std::string(1000, 'x')}});
    std::string body = user("第一个问题");
    while (body.size() < limits::kTitleHeadBytes + 1000) body += pad;
    body += ai_title("Middle title");
    // The division rounds down, so two more pads keep the middle title out of the tail window even
    // with the end title added. A pad is 1030 bytes: a window of 2500 would get 2500 / 1030 + 2 =
    // 4 pads, or 4120 bytes.
    for (std::size_t n = 0; n < limits::kTitleTailBytes / pad.size() + 2; ++n) body += pad;
    write_file(file, body + ai_title("End title"));
    auto title = remote_claude_session_title(pool(), "suite-host", "long-1");
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "第一个问题");  // English AI title, Chinese first prompt
    write_file(file, body);
    title = remote_claude_session_title(pool(), "suite-host", "long-1");
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "第一个问题");  // the middle title is never seen
    // An id without a transcript is a success holding no title, not an error.
    auto none = remote_claude_session_title(pool(), "suite-host", "nothing-here");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
}

TEST_F(WorkspaceSuite, RemoteHalvesOfTheTranscriptCommands) {
    const fs::path projects = remote_home() / ".claude/projects";
    write_file(projects / "-w-app/old.jsonl", user("old one"));
    write_file(projects / "-w-app/new.jsonl", user("new one") + ai_title("New"));
    // An hour's gap fixes the newest-first order; two files written in the same second could have
    // equal times in the listing.
    fs::last_write_time(projects / "-w-app/old.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto sessions = list_remote_sessions(pool(), "suite-host");
    ASSERT_TRUE(sessions) << sessions.error();
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ((*sessions)[0].session_id, "new");
    EXPECT_EQ((*sessions)[1].session_id, "old");
    EXPECT_EQ((*sessions)[0].project, "-w-app");

    // The project path is turned into its folder name, "/w/app" into "-w-app", while the listing
    // above gives the folder name as it stands.
    auto messages = read_remote_session_messages(pool(), "suite-host", "/w/app", "old");
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ((*messages)[0].content, "old one");
    auto blocks = read_remote_chat_history(pool(), "suite-host", "/w/app", "new");
    ASSERT_TRUE(blocks) << blocks.error();
    // The transcript has two records, but the title record makes no block.
    EXPECT_EQ(blocks->size(), 1u);
    EXPECT_EQ(*remote_session_title(pool(), "suite-host", "new"), "New");
    EXPECT_TRUE(*remote_session_exists(pool(), "suite-host", "/w/app", "new"));
    EXPECT_FALSE(*remote_session_exists(pool(), "suite-host", "/w/other", "new"));

    // A host that is not connected: nothing listed, no title, an error for reading.
    EXPECT_TRUE(list_remote_sessions(pool(), "not-connected")->empty());
    EXPECT_EQ(*remote_session_title(pool(), "not-connected", "new"), std::nullopt);
    EXPECT_EQ(*remote_session_title(pool(), "", "new"), std::nullopt);
    EXPECT_EQ(read_remote_session_messages(pool(), "not-connected", "/w/app", "new").error(), "远程主机未连接");
    EXPECT_EQ(read_remote_chat_history(pool(), "not-connected", "/w/app", "new").error(), "远程主机未连接");
    // Not dereferenced, unlike the two checks above: the call itself must fail, because without a
    // connection "does not exist" would be a false answer.
    EXPECT_FALSE(remote_session_exists(pool(), "not-connected", "/w/app", "new"));
}

TEST(RemoteTranscripts, ListingFallsBackToBsdStat) {
    // Declared before the server so that it is destroyed after it. The script answers %m and %z
    // only one at a time, so a probe asking for both in one format would fail here. It calls the
    // real stat by its full path, or it would find itself again through PATH.
    tarnlex::testing::TempDir shim;
    // A stat that only speaks BSD's -f: GNU's -c fails, as on macOS.
    write_file(shim.path() / "stat",
               "#!/bin/sh\n"
               "[ \"$1\" = -f ] || exit 1\n"
               "touch \"$HOME/bsd-stat-used\"\n"
               "case \"$2\" in %m) exec /usr/bin/stat -c %Y \"$3\";; %z) exec /usr/bin/stat -c %s \"$3\";; esac\n"
               "exit 1\n");
    fs::permissions(shim.path() / "stat", fs::perms::owner_all);
    tarnlex::testing::SshdFixture sshd({{}, {"PATH=" + shim.path().string() + ":/usr/bin:/bin"}});
    SKIP_WITHOUT_SSHD(sshd);
    ssh::SshConnectionPool pool;
    ASSERT_TRUE(pool.connect_with_cancel(ssh::test::request_for(sshd, "bsd")));
    write_file(sshd.home() / ".claude/projects/-p/s.jsonl", "123");
    auto listed = list_remote_claude_transcripts(pool, "bsd");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].size, 3u);
    EXPECT_GT((*listed)[0].modified, 0u);
    // Without this mark the test would also pass if the probe had reached the real stat and never
    // fallen back.
    EXPECT_TRUE(fs::exists(sshd.home() / "bsd-stat-used"));
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_sessions::test
