// Antigravity's dialect: rows and URL shapes, edits on documents, the user and project files here
// and over sshd, and a plain file where the configuration folder belongs.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_servers/antigravity/servers.h"
#include "ssh/ssh_test_support.h"
#include "support/temp_dir.h"

namespace tarnlex::mcp_servers::antigravity {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

TEST(AntigravityServers, RowsTakeTheirUrlFromServerUrlElseHttpUrl) {
    struct Case {
        const char* entry;
        const char* type;
        const char* url;
    };
    // A serverUrl that is present wins even when it is not a string: 5 gives an empty URL, with no
    // fall back to httpUrl. The type follows the command alone: an empty one counts as absent and
    // gives "http", while "node" gives "stdio" and the URL is still reported.
    const Case cases[] = {
        {R"({"httpUrl": "https://h"})", "http", "https://h"},
        {R"({"serverUrl": "https://s", "httpUrl": "https://h"})", "http", "https://s"},
        {R"({"serverUrl": 5, "httpUrl": "https://h"})", "http", ""},
        {R"({"command": "", "serverUrl": "https://s"})", "http", "https://s"},
        {R"({"command": "node", "serverUrl": "https://s"})", "stdio", "https://s"},
        {R"("not an object")", "http", ""},
    };
    for (const auto& c : cases) {
        const auto row = row_of("n", core::parse_json_or_throw(c.entry), "user");
        EXPECT_EQ(row.server_type, c.type) << c.entry;
        EXPECT_EQ(row.url, c.url) << c.entry;
    }
    // Values of the wrong kind are dropped one by one without losing the row: the number 1 leaves
    // args, N leaves env, and "yes" is not a boolean, so disabled reads as false.
    const auto row = row_of("x", core::parse_json_or_throw(R"({"command": "c", "args": ["a", 1], "disabled": "yes", "env": {"K": "v", "N": 2}})"), "project");
    EXPECT_EQ(core::dump_json(to_json(row, "serverType")),
              R"({"name":"x","command":"c","args":["a"],"env":{"K":"v"},"disabled":false,"scope":"project","serverType":"stdio","url":"","headers":{}})");
    const auto rows = list(core::parse_json_or_throw(R"({"mcpServers": {"b": {"command": "u"}, "a": {"httpUrl": "https://a", "disabled": true}}})"),
                           core::parse_json_or_throw(R"({"mcpServers": {"b": {"command": "p"}}})"));
    // Three entries give two rows, because both files define b. The rows come in name order, so
    // the disabled a is first although b is written before it.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].disabled);
    EXPECT_EQ(rows[1].command + ":" + rows[1].scope, "p:project") << "a project server hides the user one";
}

TEST(AntigravityServers, EditsRewriteOnlyWhatTheyOwn) {
    json doc = core::parse_json_or_throw(R"({"other": 1})");
    ASSERT_TRUE(add(doc, "s", StdioServer{"node", {}, {}}));
    ASSERT_TRUE(add(doc, "h", RemoteServer{"sse", "https://h", {{"A", "1"}}}));
    // Empty args and env are left out of a new entry, and the "sse" type is not stored: a remote
    // server is known by its serverUrl. The unrelated "other" member stays.
    EXPECT_EQ(core::dump_json(doc), R"({"mcpServers":{"h":{"headers":{"A":"1"},"serverUrl":"https://h"},"s":{"command":"node"}},"other":1})");
    EXPECT_EQ(add(doc, "s", StdioServer{"n", {}, {}}).error(), "同作用域内已存在名为 s 的 MCP 服务器");

    // HTTP to stdio drops every HTTP member and keeps the rest, "disabled" included.
    doc["mcpServers"]["h"].update(core::parse_json_or_throw(R"({"httpUrl": "x", "authProviderType": "g", "oauth": {}, "disabled": true, "mine": 1})"));
    // This update renames h to s while s exists, and the h entry with its edits takes that place.
    // Unlike add, it writes the empty args.
    ASSERT_TRUE(update(doc, "h", "s", StdioServer{"run", {}, {}}));
    EXPECT_EQ(core::dump_json(doc["mcpServers"]), R"({"s":{"args":[],"command":"run","disabled":true,"mine":1}})")
        << "renaming onto an existing name replaces it";
    // stdio to HTTP keeps the auth settings of an HTTP entry but drops the program.
    doc["mcpServers"]["s"]["oauth"] = json::object();
    // With oauth and env both set on a stdio entry, the next update shows the two rules at once:
    // oauth stays, while env goes together with command and args.
    doc["mcpServers"]["s"]["env"] = json{{"K", "v"}};
    ASSERT_TRUE(update(doc, "s", "s", RemoteServer{"http", "https://n", {}}));
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["s"]), R"({"disabled":true,"mine":1,"oauth":{},"serverUrl":"https://n"})");

    ASSERT_TRUE(toggle(doc, "s", false));
    EXPECT_FALSE(doc["mcpServers"]["s"].contains("disabled")) << "enabling removes the flag, never writes false";
    ASSERT_TRUE(toggle(doc, "s", true));
    EXPECT_EQ(doc["mcpServers"]["s"]["disabled"], true);
    EXPECT_EQ(toggle(doc, "nope", true).error(), "未找到 MCP 服务器 nope");
    // A string entry has no place to hold the flag, so toggle reports it instead of turning it
    // into an object.
    doc["mcpServers"]["str"] = "x";
    EXPECT_EQ(toggle(doc, "str", true).error(), "服务器条目不是对象");
    json odd = core::parse_json_or_throw(R"({"mcpServers": [1]})");
    EXPECT_FALSE(remove(odd, "a")) << "an mcpServers of another kind is never replaced";
}

class AntigravityFiles : public ssh::test::ConnectedSuite {
protected:
    // home_ has to be declared before home_env_: members are initialised in declaration order, and
    // the variable takes its value from home_.path(). They are destroyed in reverse, so the
    // directory outlives the override.
    tarnlex::testing::TempDir home_;
    tarnlex::testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
    fs::path user_file() const { return home_.path() / ".gemini" / "config" / "mcp_config.json"; }
};

TEST_F(AntigravityFiles, UserAndProjectFilesOnThisMachine) {
    const fs::path project = home_.path() / "proj";
    // The project folder does not exist yet, nor does the user file; both read as having no
    // servers.
    EXPECT_TRUE(list_servers(*pool_, "local", project.string()).empty());
    // Names, URLs and project paths made only of blanks are refused as if they were empty.
    EXPECT_EQ(add_server(*pool_, "local", "  ", StdioServer{"n", {}, {}}, "user", std::nullopt).error(), "服务器名称不能为空");
    EXPECT_EQ(add_server(*pool_, "local", "h", RemoteServer{"http", " ", {}}, "user", std::nullopt).error(),
              "远程 MCP 服务器必须填写 URL");
    EXPECT_EQ(add_server(*pool_, "local", "p", StdioServer{"n", {}, {}}, "project", std::string(" ")).error(),
              "项目级 MCP 需要提供项目路径");
    // The scope is matched without regard to case, and the project path passed along does not
    // matter for a user server: the entry lands in the user file.
    ASSERT_TRUE(add_server(*pool_, "local", "p", StdioServer{"user-side", {}, {}}, "User", project.string()));
    EXPECT_EQ(core::dump_json(core::parse_json_or_throw(read_file(user_file()))), R"({"mcpServers":{"p":{"command":"user-side"}}})");
    // The same name in the other scope is not a duplicate, since each scope has its own file.
    ASSERT_TRUE(add_server(*pool_, "local", "p", StdioServer{"proj-side", {}, {}}, "project", project.string()));
    const fs::path project_file = project / ".agents" / "mcp_config.json";
    ASSERT_TRUE(fs::exists(project_file));

    // Toggle, update and remove act on the project entry when the project file has the name.
    ASSERT_TRUE(toggle_server(*pool_, "local", "p", true, project.string()));
    EXPECT_EQ(core::parse_json_or_throw(read_file(project_file))["mcpServers"]["p"]["disabled"], true);
    EXPECT_FALSE(core::parse_json_or_throw(read_file(user_file()))["mcpServers"]["p"].contains("disabled"));
    const auto rows = list_servers(*pool_, "local", project.string());
    // Both files hold p, but the list shows one row, as the project entry hides the user one.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].scope, "project");
    ASSERT_TRUE(remove_server(*pool_, "local", "p", project.string()));
    // Without a project path the user file is the only one looked at, and its p has survived the
    // removal from the project file.
    ASSERT_TRUE(toggle_server(*pool_, "local", "p", true, std::nullopt));
    EXPECT_EQ(core::parse_json_or_throw(read_file(user_file()))["mcpServers"]["p"]["disabled"], true);

    // A file that does not parse lists as empty and is never replaced.
    write_file(user_file(), "{ broken");
    EXPECT_TRUE(list_servers(*pool_, "local", std::nullopt).empty());
    // Removal has to fail here: writing back a document built from an unreadable file would lose
    // whatever the user had in it.
    EXPECT_FALSE(remove_server(*pool_, "local", "p", std::nullopt));
    EXPECT_EQ(read_file(user_file()), "{ broken");
}

TEST_F(AntigravityFiles, PlainFileWhereTheConfigFolderBelongs) {
    // The user file needs "config" to be a directory, so a plain file of that name makes it
    // impossible to create.
    write_file(home_.path() / ".gemini" / "config", "not a folder");
    auto refused = add_server(*pool_, "local", "s", StdioServer{"n", {}, {}}, "user", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Antigravity 配置目录被同名文件占用：")) << refused.error();
    // Two newlines mean the message has three lines.
    EXPECT_EQ(std::count(refused.error().begin(), refused.error().end(), '\n'), 2);
    EXPECT_EQ(read_file(home_.path() / ".gemini" / "config"), "not a folder");
}

TEST_F(AntigravityFiles, HostFilesAndALiteralProjectPath) {
    const std::string ws = "remote:" + kHost;
    // The folder name holds a shell command substitution. If the path reached a shell unquoted,
    // touch would run and the folder would get another name; the test expects the name kept
    // literally and no marker file. The trailing slash must not change where the file goes.
    const std::string project = (sshd_->home() / "agy" / "a$(touch marker)").string() + "/";
    ASSERT_TRUE(add_server(*pool_, ws, "r", RemoteServer{"http", "https://r", {}}, "project", project));
    const fs::path written = sshd_->home() / "agy" / "a$(touch marker)" / ".agents" / "mcp_config.json";
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(core::parse_json_or_throw(read_file(written))["mcpServers"]["r"]["serverUrl"], "https://r");
    EXPECT_FALSE(fs::exists(sshd_->home() / "agy" / "marker"));
    ASSERT_TRUE(add_server(*pool_, ws, "u", StdioServer{"n", {"x"}, {}}, "user", std::nullopt));
    // For a remote workspace the user file belongs to the home on the host, not to the HOME set by
    // this fixture.
    EXPECT_TRUE(fs::exists(sshd_->home() / ".gemini" / "config" / "mcp_config.json"));
    const auto rows = list_servers(*pool_, ws, project);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name + rows[0].scope + rows[1].name + rows[1].scope, "rprojectuuser");
    // These folders lie under sshd_->home() rather than home_, so they are removed by hand.
    fs::remove_all(sshd_->home() / ".gemini");
    fs::remove_all(sshd_->home() / "agy");
}

}  // namespace
}  // namespace tarnlex::mcp_servers::antigravity
