// Pi's dialect: the record checks, edits that carry what they do not manage, and the file and the
// bridge script on a workspace here and over sshd.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_servers/pi/bridge.h"
#include "mcp_servers/pi/servers.h"
#include "ssh/ssh_test_support.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::mcp_servers::pi {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Covers Pi's server list from single records up to files on a workspace. Record checks, row
// reading and edits run on values and parsed documents; the fixture tests then call the workspace
// commands, which validate, edit pi-mcp-servers.json and, except for remove, put the bridge script
// back beside it. The local tests use a temporary agent directory, the remote one the default
// directory under the sshd home. This helper builds the rows that the tests pass in, leaving the
// remaining fields at their defaults.
ServerRow pi_row(std::string name, std::string type = "stdio", std::string command = "node", std::string url = "") {
    ServerRow row;
    row.name = std::move(name);
    row.server_type = std::move(type);
    row.command = std::move(command);
    row.url = std::move(url);
    return row;
}

TEST(PiMcpServers, Validation) {
    struct Case {
        ServerRow row;
        std::string error;  // empty: accepted
    };
    // The blank check ignores spaces, but the name itself is not trimmed, so " a" fails on its
    // characters. Letters mean ASCII letters. Types match exactly, case included, and a stdio row
    // may carry any url because it is not looked at. For http and sse, spaces before the scheme
    // are tolerated.
    const std::vector<Case> cases = {
        {pi_row("ok-Name_9"), ""},
        {pi_row("  "), "服务器名称不能为空"},
        {pi_row("a b"), "服务器名称只能包含字母、数字、连字符和下划线"},
        {pi_row("a.b"), "服务器名称只能包含字母、数字、连字符和下划线"},
        {pi_row("服务"), "服务器名称只能包含字母、数字、连字符和下划线"},
        {pi_row(" a"), "服务器名称只能包含字母、数字、连字符和下划线"},
        {pi_row("s", "stdio", " "), "stdio 类型必须填写启动命令"},
        {pi_row("s", "stdio", "node", "not a url"), ""},
        {pi_row("s", "HTTP", "", "https://x"), "不支持的服务器类型: HTTP"},
        {pi_row("s", "", "node"), "不支持的服务器类型: "},
        {pi_row("s", "http", "", " "), "http / sse 类型必须填写服务器地址"},
        {pi_row("s", "http", "", "ftp://x"), "服务器地址需以 http:// 或 https:// 开头"},
        {pi_row("s", "sse", "", "  https://x"), ""},
        {pi_row("s", "http", "", "http://127.0.0.1:1/mcp"), ""},
    };
    for (const auto& c : cases) {
        auto checked = validate_server(c.row);
        // Success is mapped to an empty string so that accepted and refused rows share one
        // comparison.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << "name '" << c.row.name << "'";
    }
}

TEST(PiMcpServers, RowsOfTheFile) {
    const auto doc = core::parse_json_or_throw(R"({"servers": [
        {"command": "no-name"},
        {"name": "only"},
        {"name": "typed", "serverType": "sse", "url": "https://u", "headers": {"A": "1"}, "disabled": true, "extra": 1},
        {"name": "bad-args", "args": ["a", 2]},
        {"name": "bad-disabled", "disabled": "yes"},
        "text"]})");
    // One member of the wrong type drops the whole element: "bad-args" and "bad-disabled" vanish,
    // as do the nameless object and the bare text. "only" survives with defaults and counts as
    // stdio.
    const auto rows = rows_of(doc);
    ASSERT_EQ(rows.size(), 2u);
    // With false as the last argument the output has no scope member. The unknown member "extra"
    // does not reach the row either.
    EXPECT_EQ(core::dump_json(to_json(rows, "serverType", false)),
              R"([{"name":"only","command":"","args":[],"env":{},"disabled":false,"serverType":"stdio","url":"","headers":{}},)"
              R"({"name":"typed","command":"","args":[],"env":{},"disabled":true,"serverType":"sse","url":"https://u","headers":{"A":"1"}}])");
    EXPECT_TRUE(rows_of(core::parse_json_or_throw(R"({"servers": {"a": {}}})")).empty());
    EXPECT_TRUE(rows_of(json::array()).empty());
}

