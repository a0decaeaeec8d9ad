// Deleting sessions for good: which rows take their remote transcript with them, what a missing
// host or a refused id does to one deletion and to emptying the trash, and that local
// transcripts are left alone.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/json_utils.h"
#include "sessions/permanent_delete.h"
#include "sessions_test_db.h"

namespace tarnlex::sessions {
namespace {

using testing::SessionsDb;

// Remote side stand-in: hosts in `up` are connected; ids with anything but letters, digits and
// "-" are refused the way the host deletion refuses them.
struct FakeRemote {
    std::set<std::string> up;
    // Logs "host/id" for each removal that went through, in order, so a test can tell which rows
    // reached the remote side at all.
    std::vector<std::string> removed;
    // The callbacks capture this object, so it has to outlive the remover. Changes to `up` also
    // take effect on removers already handed out.
    RemoteTranscriptRemover remover() {
        return {[this](const std::string& host) { return up.contains(host); },
                [this](const std::string& host, std::string_view id) -> Fallible<void> {
                    // The check comes before the log entry, so a refused id leaves no trace in
                    // `removed`. The cast matters because isalnum is undefined for negative char
                    // values.
                    for (char c : id)
                        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                            return std::unexpected("非法的会话 ID: " + std::string(id));
                    removed.push_back(host + "/" + std::string(id));
                    return {};
                }};
    }
};

void add_row(SessionsDb& t, const std::string& id, const std::string& workspace, const std::string& provider,
             const std::string& claude_id, const std::string& deleted_at) {
    // An empty text becomes NULL: no claude_id means the session was never bound, and no
    // deleted_at means the row is live. The values go into the SQL as they are, so they must not
    // contain a single quote.
    auto quote = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
    t.exec("INSERT INTO sessions (id, title, provider_id, workspace_id, claude_session_id, deleted_at) VALUES ('" + id +
           "', 't', '" + provider + "', '" + workspace + "', " + quote(claude_id) + ", " + quote(deleted_at) + ")");
}

TEST(PermanentDelete, OneSessionByKindOfWorkspaceAndTool) {
    SessionsDb t;
    FakeRemote remote;
    // h2 stays out of the set, so the rows on it show what happens when the host isn't connected.
    remote.up = {"h1"};
    add_row(t, "local", "local", "claude-code", "abc", "");
    add_row(t, "remote", "remote:h1", "claude-code", "abc-1", "");
    add_row(t, "codex", "remote:h2", "codex", "x", "");
    add_row(t, "unbound", "remote:h2", "claude-code", "", "");
    add_row(t, "away", "remote:h2", "claude-code", "abc", "");
    add_row(t, "odd", "remote:h1", "claude-code", "a_b.c", "");

    EXPECT_EQ(permanently_delete_session(t.db(), remote.remover(), "local"), true);
    EXPECT_EQ(permanently_delete_session(t.db(), remote.remover(), "remote"), true);
    // Succeeds although h2 is not connected, as just the claude-code rows have a remote transcript
    // to remove. The unbound row passes for a similar reason: without a CLI id there is nothing to
    // look for on the host.
    EXPECT_EQ(permanently_delete_session(t.db(), remote.remover(), "codex"), true);
    EXPECT_EQ(permanently_delete_session(t.db(), remote.remover(), "unbound"), true);
    // Four rows are gone but a single removal is logged, so the local row, which has a CLI id as
    // well, never reached the remote side.
    EXPECT_EQ(remote.removed, std::vector<std::string>{"h1/abc-1"});

    // The connection is checked before the row is touched, so a failure here leaves the session in
    // place to be deleted later.
    auto away = permanently_delete_session(t.db(), remote.remover(), "away");
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().kind(), AppError::Kind::Custom);
    EXPECT_EQ(away.error().display(), "远程主机未连接，无法彻底删除（需同步删除远端会话历史）；请先连接主机后再删除");
    // This host is connected but refuses the id because of "_" and ".". Its message comes through
    // unchanged, and again the row stays.
    auto odd = permanently_delete_session(t.db(), remote.remover(), "odd");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().display(), "非法的会话 ID: a_b.c");
    EXPECT_EQ(t.scalar("SELECT group_concat(id, ',') FROM (SELECT id FROM sessions ORDER BY id)"), "away,odd");

    // An unknown id is no error: the call succeeds and answers false because it deleted nothing.
    EXPECT_EQ(permanently_delete_session(t.db(), remote.remover(), "missing"), false);
}

TEST(PermanentDelete, EmptyTrashKeepsWhatCannotBeRemovedRemotely) {
    SessionsDb t;
    FakeRemote remote;
    remote.up = {"h1"};
    // Not in the trash, so emptying must leave it although nothing else would prevent its
    // deletion.
    add_row(t, "live", "local", "claude-code", "abc", "");
    add_row(t, "t-local", "local", "claude-code", "abc", "2025-01-01 00:00:01");
    add_row(t, "t-remote", "remote:h1", "claude-code", "abc", "2025-01-01 00:00:02");
    add_row(t, "t-away", "remote:h2", "claude-code", "abc", "2025-01-01 00:00:03");
    add_row(t, "t-odd", "remote:h1", "claude-code", "a_b", "2025-01-01 00:00:04");
    add_row(t, "t-codex", "remote:h2", "codex", "abc", "2025-01-01 00:00:05");
    add_row(t, "t-unbound", "remote:h2", "claude-code", "", "2025-01-01 00:00:06");

    auto count = empty_trash(t.db(), remote.remover());
    ASSERT_TRUE(count) << count.error().display();
    // Six rows are in the trash. t-away lacks its host and t-odd has an id the host refuses, which
    // leaves t-local, t-remote, t-codex and t-unbound. One row that can't be removed doesn't stop
    // the others.
    EXPECT_EQ(*count, 4u);
    EXPECT_EQ(remote.removed, std::vector<std::string>{"h1/abc"});
    EXPECT_EQ(t.scalar("SELECT group_concat(id, ',') FROM (SELECT id FROM sessions ORDER BY id)"), "live,t-away,t-odd");
}

TEST(PermanentDelete, DatabaseFailuresKeepTheirKind) {
    SessionsDb t;
    FakeRemote remote;
    // Without the table the queries themselves fail. That must show as a Database error, not as
    // false for a missing session or as a count of zero.
    t.exec("DROP TABLE sessions");
    auto one = permanently_delete_session(t.db(), remote.remover(), "x");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind(), AppError::Kind::Database);
    auto all = empty_trash(t.db(), remote.remover());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind(), AppError::Kind::Database);
}

}  // namespace
}  // namespace tarnlex::sessions
