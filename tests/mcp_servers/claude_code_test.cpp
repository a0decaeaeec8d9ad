// Claude Code's dialect on documents: scopes, the per-project disabled lists, and what an edit
// keeps or refuses.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_servers/claude_code/servers.h"

namespace tarnlex::mcp_servers::claude_code {
namespace {

json doc_of(const char* text) { return core::parse_json_or_throw(text); }

// Its env is empty, which lets the tests show where an empty env is written and where it is left
// out.
const StdioServer kNode{"node", {"s.js"}, {}};

TEST(ClaudeCodeServers, ListRowsByScopeWithTheProjectsDisabledMarks) {
    // The user entries test how the type is chosen: b has a command but its stated "sse" wins,
    // while a has no type and becomes "http" because of its url. The header n is dropped since its
    // value is not a string, and the 7 among the disabled names is passed over.
    auto doc = doc_of(R"({
      "mcpServers": {"b": {"command": "x", "type": "sse"}, "a": {"url": "http://h", "headers": {"k": "v", "n": 1}}},
      "projects": {
        "C:\\work\\app": {"mcpServers": {"a": {"command": "p"}}, "disabledMcpServers": ["a"]},
        "/p": {"disabledMcpServers": ["b", 7]}
      }})");
    // The backslash entry is found for its servers; the disabled marks are read under the "/"
    // form only, which this project does not have.
    auto rows = list(doc, std::string("C:\\work\\app"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(core::dump_json(to_json(rows[0], "server_type")),
              R"({"name":"a","command":"","args":[],"env":{},"disabled":false,"scope":"user","server_type":"http","url":"http://h","headers":{"k":"v"}})");
    EXPECT_EQ(rows[1].scope, "project");  // equal names: user first
    EXPECT_EQ(rows[1].server_type, "stdio");
    EXPECT_FALSE(rows[1].disabled);
    EXPECT_EQ(rows[2].name, "b");
    EXPECT_EQ(rows[2].server_type, "sse");
    auto in_p = list(doc, std::string("/p"));
    // "/p" has no servers of its own, so both rows are user ones, and its list marks b, the second
    // by name.
    ASSERT_EQ(in_p.size(), 2u);
    EXPECT_TRUE(in_p[1].disabled);
    // Without a project only user rows, none disabled.
    auto user_only = list(doc, std::nullopt);
    ASSERT_EQ(user_only.size(), 2u);
    EXPECT_FALSE(user_only[1].disabled);
    // One unreadable entry empties its own scope only.
    doc["mcpServers"]["c"] = {{"args", "not-a-list"}};
    rows = list(doc, std::string("C:\\work\\app"));
    // The string in args costs the user scope its valid a and b as well, which leaves the
    // project's a as the only row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].scope, "project");
}

TEST(ClaudeCodeServers, AddWritesTheEntryInItsScope) {
    json doc = json::object();
    ASSERT_TRUE(add(doc, "n", kNode, "project", std::string("C:\\work\\app")));
    // "local" and the empty scope both write to the top-level mcpServers, just as "user" does, and
    // need no project path.
    ASSERT_TRUE(add(doc, "h", RemoteServer{"sse", "http://h", {{"a", "b"}}}, "local", std::nullopt));
    ASSERT_TRUE(add(doc, "e", StdioServer{"x", {}, {{"K", "V"}}}, "", std::nullopt));
    // The project key is stored with forward slashes. A stdio entry gets its args even when empty,
    // but env only when it has members, and no type; a remote entry does get its type.
    EXPECT_EQ(core::dump_json(doc),
              R"({"mcpServers":{"e":{"args":[],"command":"x","env":{"K":"V"}},"h":{"headers":{"a":"b"},"type":"sse","url":"http://h"}},)"
              R"("projects":{"C:/work/app":{"mcpServers":{"n":{"args":["s.js"],"command":"node"}}}}})");
    // The path given with forward slashes leads to the same project key as the backslash form
    // above, so n is a duplicate.
    EXPECT_EQ(add(doc, "n", kNode, "project", std::string("C:/work/app")).error(), "Server \"n\" 已存在");
    EXPECT_EQ(add(doc, "n", kNode, "project", std::nullopt).error(), "项目级 Server 需要提供项目路径");
    EXPECT_EQ(check_add("", kNode).error(), "Server 名称不能为空");
    EXPECT_EQ(check_add("n", StdioServer{}).error(), "命令不能为空");
    EXPECT_EQ(check_add("n", RemoteServer{"http", "", {}}).error(), "URL 不能为空");
    // Only the empty string is refused as a name; blanks pass this check.
    EXPECT_TRUE(check_add("  ", kNode));
    // Containers of the wrong kind are refused, never replaced.
    json odd = doc_of(R"({"projects": [], "mcpServers": "x"})");
    EXPECT_FALSE(add(odd, "n", kNode, "project", std::string("/p")));
    EXPECT_FALSE(add(odd, "n", kNode, "user", std::nullopt));
    EXPECT_EQ(odd, doc_of(R"({"projects": [], "mcpServers": "x"})"));
}

TEST(ClaudeCodeServers, UpdateReplacesTheEntryAndCarriesTheDisabledMark) {
    json doc = doc_of(R"({"mcpServers": {"old": {"command": "c", "type": "stdio", "extra": 1}, "other": {"command": "o"}},
                          "projects": {"/p": {"disabledMcpServers": ["old"]}}})");
    // The scope says where the entry is, here the top level, while the project says only whose
    // disabled list should follow the rename.
    ASSERT_TRUE(update(doc, "old", "new", StdioServer{"c2", {}, {}}, "user", std::string("/p")));
    // The entry is replaced as a whole: type and extra are gone, and an empty env is written out,
    // unlike in add.
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["new"]), R"({"args":[],"command":"c2","env":{}})");
    EXPECT_FALSE(doc["mcpServers"].contains("old"));
    EXPECT_EQ(core::dump_json(doc["projects"]["/p"]["disabledMcpServers"]), R"(["new"])");
    // Renaming onto a name already taken is refused, so an edit can't overwrite another server.
    EXPECT_EQ(update(doc, "new", "other", kNode, "user", std::nullopt).error(), "Server \"other\" 已存在");
    EXPECT_EQ(update(doc, "gone", "x", kNode, "user", std::nullopt).error(), "Server \"gone\" 不存在");
    // Without a project the mark stays on the old name.
    ASSERT_TRUE(update(doc, "new", "newer", kNode, "user", std::nullopt));
    EXPECT_EQ(core::dump_json(doc["projects"]["/p"]["disabledMcpServers"]), R"(["new"])");
    // Keeping the same name is not a clash with itself. The change to a remote server leaves no
    // stdio members behind, and empty headers are not written.
    ASSERT_TRUE(update(doc, "newer", "newer", RemoteServer{"http", "u", {}}, "user", std::nullopt));
    EXPECT_EQ(core::dump_json(doc["mcpServers"]["newer"]), R"({"type":"http","url":"u"})");