TEST(PiMcpServers, EditsCarryWhatTheyDoNotManage) {
    json doc = core::parse_json_or_throw(R"({"version": 2, "servers": [
        {"name": "a", "command": "x", "disabled": true, "x-note": "mine"},
        {"name": "broken", "args": "not a list"},
        {"command": "nameless"},
        {"name": "b", "command": "y"}]})");
    // Copies, not references: the edits below shift the elements, and the originals are compared
    // at their new positions.
    const auto untouched_broken = doc["servers"][1];
    const auto untouched_nameless = doc["servers"][2];

    auto renamed = pi_row("a2", "http", "", "https://a");
    ASSERT_TRUE(update(doc, "a", renamed));
    // Every managed member is written, even when empty. The disabled flag comes from the stored
    // element and not from the row passed in.
    EXPECT_EQ(core::dump_json(doc["servers"][0]),
              R"({"args":[],"command":"","disabled":true,"env":{},"headers":{},"name":"a2","serverType":"http",)"
              R"("url":"https://a","x-note":"mine"})")
        << "position, disabled and hand-edited members kept";
    EXPECT_EQ(update(doc, "a2", pi_row("b")).error(), "已存在同名服务器: b");
    // The element "broken" cannot be read as a row, yet its name still counts as taken, so no
    // second entry may use it.
    EXPECT_EQ(update(doc, "a2", pi_row("broken")).error(), "已存在同名服务器: broken");
    // The same element cannot be the target of an update, since only readable entries are found by
    // name.
    EXPECT_EQ(update(doc, "broken", pi_row("fixed")).error(), "未找到服务器: broken");
    EXPECT_EQ(add(doc, pi_row("b")).error(), "已存在同名服务器: b");

    ASSERT_TRUE(toggle(doc, "b", true));
    ASSERT_TRUE(add(doc, pi_row("c")));
    ASSERT_TRUE(remove(doc, "a2"));
    EXPECT_EQ(remove(doc, "a2").error(), "未找到服务器: a2");
    EXPECT_EQ(toggle(doc, "gone", false).error(), "未找到服务器: gone");
    EXPECT_EQ(doc["version"], 2);
    // Four elements at the start, plus "c", minus "a2", gives four again. Removing the first moves
    // the rest down by one: broken 0, nameless 1, b 2, c 3.
    ASSERT_EQ(doc["servers"].size(), 4u);
    EXPECT_EQ(doc["servers"][0], untouched_broken);
    EXPECT_EQ(doc["servers"][1], untouched_nameless);
    EXPECT_EQ(doc["servers"][2]["disabled"], true);
    EXPECT_EQ(core::dump_json(doc["servers"][3]), core::dump_json(element_of(pi_row("c"))));

    // A top level or a list of another kind is never replaced.
    json array = json::array();
    EXPECT_EQ(add(array, pi_row("c")).error(), "pi-mcp-servers.json 顶层不是 JSON 对象，为免覆盖未作修改");
    json odd = core::parse_json_or_throw(R"({"servers": {"c": {}}})");
    EXPECT_EQ(add(odd, pi_row("c")).error(), "servers 不是数组，为免覆盖未作修改");
}

class PiMcpFiles : public ssh::test::ConnectedSuite {
protected:
    void TearDown() override {
        // The remote test writes below the sshd home, outside the temporary agent directory, so
        // its tree is removed here. The pointer is null when no sshd was started.
        if (sshd_) fs::remove_all(sshd_->home() / ".pi");
    }
    // Must stay above agent_env_, whose value is read from this path during construction.
    tarnlex::testing::TempDir agent_;
    tarnlex::testing::ScopedToolHome agent_env_{"PI_CODING_AGENT_DIR", agent_.path().c_str()};
    fs::path file() const { return agent_.path() / "pi-mcp-servers.json"; }
    fs::path script() const { return agent_.path() / "extensions" / "tarnlex-mcp-bridge.ts"; }
};

