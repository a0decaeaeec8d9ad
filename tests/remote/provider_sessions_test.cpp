// The agent tools' sessions on a real sshd: each tool's store laid out in the host's home as the
// tool writes it, then title, existence and listing asked through the scripts; the section
// readers on odd output; time limits on a script that blocks.

#include <filesystem>

#include "core/json_utils.h"
#include "providers/codebuddy/session_store.h"
#include "providers/gemini/chat_store.h"
#include "providers/pi/session_store.h"
#include "remote/provider_sessions.h"
#include "ssh/ssh_test_support.h"
#include "transcripts/location.h"

namespace tarnlex::remote {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarnlex::testing::write_file;

// One record of a JSON Lines file. A newline inside a string value is written escaped, so each
// value stays on one line.
std::string line(const json& value) { return core::dump_json(value) + "\n"; }

TEST(RemoteSessionPieces, SectionsIdsAndLenientJson) {
    // Blank lines and lines without a colon are passed over, and values are trimmed: "FILE:
    // /a/x.jsonl " gives "/a/x.jsonl".
    auto s = parse_section("\nFILE: /a/x.jsonl \nMTIME:1\nMTIME:2\nnot a key\n---BODY---\nbody", "---BODY---");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->keys.at("FILE"), "/a/x.jsonl");
    EXPECT_EQ(s->keys.at("MTIME"), "2");  // the last wins
    EXPECT_EQ(s->body, "body");
    EXPECT_FALSE(parse_section("FILE:/a\nMTIME:1\n", "---BODY---"));  // no separator
    EXPECT_FALSE(parse_section(" \n", "---BODY---"));

    // A missing or unparsable MTIME is second 0; the empty body gives the file's stem.
    auto rows = parse_listing("gemini", "junk===GMSESS===\nFILE:/t/chats/session-9.json\nMTIME:x\n---BODY---\n"
                                        "===GMSESS===\nMTIME:5\n---BODY---\n",
                              "/p");
    // Three pieces go in and one row comes out: the text before the first marker is dropped, and
    // the last section names no FILE.
    ASSERT_EQ(rows.size(), 1u);
    // "session-9.json" without its extension; the body was empty, so no id could come from there.
    EXPECT_EQ(rows[0].id, "session-9");
    EXPECT_EQ(rows[0].updated_at, format_epoch_secs(0));

    // Letters, digits, hyphen and underscore pass. An id ends up in scripts and file names, so
    // blanks, slashes, dots, quotes and dollar signs are refused, and so is the empty id.
    for (const char* ok : {"abc-DEF_12", "0"}) EXPECT_TRUE(is_safe_session_id(ok)) << ok;
    for (const char* bad : {"", "a b", "a/b", "a.b", "$(x)", "a'b"}) EXPECT_FALSE(is_safe_session_id(bad)) << bad;

    // Text before the first brace is skipped and an object cut off between two members is closed:
    // the dangling comma goes and the outer brace is added. A cut right after a key, as in the
    // next check, cannot be mended.
    EXPECT_EQ(parse_json_object_lenient("word {\"info\": {\"id\": \"x\"},\n")->dump(), R"({"info":{"id":"x"}})");
    EXPECT_FALSE(parse_json_object_lenient("{\"info\": {\"id\""));
    EXPECT_FALSE(parse_json_object_lenient("no brace"));
    // Milliseconds are cut to whole seconds, so 1999 reads as 1000; a negative time falls back to
    // second 0.
    EXPECT_EQ(format_epoch_ms(1999), format_epoch_ms(1000));
    EXPECT_EQ(format_epoch_ms(-1), format_epoch_secs(0));
}

// The host's PATH starts with a shim folder (OpenCode's command line).
class RemoteSessions : public ssh::test::ShimmedSuite {
protected:
    static fs::path home() { return sshd_->home(); }
    // Gives no time limit, so the default one applies; ScriptsEndAtTheirLimit builds its own host
    // to set a short one.
    SessionHost host() { return SessionHost{*pool_, kHost}; }
};

