// CodeBuddy's dialect: the user-file candidates, the host resolver, per-project disabled lists in
// the local file, and edits that never replace what they could not read.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_servers/codebuddy/servers.h"
#include "ssh/file_io.h"
#include "ssh/ssh_test_support.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::mcp_servers::codebuddy {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Each test gets two homes: the temporary one that HOME points at, for edits on "local", and the
// home of the test sshd, for edits on the host. CODEBUDDY_CONFIG_DIR starts out unset, so a value
// in the developer's own environment cannot move the user file.
class CodeBuddyFiles : public ssh::test::ConnectedSuite {
protected:
    // Removes what the tests leave in the host's home. The resolver test expects neither user file
    // to exist there when it starts, so a leftover from another test would change its first
    // answer.
    void TearDown() override {
        if (sshd_)
            for (const char* p : {".codebuddy", ".mcp.json", "cb"}) fs::remove_all(sshd_->home() / p);
    }
    // Reads the file that holds the per-project disabled lists, which is not the user file under
    // .codebuddy where the servers themselves go. Missing or broken text throws, so a test cannot
    // mistake it for an empty document.
    json local_doc() { return core::parse_json_or_throw(read_file(home_.path() / ".mcp.json")); }
    // Must stay above home_env_: members are initialised in declaration order, and home_env_ takes
    // its value from home_.path().
    tarnlex::testing::TempDir home_;
    tarnlex::testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
    tarnlex::testing::ScopedToolHome dir_env_{"CODEBUDDY_CONFIG_DIR", std::nullopt};
};

// Without the variable the first existing file wins, in the order .codebuddy/.mcp.json,
// .codebuddy/mcp.json, ~/.mcp.json, and the first of these is also the answer when none exists.
// With the variable set, only its folder counts: "variable, nothing" yields x/.mcp.json although
// .codebuddy/.mcp.json is there.
TEST_F(CodeBuddyFiles, UserFileCandidates) {
    struct Case {
        std::string name;
        std::optional<std::string> config_dir;  // relative to home
        std::vector<std::string> present;       // relative to home
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"none present", std::nullopt, {}, ".codebuddy/.mcp.json"},
        {"home file only", std::nullopt, {".mcp.json"}, ".mcp.json"},
        {"both in .codebuddy", std::nullopt, {".codebuddy/mcp.json", ".codebuddy/.mcp.json"}, ".codebuddy/.mcp.json"},
        {"plain name only", std::nullopt, {".codebuddy/mcp.json", ".mcp.json"}, ".codebuddy/mcp.json"},
        {"variable, mcp.json only", "x", {"x/mcp.json"}, "x/mcp.json"},
        {"variable, nothing", "x", {".codebuddy/.mcp.json"}, "x/.mcp.json"},
        {"blank variable is unset", "  ", {".codebuddy/mcp.json"}, ".codebuddy/mcp.json"},
    };
    for (const auto& c : cases) {
        // A fresh home for each case, because the answer depends on which files exist and files
        // from an earlier case would decide a later one.
        tarnlex::testing::TempDir home;
        tarnlex::testing::ScopedEnv env_home("HOME", home.path().c_str());
        // A blank value is passed on as it stands. Joined to the home folder it would become a
        // real path and no longer test the blank case.
        const auto dir = c.config_dir ? (c.config_dir->starts_with(" ") ? *c.config_dir : (home.path() / *c.config_dir).string())
                                      : std::string();
        tarnlex::testing::ScopedToolHome env_dir("CODEBUDDY_CONFIG_DIR", c.config_dir ? std::optional(dir) : std::nullopt);
        for (const auto& p : c.present) write_file(home.path() / p, "{}");
        auto path = user_config_path();
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(*path, home.path() / c.expected) << c.name;
    }
}

// The same blank value has opposite results in the two resolvers: user_config_path() above treats
// it as unset, while the script on the host takes it as the folder.
TEST_F(CodeBuddyFiles, HostResolverCountsABlankVariableAsSet) {
    // The prefix runs in the same shell as the script, so its unset or export decides what the
    // script sees. The check inside is EXPECT because ASSERT cannot be used in a function that
    // returns a value; a failed run is parsed as empty text.
    auto run = [&](const std::string& prefix) {
        auto out = ssh::exec_capture(*pool_, kHost, prefix + std::string(resolver_script()));
        EXPECT_TRUE(out);
        return parse_resolver_output(out ? out->stdout_text : "");
    };
    const auto home = sshd_->home().string();
    auto plain = run("unset CODEBUDDY_CONFIG_DIR; ");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first, home + "/.codebuddy/.mcp.json");
    EXPECT_EQ(plain->second, home + "/.mcp.json");
    write_file(sshd_->home() / ".mcp.json", "{}");
    // The host script follows the same fallback as the local lookup: with nothing in .codebuddy,
    // an existing ~/.mcp.json becomes the user file, so both halves of the pair now name one path.
    EXPECT_EQ(run("unset CODEBUDDY_CONFIG_DIR; ")->first, home + "/.mcp.json");
    auto blank = run("export CODEBUDDY_CONFIG_DIR=' '; ");
    ASSERT_TRUE(blank);
    // The script joins the folder " " and "/.mcp.json" into " /.mcp.json", and trimming leaves
    // "/.mcp.json".
    EXPECT_EQ(blank->second, "/.mcp.json") << "the blank value is used as the folder (trimmed by the parser)";
    EXPECT_EQ(parse_resolver_output("USER:/a\n").error(), "远端解析 CodeBuddy .mcp.json 路径失败");
    // Lines may come in either order, and a later one replaces an earlier one with the same label:
    // USER is first "/u", then "/v", and "/v" is returned. Both labels are required, which is why
    // the output above with USER alone is an error.
    EXPECT_EQ(parse_resolver_output("LOCAL:/x\nUSER: /u \nUSER:/v\nLOCAL:/l\n")->first, "/v");
}

