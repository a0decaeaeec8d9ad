// Kimi Code's dialect: rows and edits on documents, the two files of a workspace here and over
// sshd (a project path is a literal address there), and the MCP host's bridge entry.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_servers/kimi_code/servers.h"
#include "ssh/ssh_test_support.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::mcp_servers::kimi_code {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Exercises the MCP configuration edits of Kimi Code on two levels. Plain tests drive list, add,
// update, toggle and remove on parsed JSON documents, with no file involved. Fixture tests then
// run the same operations through the connection pool, naming a workspace and a scope, and read
// the resulting files back from disk. HOME points at a temporary directory there, so the user file
// under test lies inside it, while remote files land under the sshd home.
json kimi_doc(const char* text) { return core::parse_json_or_throw(text); }

TEST(KimiCodeServers, RowsAndListing) {
    const auto user = kimi_doc(R"({"mcpServers": {
        "b": {"command": "x", "transport": "sse", "args": ["a", 1, "c"]},
        "Z": {"command": "", "url": "https://u"},
        "s": {"url": "https://s", "transport": "sse", "enabled": false},
        "e": {"command": "y", "enabled": "false"},
        "bare": "text",
        "shared": {"command": "user-side"}}})");
    const auto project = kimi_doc(R"({"mcpServers": {"shared": {"command": "project-side"}}})");
    // The two scopes merge by name: "shared" exists in both, yields a single row and takes the
    // project's command. Rows come back in byte order of name, which is why "Z" precedes "b".
    const auto rows = list(user, project);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name + ":" + r.server_type + ":" + r.scope + (r.disabled ? ":off" : ""));
    // A non-empty command makes a row stdio, even for "b" with its sse transport. "Z" has an empty
    // command, so its url decides and the type falls to http. "bare" is not an object yet still
    // gets a row. "e" stays on because its enabled member is a string, and the boolean false is
    // what turns "s" off.
    EXPECT_EQ(names, (std::vector<std::string>{"Z:http:user", "b:stdio:user", "bare:stdio:user", "e:stdio:user",
                                               "s:sse:user:off", "shared:stdio:project"}));
    // Arguments that are not strings are dropped one by one: ["a", 1, "c"] becomes a and c, and
    // the row survives.
    EXPECT_EQ(rows[1].args, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(rows[5].command, "project-side");
    EXPECT_EQ(core::dump_json(to_json(rows[0], "serverType")),
              R"({"name":"Z","command":"","args":[],"env":{},"disabled":false,"scope":"user","serverType":"http","url":"https://u","headers":{}})");
}

TEST(KimiCodeServers, EditsKeepWhatTheyDoNotManage) {
    json doc = kimi_doc(R"({"other": 1})");
    ASSERT_TRUE(add(doc, " s ", StdioServer{"node", {}, {}}));
    ASSERT_TRUE(add(doc, "h", RemoteServer{"http", "https://h", {}}));
    ASSERT_TRUE(add(doc, "e", RemoteServer{"sse", "https://e", {{"A", "1"}}}));
    // Add leaves out empty args, env and headers. Only sse is spelled out as a transport; an http
    // entry is a bare url. The name " s " is stored with its spaces, not trimmed.
    EXPECT_EQ(core::dump_json(doc), R"({"mcpServers":{" s ":{"command":"node"},"e":{"headers":{"A":"1"},"transport":"sse","url":"https://e"},)"
                          R"("h":{"url":"https://h"}},"other":1})");
    EXPECT_EQ(add(doc, " s ", StdioServer{"n", {}, {}}).error(), "同作用域内已存在名为  s  的 MCP 服务器");
    doc["mcpServers"]["e"]["enabled"] = false;
    doc["mcpServers"]["e"]["x-mine"] = "kept";
    // Changing "e" from sse to stdio drops url, transport and headers, while enabled and the
    // unknown x-mine move along to the new name. Unlike add, update writes an empty args list.
    ASSERT_TRUE(update(doc, "e", "e2", StdioServer{"run", {}, {}}));
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["e2"]), R"({"args":[],"command":"run","enabled":false,"x-mine":"kept"})");
    EXPECT_FALSE(doc["mcpServers"].contains("e"));
    // Updating a name that is not there inserts the new entry instead of failing, whereas toggle
    // reports an error for an unknown name.
    ASSERT_TRUE(update(doc, "missing", "new", RemoteServer{"http", "https://n", {}}));
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["new"]), R"({"url":"https://n"})");
    // The last argument means disabled. Passing false erases the enabled member rather than
    // writing true; passing true stores enabled as false.
    ASSERT_TRUE(toggle(doc, "e2", false));
    EXPECT_FALSE(doc["mcpServers"]["e2"].contains("enabled"));
    ASSERT_TRUE(toggle(doc, "h", true));
    EXPECT_EQ(doc["mcpServers"]["h"]["enabled"], false);
    EXPECT_EQ(toggle(doc, "nope", true).error(), "未找到 MCP 服务器 nope");
    doc["mcpServers"]["str"] = "x";
    EXPECT_EQ(toggle(doc, "str", true).error(), "服务器条目不是对象");
    json array = json::array();
    EXPECT_FALSE(add(array, "a", StdioServer{"n", {}, {}})) << "a top level of another kind is never replaced";
    // A server list that is an array makes the edit fail, just as a top-level array does.
    json odd = kimi_doc(R"({"mcpServers": [1]})");
    EXPECT_FALSE(remove(odd, "a"));
}