TEST_F(PiMcpFiles, CommandsOnThisMachine) {
    // A file that does not exist yet reads as an empty list, not as an error.
    auto listed = read_servers(*pool_, "local");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
    // The name is refused before anything is written, so a rejected add does not even create the
    // file.
    EXPECT_EQ(add_server(*pool_, "local", pi_row("bad name")).error(), "服务器名称只能包含字母、数字、连字符和下划线");
    EXPECT_FALSE(fs::exists(file()));

    ASSERT_TRUE(add_server(*pool_, "local", pi_row("a")));
    EXPECT_EQ(read_file(file()), R"({
  "servers": [
    {
      "args": [],
      "command": "node",
      "disabled": false,
      "env": {},
      "headers": {},
      "name": "a",
      "serverType": "stdio",
      "url": ""
    }
  ]
}
)");
    // The first add also puts the bridge script in place, so no separate install is needed for the
    // list to take effect.
    EXPECT_EQ(read_file(script()), mcp_servers::pi::pi_bridge_script());
    EXPECT_FALSE(fs::exists(agent_.path() / "tarnlex-mcp-bridge.json")) << "the endpoint file is the MCP host's";

    // Every edit but remove writes the script again.
    const auto rewritten = [&](auto&& edit) {
        // With the script deleted first, finding it afterwards proves that this edit wrote it. The
        // edit must succeed in either case.
        fs::remove(script());
        EXPECT_TRUE(edit());
        return fs::exists(script());
    };
    EXPECT_TRUE(rewritten([&] { return toggle_server(*pool_, "local", "a", true); }));
    EXPECT_TRUE(rewritten([&] { return update_server(*pool_, "local", "a", pi_row("a", "sse", "", "https://s")); }));
    EXPECT_TRUE(rewritten([&] { return add_server(*pool_, "local", pi_row("b")); }));
    EXPECT_FALSE(rewritten([&] { return remove_server(*pool_, "local", "b"); }));
    listed = read_servers(*pool_, "local");
    ASSERT_EQ(listed->size(), 1u);
    // Disabled was set by the toggle above; the later update passed a fresh row that did not ask
    // for it.
    EXPECT_TRUE((*listed)[0].disabled) << "update keeps disabled";

    // Import: skipped, imported, and per-server errors (a name given twice fails the second time).
    auto result = import_servers(*pool_, "local", {pi_row("a"), pi_row("c"), pi_row("c"), pi_row("bad.name")});
    ASSERT_TRUE(result) << result.error();
    // "a" was in the file beforehand and is skipped, while the second "c" clashes with the one
    // added by this same call and is an error. A failing server does not undo the others.
    EXPECT_EQ(core::dump_json(to_json(*result)),
              R"({"imported":["c"],"skipped":["a"],"errors":["c：已存在同名服务器: c",)"
              R"("bad.name：服务器名称只能包含字母、数字、连字符和下划线"]})");
    EXPECT_TRUE(fs::exists(script()));
    fs::remove(script());
    result = import_servers(*pool_, "local", {pi_row("a")});
    EXPECT_TRUE(result->imported.empty());
    EXPECT_FALSE(fs::exists(script())) << "nothing imported, nothing written";

    // A file that does not parse stops every command and stays as it was.
    write_file(file(), "{ broken");
    const auto message = read_servers(*pool_, "local").error();
    EXPECT_TRUE(message.starts_with("Pi 的 MCP 配置格式有误，为避免覆盖已中止读取：")) << message;
    // The message ends with the file's path, so the user knows which file to repair by hand.
    EXPECT_TRUE(message.ends_with("（文件：" + file().string() + "）")) << message;
    EXPECT_FALSE(add_server(*pool_, "local", pi_row("d")));
    EXPECT_FALSE(import_servers(*pool_, "local", {pi_row("d")}));
    EXPECT_EQ(read_file(file()), "{ broken");

    EXPECT_EQ(config_path_text("local"), file().string());
    // Only the workspace name is passed, with no connection to ask the host, so the remote path is
    // given as a shell expression with its default.
    EXPECT_EQ(config_path_text("remote:any"), "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/pi-mcp-servers.json");
}

TEST_F(PiMcpFiles, RemoteWorkspaceWritesTheListAndTheScriptThere) {
    const std::string ws = "remote:" + kHost;
    ASSERT_TRUE(add_server(*pool_, ws, pi_row("r")));
    // The local PI_CODING_AGENT_DIR does not carry over to the host, where the default directory
    // under the home applies.
    const fs::path agent = sshd_->home() / ".pi" / "agent";
    EXPECT_EQ(rows_of(core::parse_json_or_throw(read_file(agent / "pi-mcp-servers.json")))[0].name, "r");
    EXPECT_EQ(read_file(agent / "extensions" / "tarnlex-mcp-bridge.ts"), mcp_servers::pi::pi_bridge_script());
    // The remote edit must leave the list on this machine alone.
    EXPECT_FALSE(fs::exists(file()));
    auto listed = read_servers(*pool_, ws);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    // An unfinished array is not valid JSON, so the read fails and names the remote file by the
    // same shell expression that config_path_text returns.
    write_file(agent / "pi-mcp-servers.json", "[");
    EXPECT_TRUE(read_servers(*pool_, ws).error().ends_with(
        "（文件：${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/pi-mcp-servers.json）"));
}

}  // namespace
}  // namespace tarnlex::mcp_servers::pi
