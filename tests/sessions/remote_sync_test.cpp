// The sync of a host's Claude Code transcripts into rows, against a real sshd: new transcripts
// only, trashed ones never again, names that could leave the folder or run code skipped.
#include <filesystem>

#include "core/json_utils.h"
#include "sessions/remote_sync.h"
#include "sessions_test_db.h"
#include "ssh/ssh_test_support.h"

namespace tarnlex::sessions {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarnlex::testing::write_file;

// Ends the value with a line break, since a transcript is read as one JSON value per line.
std::string line(const json& value) { return core::dump_json(value) + "\n"; }

TEST(RemoteSyncHead, FolderAndTitle) {
    // Takes the content as JSON because a message may hold either plain text or an array of
    // blocks, and the cases below use both.
    const auto user = [](json content) { return line({{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}); };
    const std::string long_prompt(50, 'p');
    struct Case {
        std::string name, head;
        std::optional<std::string> cwd;
        std::string title;
    };
    // The first prompt has two blanks on either side of its 50 letters. The title holds 40 letters
    // and not 38, so the blanks are trimmed before the cut. The folder may come in a later line
    // than the title, a line that isn't JSON is passed over, and with no usable text the default
    // title is used.
    const std::vector<Case> cases = {
        {"prompt cut to 40", line({{"cwd", "/w"}}) + user("  " + long_prompt + "  "), "/w", std::string(40, 'p')},
        {"summary first, cut to 60", line({{"type", "summary"}, {"summary", std::string(70, 's')}}) + user("later") +
                                         line({{"cwd", "/s"}}),
         "/s", std::string(60, 's')},
        {"tool results give no title", user(json::array({{{"type", "tool_result"}, {"content", "x"}}})) +
                                           user(json::array({{{"type", "text"}, {"text", "second"}}})) + line({{"cwd", "/t"}}),
         "/t", "second"},
        {"no folder", user("hello") + "not json\n\n", std::nullopt, "hello"},
        {"empty folder skipped", line({{"cwd", ""}}) + line({{"cwd", "/x"}}), "/x", "新会话"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = read_transcript_head(c.head);
        EXPECT_EQ(h.cwd, c.cwd);
        EXPECT_EQ(h.title, c.title);
    }
}

class RemoteSync : public ssh::test::ConnectedSuite {
protected:
    // Runs after each test, so transcripts written by one can't be picked up by the next if both
    // use the same home folder.
    void TearDown() override { fs::remove_all(sshd_->home() / ".claude"); }
    fs::path projects() const { return sshd_->home() / ".claude" / "projects"; }
    // Puts the folder and the prompt into one line, which is all the sync needs to make a row.
    void transcript(const std::string& folder, const std::string& name, const std::string& cwd, const std::string& prompt) {
        write_file(projects() / folder / name, line({{"cwd", cwd}, {"type", "user"}, {"message", {{"content", prompt}}}}));
    }
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // database.
    testing::SessionsDb db_;
};

TEST_F(RemoteSync, NewTranscriptsOnceAndNothingRunFromNames) {
    EXPECT_EQ(*sync_remote_sessions(db_.db(), *pool_, kHost), 0u);  // no projects folder
    transcript("-srv-app", "aaaa-1111.jsonl", "/srv/app", "first prompt");
    transcript("-srv-app", "bbbb-2222.jsonl", "/srv/app", "second");
    transcript("-srv-app", "trashed-1.jsonl", "/srv/app", "gone");
    // If the folder name were ever expanded by a shell on the host, the touch commands in it would
    // leave marker files. The transcript inside is a valid one and has to be added all the same.
    transcript("odd $(touch pwned1) `touch pwned2`", "cccc-3333.jsonl", "/odd", "odd folder");
    // Here the command is in the file name, which the session id is taken from, so this transcript
    // is skipped and not just quoted.
    transcript("-srv-app", "$(touch pwned3).jsonl", "/srv/app", "odd name");
    // Has a prompt but no folder, and without one no row is added.
    write_file(projects() / "-srv-app" / "nocwd-1.jsonl", line({{"type", "user"}, {"message", {{"content", "x"}}}}));
    // A row in the trash still counts as known, so its transcript must not bring the session back.
    db_.exec("INSERT INTO sessions (id, title, claude_session_id, workspace_id, deleted_at) VALUES "
             "('t1', 'old', 'trashed-1', 'remote:suite-host', datetime('now'))");
    // The same CLI id under the local workspace must not hide the remote transcript: known ids are
    // looked up per workspace.
    db_.exec("INSERT INTO sessions (id, title, claude_session_id, workspace_id) VALUES ('l1', 'local', 'bbbb-2222', 'local')");

    auto added = sync_remote_sessions(db_.db(), *pool_, kHost);
    ASSERT_TRUE(added) << added.error().display();
    // Three of the six files become rows: aaaa-1111, bbbb-2222 and cccc-3333. The trashed one, the
    // one with a command as its name and the one without a folder don't.
    EXPECT_EQ(*added, 3u);
    // Recorded, not running: none of them counts as an active session.
    EXPECT_EQ(db_.scalar("SELECT group_concat(claude_session_id || '|' || project_path || '|' || title || '|' || provider_id || '|' || status, ',') "
                         "FROM (SELECT * FROM sessions WHERE workspace_id = 'remote:suite-host' AND deleted_at IS NULL "
                         "ORDER BY claude_session_id)"),
              "aaaa-1111|/srv/app|first prompt|claude-code|closed,bbbb-2222|/srv/app|second|claude-code|closed,cccc-3333|/odd|odd folder|claude-code|closed");
    // touch with a relative name writes to the shell's current folder, so both the home and the
    // projects folder are checked.
    for (const char* marker : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(sshd_->home() / marker)) << marker;
        EXPECT_FALSE(fs::exists(projects() / marker)) << marker;
    }

    EXPECT_EQ(*sync_remote_sessions(db_.db(), *pool_, kHost), 0u);  // twice adds nothing
    // A host that isn't connected gives zero new rows and no error.
    EXPECT_EQ(*sync_remote_sessions(db_.db(), *pool_, "not-connected"), 0u);
}

}  // namespace
}  // namespace tarnlex::sessions