class KimiCodeFiles : public ssh::test::ConnectedSuite {
protected:
    void SetUp() override { ConnectedSuite::SetUp(); }
    void TearDown() override {
        // The remote test builds this tree under the sshd home, which the temporary directory does
        // not cover. The pointer is null when no sshd was started.
        if (sshd_) fs::remove_all(sshd_->home() / "odd");
    }
    // Must stay above home_env_: members are initialized in order, and the variable's value is
    // taken from this path.
    tarnlex::testing::TempDir home_;
    tarnlex::testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
    tarnlex::testing::ScopedToolHome kimi_env_{"KIMI_CODE_HOME", std::nullopt};
    fs::path user_file() const { return home_.path() / ".kimi-code" / "mcp.json"; }
};

TEST_F(KimiCodeFiles, ScopesOnThisMachine) {
    const fs::path project = home_.path() / "proj";
    // A path of blanks counts as no path at all for the project scope.
    EXPECT_EQ(add_server(*pool_, "local", "p", StdioServer{"n", {}, {}}, "project", std::string("  ")).error(),
              "项目级 MCP 需要提供项目路径");
    ASSERT_TRUE(add_server(*pool_, "local", "p", StdioServer{"n", {}, {}}, "Project", project.string()));
    ASSERT_TRUE(fs::exists(user_file())) << "only the exact word selects the project file";
    ASSERT_TRUE(add_server(*pool_, "local", "p", StdioServer{"proj", {}, {}}, "project", project.string()));
    // Update, toggle and remove act on the project entry when both files have the name.
    ASSERT_TRUE(toggle_server(*pool_, "local", "p", true, project.string()));
    EXPECT_EQ(core::parse_json_or_throw(read_file(project / ".kimi-code" / "mcp.json"))["mcpServers"]["p"]["enabled"], false);
    EXPECT_FALSE(core::parse_json_or_throw(read_file(user_file()))["mcpServers"]["p"].contains("enabled"));
    ASSERT_TRUE(remove_server(*pool_, "local", "p", project.string()));
    EXPECT_TRUE(core::parse_json_or_throw(read_file(user_file()))["mcpServers"].contains("p"));
    // A user file that does not parse lists as empty and is never replaced.
    write_file(user_file(), "{ broken");
    EXPECT_TRUE(list_servers(*pool_, "local", std::nullopt).empty());
    EXPECT_FALSE(add_server(*pool_, "local", "q", StdioServer{"n", {}, {}}, "user", std::nullopt));
    EXPECT_FALSE(upsert_bridge_entry("/bin/bridge", "tok", "tarnlex", "/run/ep"));
    EXPECT_EQ(read_file(user_file()), "{ broken");
}

TEST_F(KimiCodeFiles, BridgeEntryUpsertedTwiceLeavesOneOwnerOnlyEntry) {
    // Starts from a stale entry that is switched off, in a file others can read, so that the
    // upsert has both to put right.
    write_file(user_file(), R"({"mcpServers": {"tarnlex": {"command": "old", "enabled": false}, "mine": {"command": "m"}}})");
    ::chmod(user_file().c_str(), 0644);
    ASSERT_TRUE(has_entry("tarnlex"));
    ASSERT_TRUE(upsert_bridge_entry("/bin/bridge", "tok-1", "tarnlex", "/run/ep"));
    auto path = upsert_bridge_entry("/bin/bridge2", "tok-2", "tarnlex", "/run/ep");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, user_file().string());
    // The application's entry is replaced whole, so the old enabled member and the first token are
    // gone, while "mine" is kept. Indentation and the final newline are part of the comparison.
    EXPECT_EQ(read_file(user_file()), R"({
  "mcpServers": {
    "mine": {
      "command": "m"
    },
    "tarnlex": {
      "command": "/bin/bridge2",
      "env": {
        "TARNLEX_RPC_ENDPOINT": "/run/ep",
        "TARNLEX_TOKEN": "tok-2"
      }
    }
  }
}
)");
    // The mode was 0644 before the upsert, so owner-only access must be set on an existing file
    // too, not just on a new one.
    EXPECT_EQ(tarnlex::testing::mode_of(user_file()) & 0777, 0600u);
    EXPECT_EQ(upsert_bridge_entry("/b", "t", "  ", "/e").error(), "服务器名称不能为空");
    ASSERT_TRUE(remove_entry("tarnlex"));
    EXPECT_FALSE(has_entry("tarnlex"));
}

TEST_F(KimiCodeFiles, RemoteProjectPathIsALiteralAddress) {
    const std::string ws = "remote:" + kHost;
    // A shell would expand ${HOME}, trip over the quote and run the touch command in this name.
    // The trailing slashes check that the path still leads to the same directory.
    const std::string project = (sshd_->home() / "odd" / "a${HOME}\"b$(touch marker)").string() + "//";
    ASSERT_TRUE(add_server(*pool_, ws, "r", StdioServer{"n", {"x"}, {}}, "project", project));
    const fs::path written = sshd_->home() / "odd" / "a${HOME}\"b$(touch marker)" / ".kimi-code" / "mcp.json";
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(core::parse_json_or_throw(read_file(written))["mcpServers"]["r"]["args"], json::array({"x"}));
    const auto rows = list_servers(*pool_, ws, project);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].scope, "project");
    // A marker here or under "odd" would mean that the command substitution in the path had been
    // run.
    EXPECT_FALSE(fs::exists(sshd_->home() / "marker"));
    EXPECT_FALSE(fs::exists(sshd_->home() / "odd" / "marker"));
    // The user file on the host is the Kimi home there.
    ASSERT_TRUE(add_server(*pool_, ws, "u", RemoteServer{"sse", "https://u", {}}, "user", std::nullopt));
    EXPECT_TRUE(fs::exists(sshd_->home() / ".kimi-code" / "mcp.json"));
    // TearDown removes only "odd", so the user file has to go here or it would stay in the sshd
    // home.
    fs::remove_all(sshd_->home() / ".kimi-code");
}

}  // namespace
}  // namespace tarnlex::mcp_servers::kimi_code
