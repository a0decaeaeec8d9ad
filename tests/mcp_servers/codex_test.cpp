// Codex's dialect: [mcp_servers.<name>] tables of config.toml.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "codex_config/document.h"
#include "mcp_servers/codex/servers.h"
#include "ssh/pool.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::mcp_servers::codex {
namespace {

// For text known to parse: the result is dereferenced without a check, so broken TOML belongs in a
// test that looks at the error instead.
toml::table toml_of(const char* text) { return *codex_config::parse_config_text(text); }

// Listing is lenient value by value. Of args, the number 2 is dropped and "-y" and "pkg" stay; of
// env, N is dropped; a "disabled" that is not a boolean counts as false. Only an entry that is not
// a table is lost entirely.
TEST(CodexServers, ListReadsWhatItCanInByteOrder) {
    auto doc = toml_of(R"(
[mcp_servers]
plain = 7
[mcp_servers.b]
command = "npx"
args = ["-y", 2, "pkg"]
env = { K = "V", N = 1 }
disabled = "yes"
[mcp_servers.B]
url = "http://h"
headers = { A = "b" }
[mcp_servers.s]
type = "sse"
disabled = true
)");
    auto rows = list(doc);
    ASSERT_EQ(rows.size(), 3u);  // the integer entry is left out
    // Byte order puts "B" (0x42) before "b" (0x62). With no type given, the kind follows from the
    // url here and from the command in the next row.
    EXPECT_EQ(rows[0].name, "B");
    EXPECT_EQ(rows[0].server_type, "http");
    EXPECT_EQ(rows[0].headers, (StringMap{{"A", "b"}}));
    EXPECT_EQ(rows[1].server_type, "stdio");
    EXPECT_EQ(rows[1].args, (std::vector<std::string>{"-y", "pkg"}));
    EXPECT_EQ(rows[1].env, (StringMap{{"K", "V"}}));
    EXPECT_FALSE(rows[1].disabled);
    // An entry with neither command nor url is still listed under the type it names.
    EXPECT_EQ(rows[2].server_type, "sse");
    EXPECT_TRUE(rows[2].disabled);
    // No section, a section of the wrong kind and an unrelated key all read as no servers, not as
    // an error.
    for (const char* none : {"", "mcp_servers = \"x\"", "model = \"m\""}) EXPECT_TRUE(list(toml_of(none)).empty()) << none;
}

// Every refused edit must leave the document exactly as it was, since the caller may still hold
// it.
TEST(CodexServers, EditsFollowTheirRules) {
    struct Case {
        const char* doc;
        std::function<Fallible<void>(toml::table&)> edit;
        const char* error;
    };
    // The same wrong-kind section gives different errors: add reports a bad format, while remove
    // reports that there is no section. An integer under the name counts as missing for toggle,
    // and a rename onto a name in use is refused.
    const std::vector<Case> cases = {
        {"mcp_servers = \"x\"", [](auto& d) { return add(d, "a", StdioServer{"n", {}, {}}); }, "mcp_servers 格式错误"},
        {"mcp_servers = \"x\"", [](auto& d) { return remove(d, "a"); }, "未找到 mcp_servers 配置"},
        {"", [](auto& d) { return update(d, "a", "a", StdioServer{"n", {}, {}}); }, "未找到 mcp_servers 配置"},
        {"[mcp_servers]\na = 1", [](auto& d) { return toggle(d, "a", true); }, "Server \"a\" 不存在"},
        {"[mcp_servers.a]\n[mcp_servers.b]", [](auto& d) { return update(d, "a", "b", StdioServer{"n", {}, {}}); },
         "Server \"b\" 已存在"},
        {"[mcp_servers.a]", [](auto& d) { return add(d, "a", StdioServer{"n", {}, {}}); }, "Server \"a\" 已存在"},
        {"[mcp_servers]", [](auto& d) { return remove(d, "a"); }, "Server \"a\" 不存在"},
    };
    for (const auto& c : cases) {
        auto doc = toml_of(c.doc);
        // A full copy, taken before the edit, so that a partial change before the refusal would
        // show.
        const auto before = doc;
        auto result = c.edit(doc);
        ASSERT_FALSE(result) << c.doc;
        EXPECT_EQ(result.error(), c.error) << c.doc;
        EXPECT_EQ(doc, before) << c.doc;
    }
}

TEST(CodexServers, UpdateReplacesTheEntryKeepingOnlyATrueDisabledMark) {
    auto doc = toml_of("top = 1\n[mcp_servers]\nn = 5\n");
    ASSERT_TRUE(add(doc, "s", StdioServer{"node", {}, {}}));
    // Empty args and env are left out of a new entry, and no disabled key is written.
    EXPECT_EQ(*doc["mcp_servers"]["s"].as_table(), toml_of("command = \"node\"\ntype = \"stdio\""));
    ASSERT_TRUE(toggle(doc, "s", true));
    auto* s = doc["mcp_servers"]["s"].as_table();
    // Stands for a key added by a user. The update below builds the entry anew, so this key
    // disappears while the disabled mark moves from "s" to "t".
    s->insert("by_hand", 1);
    ASSERT_TRUE(update(doc, "s", "t", RemoteServer{"", "http://u", {{"H", "v"}}}));
    EXPECT_FALSE(doc["mcp_servers"]["s"]);
    EXPECT_EQ(*doc["mcp_servers"]["t"].as_table(),
              toml_of("type = \"\"\nurl = \"http://u\"\ndisabled = true\nheaders = { H = \"v\" }"));
    ASSERT_TRUE(toggle(doc, "t", false));
    // Enabling deletes the key rather than storing false, so an enabled entry carries no mark at
    // all.
    EXPECT_FALSE(doc["mcp_servers"]["t"]["disabled"]);
    ASSERT_TRUE(update(doc, "n", "n", StdioServer{"x", {"a"}, {{"K", "V"}}}));  // a non-table becomes an entry
    EXPECT_EQ(doc["mcp_servers"]["n"]["args"][0].value<std::string>(), "a");
    ASSERT_TRUE(remove(doc, "n"));
    ASSERT_TRUE(remove(doc, "t"));
    EXPECT_TRUE(doc["mcp_servers"].as_table()->empty());  // an emptied table stays
    EXPECT_EQ(doc["top"].value<int64_t>(), 1);
}

TEST(CodexServers, WorkspaceEditsCheckFirstAndLeaveAnUnparsableFileAlone) {
    tarnlex::testing::TempDir dir;
    // Points the edits at the temporary folder; without it they would change the developer's own
    // config.toml.
    tarnlex::testing::ScopedToolHome home("CODEX_HOME", dir.path().c_str());
    ssh::SshConnectionPool pool;
    EXPECT_EQ(add_server(pool, "local", "", StdioServer{"n", {}, {}}).error(), "Server 名称不能为空");
    EXPECT_EQ(add_server(pool, "local", "a", StdioServer{"", {}, {}}).error(), "命令不能为空");
    EXPECT_EQ(update_server(pool, "local", "a", "a", RemoteServer{"http", "", {}}).error(), "URL 不能为空");
    // The three refusals above come before any file access, so not even an empty config.toml is
    // created.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));
    ASSERT_TRUE(add_server(pool, "local", "a", StdioServer{"n", {}, {}}));
    EXPECT_EQ(list_servers(pool, "local")->size(), 1u);

    // The table header lacks its closing bracket, so parsing fails. The comment line is there
    // because a rewrite from parsed data would lose it.
    const std::string broken = "# hand edit\n[mcp_servers.a\ncommand = 'n'\n";
    tarnlex::testing::write_file(dir / "config.toml", broken);
    auto refused = toggle_server(pool, "local", "a", true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("解析 config.toml 失败")) << refused.error();
    // Byte for byte the same: the edit stops at the parse error and never reaches the write.
    EXPECT_EQ(tarnlex::testing::read_file(dir / "config.toml"), broken);
}

}  // namespace
}  // namespace tarnlex::mcp_servers::codex