// Every tool's store for one project folder (which exists: OpenCode runs in it).
void lay_out_stores(const fs::path& home, const fs::path& shims, const std::string& p) {
    fs::create_directories(p);
    // The title sits in a later record than the id and the folder, so reading the first line alone
    // would not find it.
    write_file(home / ".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-sid-1.jsonl",
               line({{"type", "session_meta"}, {"payload", {{"id", "sid-1"}, {"cwd", p}, {"timestamp", "2026-01-02T03:04:05Z"}}}}) +
                   line({{"type", "turn_context"}, {"payload", {{"summary", "Codex title"}}}}));
    // A session of another folder in the same store. It must stay out of the project's listing and
    // is the one row when "/elsewhere" is listed.
    write_file(home / ".codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-other-9.jsonl",
               line({{"type", "session_meta"}, {"payload", {{"id", "other-9"}, {"cwd", "/elsewhere"}}}}));
    // The folder name does not fit the project and the recorded directory ends in a slash, so the
    // session is found only by its recorded directory, compared without the trailing slash.
    write_file(home / ".grok/sessions/-srv-proj/sid-1/summary.json",
               core::dump_json(json{{"info", {{"session_id", "sid-1"}, {"working_directory", p + "/"}}}, {"generated_title", "Grok title"}}));
    // The index also names old-1, whose folder "/x" is not laid out. The listing is expected to
    // leave it out, so a line in the index is not enough.
    write_file(home / ".kimi-code/session_index.jsonl",
               line({{"sessionId", "sid-1"}, {"sessionDir", (home / ".kimi-code/sessions/h/sid-1").string()}, {"workDir", p + "/"}}) +
                   line({{"sessionId", "old-1"}, {"sessionDir", "/x"}, {"workDir", p}}));
    // The prompt starts with an empty line and goes on after the title: the title is its first
    // line with text, trimmed.
    write_file(home / ".kimi-code/sessions/h/sid-1/agents/main/wire.jsonl",
               line({{"type", "turn.prompt"}, {"input", json::array({{{"type", "text"}, {"text", "\n Kimi title\nmore"}}})}}));
    // This folder name, like those for Pi, Gemini and Claude below, comes from the function the
    // local code uses, so a remote script that derives it differently misses the store.
    write_file(home / ".codebuddy/projects" / providers::codebuddy::project_folder_name(p) / "sid-1.jsonl",
               line({{"type", "summary"}, {"summary", "CodeBuddy title"}}));
    write_file(home / ".pi/agent/sessions" / providers::pi::project_folder_name(p) / "sid-1.jsonl",
               line({{"type", "session"}, {"cwd", p}, {"timestamp", "2026-01-02T03:04:05Z"}}) +
                   line({{"type", "session_info"}, {"name", "Pi title"}}));
    // The file is called session-1 but the id inside is sid-1; the id in the content wins, and the
    // file name serves only when there is none.
    write_file(home / ".gemini/tmp" / providers::gemini::project_hash(p) / "chats/session-1.json",
               core::dump_json(json{{"sessionId", "sid-1"}, {"messages", json::array({{{"type", "user"}, {"content", "Gemini title"}}})}}));
    // The steps are written in reverse. The creation time must still be that of step 1, 03:04:05,
    // both steps count as messages, and the request tags are stripped from the title.
    write_file(home / ".gemini/antigravity-cli/brain/sid-1/.system_generated/logs/transcript.jsonl",
               line({{"step_index", 2}, {"type", "PLANNER_RESPONSE"}, {"created_at", "2026-01-02 03:04:06"}, {"content", "ok"}}) +
                   line({{"step_index", 1}, {"type", "USER_INPUT"}, {"created_at", "2026-01-02 03:04:05"},
                         {"content", "<USER_REQUEST>Antigravity title</USER_REQUEST>"}}));
    // Not a real database, just bytes around a file URL that names the project. The literal is
    // split because in "\x02file" the f would be read as a further hex digit; the closing zero
    // byte is added as a string of length one since a plain literal would end at it.
    write_file(home / ".gemini/antigravity-cli/conversations/sid-1.db", std::string("\x01\x02") + "file://" + p + std::string(1, '\0'));
    write_file(home / ".claude/projects" / transcripts::claude_sessions::encode_project_dir(p) / "sid-1.jsonl",
               line({{"type", "user"}, {"cwd", p}, {"message", {{"role", "user"}, {"content", "Claude title"}}}}));
    // Holds two titles on purpose: the listing shows the stored one, "OC stored", while the title
    // question answers with the first line of the first user message, "Opencode title".
    write_file(home / "oc-ses_abc.json",
               "{\n  \"info\": {\"id\": \"ses_abc\", \"directory\": \"" + p + "\", \"title\": \"OC stored\", \"time\": "
               "{\"created\": 1700000000000}},\n  \"messages\": [{\"info\": {\"role\": \"user\"}, \"parts\": [{\"type\": "
               "\"text\", \"text\": \"Opencode title\\nmore\"}]}]\n}\n");
    // Stands in for the command line: "session" prints one real id and one row that must be
    // dropped, "export" prints the file laid out above. For an unknown id cat finds no file and
    // prints nothing, which has to count as a missing session.
    write_file(shims / "opencode", "#!/bin/sh\ncase \"$1\" in\n  session) printf 'ses_abc  title\\nnot-an-id x\\n' ;;\n"
                                   "  export) cat \"$HOME/oc-$2.json\" ;;\nesac\n");
    // The host runs the shim as a program, so it needs the execute bit.
    fs::permissions(shims / "opencode", fs::perms::owner_all);
}