TEST_F(CodeBuddyFiles, PerProjectDisabledListsForAwkwardProjectPaths) {
    // "/" and "~" are the two characters that JSON Pointer treats specially. The whole path has to
    // end up as one literal key under "projects", not as a chain of nested objects.
    const std::string project = home_.path().string() + "/w/~a/b";
    ASSERT_TRUE(add_server(*pool_, "local", "srv", StdioServer{"n", {}, {}}, "user", std::nullopt));
    EXPECT_EQ(toggle_server(*pool_, "local", "srv", true, std::nullopt).error(),
              "CodeBuddy 的用户级 MCP 停用状态按项目记录，请先打开一个项目再操作");
    ASSERT_TRUE(toggle_server(*pool_, "local", "srv", true, project));
    // Disabling twice must not add the name twice; the list read back below still holds a single
    // "srv".
    ASSERT_TRUE(toggle_server(*pool_, "local", "srv", true, project));
    ASSERT_TRUE(toggle_server(*pool_, "local", "srv", true, "/other"));
    EXPECT_EQ(local_doc()["projects"][project]["disabledMcpServers"], json::array({"srv"}));
    auto rows = list_servers(*pool_, "local", project);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].disabled);
    // The mark belongs to a project, not to the server: the same user-level entry is enabled when
    // seen from a project with no list of its own.
    EXPECT_FALSE(list_servers(*pool_, "local", std::string("/elsewhere"))[0].disabled);

    // Removing a user-level server also takes its name out of the given project's list. The list
    // stays behind as an empty array, and "/other" keeps its stale "srv".
    ASSERT_TRUE(remove_server(*pool_, "local", "srv", project));
    EXPECT_EQ(local_doc()["projects"][project]["disabledMcpServers"], json::array());
    EXPECT_EQ(local_doc()["projects"]["/other"]["disabledMcpServers"], json::array({"srv"})) << "other projects untouched";
    EXPECT_TRUE(list_servers(*pool_, "local", project).empty());
}