    // Each document lacks a different step on the way to the entry, and the error names the first
    // one missing: the project path, then projects, then the project, then mcpServers. A container
    // of the wrong kind, such as the array, is reported as not found.
    struct Case {
        const char* doc;
        std::string scope;
        std::optional<std::string> project;
        std::string error;
    } cases[] = {
        {R"({})", "project", std::nullopt, "项目级 Server 需要提供项目路径"},
        {R"({})", "project", "/p", "未找到 projects 配置"},
        {R"({"projects": {}})", "project", "/p", "未找到项目 \"/p\""},
        {R"({"projects": {"/p": {}}})", "project", "/p", "未找到 mcpServers 配置"},
        {R"({"mcpServers": []})", "user", std::nullopt, "未找到 mcpServers 配置"},
    };
    for (const auto& c : cases) {
        json d = doc_of(c.doc);
        EXPECT_EQ(update(d, "a", "a", kNode, c.scope, c.project).error(), c.error) << c.doc;
        // remove runs on the same document after the failed update, so it gives the same error
        // only if that update added no container.
        EXPECT_EQ(remove(d, "a", c.scope, c.project).error(), c.error) << c.doc;
    }
    EXPECT_EQ(check_update("", RemoteServer{"http", "u", {}}).error(), "Server 名称不能为空");
    // The empty name is refused for a remote server only; a stdio server passes this check.
    EXPECT_TRUE(check_update("", kNode));
}

TEST(ClaudeCodeServers, ToggleRecordsThePerProjectList) {
    EXPECT_EQ(check_toggle("a", std::string("   ")).error(), "Claude Code 的禁用是按项目生效的，请在某个项目的会话里操作");
    EXPECT_EQ(check_toggle("a", std::nullopt).error(), "Claude Code 的禁用是按项目生效的，请在某个项目的会话里操作");
    EXPECT_EQ(check_toggle("computer-use", std::string("/p")).error(),
              "\"computer-use\" 是 Claude Code 内置的服务器，开关走 enabledMcpServers（反向语义），本应用不代管");
    json doc = doc_of(R"({"mcpServers": {"a": {"command": "c", "disabled": true}},
                          "projects": {"C:\\w": {"mcpServers": {"p": {"command": "c"}}}}})");
    // The project's servers are found under its backslash key; the list goes under "C:/w".
    ASSERT_TRUE(toggle(doc, "p", true, "project", "C:\\w"));
    ASSERT_TRUE(toggle(doc, "a", true, "user", "C:\\w"));
    // The "disabled" member inside the entry is cleared by the toggle, so the project's list alone
    // holds the state.
    EXPECT_FALSE(doc["mcpServers"]["a"].contains("disabled"));
    // Disabling a server that is already listed must not add its name twice: the list stays p, a.
    ASSERT_TRUE(toggle(doc, "a", true, "user", "C:\\w"));
    EXPECT_EQ(core::dump_json(doc["projects"]["C:/w"]["disabledMcpServers"]), R"(["p","a"])");
    ASSERT_TRUE(toggle(doc, "a", false, "user", "C:\\w"));
    EXPECT_EQ(core::dump_json(doc["projects"]["C:/w"]["disabledMcpServers"]), R"(["p"])");
    // Enabling an unlisted server still writes the list.
    ASSERT_TRUE(toggle(doc, "a", false, "user", "/new"));
    EXPECT_EQ(core::dump_json(doc["projects"]["/new"]["disabledMcpServers"]), "[]");
    EXPECT_EQ(toggle(doc, "zz", true, "user", "/p").error(), "Server \"zz\" 不存在");
    EXPECT_EQ(toggle(doc, "p", true, "project", "/nope").error(), "未找到项目 \"/nope\"");
    // Removing leaves the name in the lists.
    ASSERT_TRUE(toggle(doc, "a", true, "user", "C:\\w"));
    ASSERT_TRUE(remove(doc, "a", "user", std::nullopt));
    EXPECT_EQ(core::dump_json(doc["projects"]["C:/w"]["disabledMcpServers"]), R"(["p","a"])");
    json odd = doc_of(R"({"mcpServers": {"a": {}}, "projects": {"/p": {"disabledMcpServers": "x"}}})");
    // A list of the wrong kind makes the toggle fail and keeps its value.
    EXPECT_FALSE(toggle(odd, "a", true, "user", "/p"));
    EXPECT_EQ(odd["projects"]["/p"]["disabledMcpServers"], "x");
}

}  // namespace
}  // namespace tarnlex::mcp_servers::claude_code