// Title, existence (of the session and of a missing one) and listing of every tool's session of
// the project laid out by lay_out_stores.
void check_every_tool(const SessionHost& host, const std::string& project) {
    struct Case {
        std::string tool, id;
        std::optional<std::string> title;
        std::vector<std::string> listed;
    };
    // Claude Code's row expects an empty listing although its title is found: remote_sessions
    // returns no rows for that tool.
    const std::vector<Case> cases = {
        {"codex", "sid-1", "Codex title", {"sid-1"}},
        {"grok", "sid-1", "Grok title", {"sid-1"}},
        {"kimi-code", "sid-1", "Kimi title", {"sid-1"}},
        {"codebuddy", "sid-1", "CodeBuddy title", {"sid-1"}},
        {"pi", "sid-1", "Pi title", {"sid-1"}},
        {"gemini", "sid-1", "Gemini title", {"sid-1"}},
        {"antigravity", "sid-1", "Antigravity title", {"sid-1"}},
        {"opencode", "ses_abc", "Opencode title", {"ses_abc"}},
        {"claude-code", "sid-1", "Claude title", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto title = remote_session_title(host, c.tool, c.id, project);
        ASSERT_TRUE(title) << title.error().display();
        EXPECT_EQ(*title, c.title);
        EXPECT_EQ(remote_session_exists(host, c.tool, c.id, project), true);
        // This id is well formed, so the answer comes from searching the stores and not from the
        // check of the id.
        EXPECT_EQ(remote_session_exists(host, c.tool, "missing-2", project), false);
        auto rows = remote_sessions(host, c.tool, project);
        ASSERT_TRUE(rows) << rows.error().display();
        std::vector<std::string> ids;
        for (const auto& r : *rows) {
            ids.push_back(r.id);
            EXPECT_EQ(r.provider_id, c.tool);
            EXPECT_FALSE(r.updated_at.empty());
        }
        // Compared as a whole list, so strays such as other-9, old-1 or not-an-id would fail here.
        EXPECT_EQ(ids, c.listed);
    }
}

TEST_F(RemoteSessions, TitleExistenceAndListingOfEveryTool) {
    const std::string project = (home() / "proj").string();
    lay_out_stores(home(), shims_->path(), project);
    check_every_tool(host(), project);
    // What the listings carry beyond the id.
    auto ag = *remote_sessions(host(), "antigravity", project);
    EXPECT_EQ(ag[0].title, "Antigravity title");
    EXPECT_EQ(ag[0].created_at, "2026-01-02 03:04:05");
    EXPECT_EQ(ag[0].message_count, 2u);
    auto oc = *remote_sessions(host(), "opencode", project);
    EXPECT_EQ(oc[0].title, "OC stored");
    EXPECT_EQ(oc[0].project_path, project);
    EXPECT_EQ(oc[0].created_at, format_epoch_ms(1700000000000));
    // Shows that other-9 was left out of the project's listing because of its folder, not because
    // its file could not be read.
    EXPECT_TRUE(remote_sessions(host(), "codex", "/elsewhere")->size() == 1u);

    // Ids that could reach a shell: an error for the validated titles, false for existence, none
    // for Antigravity; unknown tools answer empty.
    EXPECT_EQ(remote_session_title(host(), "codex", "a b", project).error().display(), "非法的会话 ID: a b");
    // Were this id ever run by the host's shell, it would create a file named x; the last line of
    // the test looks for it in the home folder.
    EXPECT_EQ(remote_session_title(host(), "gemini", "$(touch x)", project).error().display(), "非法的会话 ID: $(touch x)");
    EXPECT_EQ(*remote_session_exists(host(), "codex", "a/b", project), false);
    EXPECT_EQ(*remote_session_title(host(), "antigravity", "../x", project), std::nullopt);
    EXPECT_EQ(*remote_session_title(host(), "nope", "sid-1", project), std::nullopt);
    EXPECT_TRUE(remote_sessions(host(), "nope", project)->empty());
    // An empty tool name is answered as Claude Code, unlike an unknown one.
    EXPECT_EQ(*remote_session_title(host(), "", "sid-1", project), "Claude title");
    EXPECT_FALSE(fs::exists(home() / "x"));
}

// A script that hangs ends at the limit with its own text. The hanging programs are shims that
// end by themselves a little later, so nothing is left running on the host.
TEST_F(RemoteSessions, ScriptsEndAtTheirLimit) {
    // Five seconds outlast the limit of one. With exec the sleep takes the place of the shell, so
    // no child is left behind when the process ends.
    for (const char* name : {"opencode", "find"}) shim(name, "#!/bin/sh\nexec sleep 5\n");
    // Gives the Grok scan a store to search, so that it gets as far as the hanging find.
    fs::create_directories(home() / ".grok/sessions");
    SessionHost quick{*pool_, kHost, std::chrono::seconds(1)};
    auto cb = remote_session_title(quick, "codebuddy", "sid-1", home().string());
    auto oc = remote_session_title(quick, "opencode", "hang", home().string());
    auto gk = remote_sessions(quick, "grok", home().string());
    // Removed before the first fatal check, because an early return would leave the hanging find
    // to other tests of the suite. The opencode shim may stay, as lay_out_stores writes its own
    // over it.
    fs::remove(shims_->path() / "find");
    ASSERT_FALSE(cb);
    EXPECT_EQ(cb.error().display(), "远端读取 CodeBuddy 会话超时（1s）");
    ASSERT_FALSE(oc);
    EXPECT_EQ(oc.error().display(), "远端命令超时（1s）: opencode export 'hang'");
    ASSERT_FALSE(gk);
    EXPECT_EQ(gk.error().display(), "远端扫描 Grok 会话超时");
}

// A host whose sessions set Grok's and Kimi Code's home variables: the scripts read the stores
// there, not the default folders (which hold decoys).
class MovedHomeSessions : public ssh::test::ConnectedSuite {
protected:
    static void SetUpTestSuite() {
        // Created before the server starts, since its path goes into the environment given to the
        // host's sessions.
        moved_ = new testing::TempDir();
        start({{}, {"GROK_HOME=" + (moved_->path() / "grok").string(), "KIMI_CODE_HOME=" + (moved_->path() / "kimi").string()}});
    }
    static void TearDownTestSuite() {
        // The connected suite is torn down first, so the folder outlives the sessions whose
        // variables point to it.
        ConnectedSuite::TearDownTestSuite();
        delete moved_;
    }
    static inline testing::TempDir* moved_ = nullptr;
};

TEST_F(MovedHomeSessions, GrokAndKimiFollowTheirHomeVariables) {
    const fs::path home = sshd_->home();
    const std::string project = (home / "proj").string();
    fs::create_directories(project);
    // The same session id goes into both roots with different titles, so the title tells which
    // root was read.
    const auto grok_store = [&](const fs::path& root, const std::string& title) {
        write_file(root / "sessions/-srv-proj/sid-1/summary.json",
                   core::dump_json(json{{"info", {{"session_id", "sid-1"}, {"working_directory", project}}}, {"generated_title", title}}));
    };
    const auto kimi_store = [&](const fs::path& root, const std::string& title) {
        write_file(root / "session_index.jsonl",
                   line({{"sessionId", "sid-1"}, {"sessionDir", (root / "sessions/h/sid-1").string()}, {"workDir", project}}));
        write_file(root / "sessions/h/sid-1/agents/main/wire.jsonl",
                   line({{"type", "turn.prompt"}, {"input", json::array({{{"type", "text"}, {"text", title}}})}}));
    };
    grok_store(moved_->path() / "grok", "Grok moved");
    kimi_store(moved_->path() / "kimi", "Kimi moved");
    grok_store(home / ".grok", "Grok default");
    kimi_store(home / ".kimi-code", "Kimi default");
    const SessionHost host{*pool_, kHost};
    for (const auto& [tool, title] : std::vector<std::pair<std::string, std::string>>{{"grok", "Grok moved"}, {"kimi-code", "Kimi moved"}}) {
        SCOPED_TRACE(tool);
        auto got = remote_session_title(host, tool, "sid-1", project);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, title);
        auto rows = remote_sessions(host, tool, project);
        ASSERT_TRUE(rows) << rows.error().display();
        // A single row also shows that the default store is not listed in addition to the moved
        // one.
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().id, "sid-1");
    }
    // Now only the decoys hold sid-1. Both answers must be false, so there is no falling back to
    // the default folders while the variables are set.
    fs::remove_all(moved_->path() / "grok");
    fs::remove_all(moved_->path() / "kimi");
    EXPECT_EQ(*remote_session_exists(host, "grok", "sid-1", project), false);
    EXPECT_EQ(*remote_session_exists(host, "kimi-code", "sid-1", project), false);
}