// CodeBuddy reads these entries: the kind always named, `args` always present, env and headers
// only when given.
TEST_F(CodeBuddyFiles, NewEntriesAsCodeBuddyReadsThem) {
    const std::string project = (home_.path() / "p").string();
    struct Case {
        std::string name;
        ServerSpec spec;
        std::string entry;
    };
    // The expected texts have their keys in sorted order, as dump_json writes them.
    // "streamable-http" is stored as "http", and remote entries carry an empty "args" too.
    const std::vector<Case> cases = {
        {"bare", StdioServer{"n", {}, {}}, R"({"args":[],"command":"n","type":"stdio"})"},
        {"full", StdioServer{"n", {"-y", "x"}, {{"K", "v"}}}, R"({"args":["-y","x"],"command":"n","env":{"K":"v"},"type":"stdio"})"},
        {"http", RemoteServer{"streamable-http", "https://h", {}}, R"({"args":[],"type":"http","url":"https://h"})"},
        {"sse", RemoteServer{"sse", "https://s", {{"A", "b"}}}, R"({"args":[],"headers":{"A":"b"},"type":"sse","url":"https://s"})"},
    };
    for (const auto& c : cases) {
        // All cases go into one project file, so each needs its own name; every add after the
        // first also has to work on a file that already has entries.
        ASSERT_TRUE(add_server(*pool_, "local", c.name, c.spec, "project", project)) << c.name;
        const auto doc = core::parse_json_or_throw(read_file(home_.path() / "p" / ".mcp.json"));
        EXPECT_EQ(core::dump_json(doc["mcpServers"][c.name]), c.entry) << c.name;
    }
}

TEST_F(CodeBuddyFiles, ProjectScopeEditsAndRefusals) {
    const std::string project = (home_.path() / "p").string();
    ASSERT_TRUE(add_server(*pool_, "local", "s", StdioServer{"n", {}, {}}, "project", project));
    // The kind is matched without regard to case: "HTTP" is stored as "http" in the document
    // checked below.
    ASSERT_TRUE(add_server(*pool_, "local", "h", RemoteServer{"HTTP", "https://h", {}}, "project", project));
    ASSERT_TRUE(toggle_server(*pool_, "local", "s", true, project));
    // A rename has to carry the disabled mark along: the list goes from ["s"] to ["s2"] even
    // though the entry also changes from a command to a URL. For project servers that list sits at
    // the top of the project file itself.
    ASSERT_TRUE(update_server(*pool_, "local", "s", "s2", RemoteServer{"sse", "https://s", {}}, project));
    const auto doc = core::parse_json_or_throw(read_file(home_.path() / "p" / ".mcp.json"));
    EXPECT_EQ(core::dump_json(doc), R"({"disabledMcpServers":["s2"],"mcpServers":{"h":{"args":[],"type":"http","url":"https://h"},)"
                          R"("s2":{"args":[],"type":"sse","url":"https://s"}}})");
    // A name the project file lacks is toggled at user level, where names are not checked.
    EXPECT_TRUE(toggle_server(*pool_, "local", "gone", true, project));
    // A disabled list of another kind is never replaced.
    write_file(home_.path() / "p" / ".mcp.json", R"({"mcpServers": {"s": {}}, "disabledMcpServers": "s"})");
    EXPECT_FALSE(toggle_server(*pool_, "local", "s", true, project));
    // Compares the raw text, not the parsed document, so even a rewrite that only changed the
    // spacing would be noticed.
    EXPECT_EQ(read_file(home_.path() / "p" / ".mcp.json"), R"({"mcpServers": {"s": {}}, "disabledMcpServers": "s"})");
    // The URL is checked before the scope: a blank one is reported although "nope" is no known
    // scope and no project is given.
    EXPECT_EQ(add_server(*pool_, "local", "x", RemoteServer{"http", " ", {}}, "nope", std::nullopt).error(),
              "远程 MCP 服务器必须填写 URL");
}

TEST_F(CodeBuddyFiles, BridgeEntryReplacesADisabledOne) {
    const fs::path user = home_.path() / ".codebuddy" / ".mcp.json";
    // The bridge's own name is both disabled and configured here, next to a foreign name "x" in
    // the disabled list that has to survive.
    write_file(user, R"({"disabledMcpServers": ["tarnlex", "x"], "mcpServers": {"tarnlex": {"command": "old"}}})");
    auto path = upsert_bridge_entry("/bin/b", "tok", "tarnlex", "/run/e");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, user.string());
    const auto doc = core::parse_json_or_throw(read_file(user));
    // Only the bridge's own name leaves the list; otherwise the refreshed entry would stay
    // switched off.
    EXPECT_EQ(doc["disabledMcpServers"], json::array({"x"}));
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["tarnlex"]),
              R"({"command":"/bin/b","env":{"TARNLEX_RPC_ENDPOINT":"/run/e","TARNLEX_TOKEN":"tok"}})");
    // The file now holds the token in plain text, so group and others must have no access.
    EXPECT_EQ(tarnlex::testing::mode_of(user) & 0777, 0600u);
}

TEST_F(CodeBuddyFiles, RemoteUserAndLiteralProjectFiles) {
    const std::string ws = "remote:" + kHost;
    ASSERT_TRUE(add_server(*pool_, ws, "u", StdioServer{"n", {}, {}}, "user", std::nullopt));
    EXPECT_TRUE(fs::exists(sshd_->home() / ".codebuddy" / ".mcp.json"));
    // The folder name is full of shell syntax. If any step let the host's shell expand it, "touch
    // marker" would run and the entry would land in another folder. The trailing slash must not
    // matter either: the file is looked for without it.
    const std::string project = (sshd_->home() / "cb" / "${X}\"$(touch marker)").string() + "/";
    ASSERT_TRUE(add_server(*pool_, ws, "p", StdioServer{"n", {}, {}}, "project", project));
    // "u" is not in the project file, so the toggle falls through to the user level and is
    // recorded for this project.
    ASSERT_TRUE(toggle_server(*pool_, ws, "u", true, project));
    EXPECT_TRUE(fs::exists(sshd_->home() / "cb" / "${X}\"$(touch marker)" / ".mcp.json"));
    EXPECT_FALSE(fs::exists(sshd_->home() / "marker"));
    const auto rows = list_servers(*pool_, ws, project);
    // Project servers are listed before user servers, so row 0 is "p" and row 1 is the disabled
    // "u".
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].scope, "project");
    EXPECT_TRUE(rows[1].disabled);
}

}  // namespace
}  // namespace tarnlex::mcp_servers::codebuddy