// Minimal hosts: the same questions under dash and under busybox sh with only busybox's tools
// on PATH (no GNU find, grep or stat), with and without sqlite3 and python3 beside them.
class MinimalHostSessions : public ssh::test::HostShellSuite {};

TEST_F(MinimalHostSessions, EveryToolUnderDashAndBusybox) {
    // PATH may be unset, and building a string from a null pointer is not allowed.
    const char* path = std::getenv("PATH");
    const std::string search = path ? path : "/usr/bin:/bin";
    auto dash = core::find_in_path("dash", search);
    auto busybox = core::find_in_path("busybox", search);
    testing::TempDir bare, with_db;
    if (!ssh::test::link_busybox_tools(bare.path()) || !ssh::test::link_busybox_tools(with_db.path()))
        GTEST_SKIP() << "busybox is not installed (scripts/packages.txt lists it)";
    // A program that is not installed is simply not linked; the cases named after it then run with
    // fewer tools instead of failing.
    for (const char* program : {"sqlite3", "python3"})
        if (auto found = core::find_in_path(program, "/usr/bin:/bin")) fs::create_symlink(*found, with_db.path() / program);
    const std::string project = (sshd_->home() / "proj").string();
    // Laid out once for all cases, which only put questions to the stores.
    lay_out_stores(sshd_->home(), shims_->path(), project);
    struct Case {
        std::string name;
        std::optional<fs::path> shell;
        // The shell as command words rather than a path, because busybox needs "sh" as an argument
        // to act as one.
        std::string shell_words;
        fs::path tools;
    };
    const std::vector<Case> cases = {
        {"dash, busybox tools", dash, dash ? dash->string() : "", bare.path()},
        {"dash, busybox tools, sqlite3 and python3", dash, dash ? dash->string() : "", with_db.path()},
        {"busybox sh, busybox tools", busybox, busybox ? busybox->string() + " sh" : "", bare.path()},
        {"busybox sh, busybox tools, sqlite3 and python3", busybox, busybox ? busybox->string() + " sh" : "", with_db.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A shell that was not found drops its cases without skipping the test.
        if (!c.shell) continue;
        // PATH holds just the linked tools and the shim folder, so a script that needs a GNU tool
        // from /usr/bin fails here. The shims come last, which is enough for opencode.
        host_shell(c.shell_words, c.tools.string() + ":" + shims_->path().string());
        check_every_tool(SessionHost{*pool_, kHost}, project);
    }
    // Puts the ordinary shell and PATH back for whatever uses the suite's host next. A fatal check
    // inside check_every_tool returns from that function alone, so this line is still reached.
    host_shell("/bin/sh", "/usr/bin:/bin");
}

}  // namespace
}  // namespace tarnlex::remote
