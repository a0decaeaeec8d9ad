// The removers the set-up and the client integrations share, on the files where a line-by-line
// edit is not enough or where nothing may be written.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "startup/mcp_entries.h"
#include "startup/tool_dirs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// Returns the contents of the matching backups, not their file names. Directory iteration has no
// fixed order, so an exact comparison of the result suits only folders where at most one backup is
// expected, as in the tests below.
std::vector<std::string> backups_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
        if (item.path().filename().string().starts_with("config.toml.bak.")) names.push_back(read_file(item.path()));
    return names;
}

TEST(McpEntryRemovers, CodexEntriesTheLinesCannotTakeAreRemovedByTheDocument) {
    struct Case {
        std::string name, input;
        std::string kept;  // a text that must survive
    };
    // In the first case both servers share one line, so deleting the line would take "other" along
    // with "tarnlex". In the second the header text also stands inside a multi-line string, where
    // it is data and must survive, while the real table after it must go.
    const std::vector<Case> cases = {
        {"inline mcp_servers at the root",
         "model = \"m\"\nmcp_servers = { tarnlex = { command = \"a\" }, other = { command = \"o\" } }\n", "model = \"m\""},
        {"a header inside a multi-line string",
         "note = \"\"\"\n[mcp_servers.tarnlex]\n\"\"\"\n\n[mcp_servers.tarnlex]\ncommand = \"a\"\n\n[mcp_servers.other]\ncommand = \"o\"\n",
         "note = \"\"\"\n[mcp_servers.tarnlex]\n\"\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "config.toml";
        write_file(file, c.input);
        // The result has two layers: the outer one says whether the file could be processed, the
        // inner bool whether an entry was removed.
        auto removed = tarnlex::startup::remove_codex_mcp_entry(file, "tarnlex");
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_TRUE(*removed);
        const auto text = read_file(file);
        EXPECT_NE(text.find(c.kept), std::string::npos) << text;
        auto doc = toml::parse(text);
        EXPECT_FALSE(doc["mcp_servers"]["tarnlex"]);
        // value_or turns a missing table or key into an empty string, so losing the other server
        // fails the comparison.
        EXPECT_EQ(doc["mcp_servers"]["other"]["command"].value_or(std::string()), "o");
        // The replaced text is kept, as every write of config.toml keeps it.
        EXPECT_EQ(backups_in(dir.path()), std::vector<std::string>{c.input});
    }
}

TEST(McpEntryRemovers, FilesThatCannotBeReadAsTheirToolReadsThemStayUntouched) {
    TempDir dir;
    const auto toml_file = dir / "config.toml";
    // The string opened before a is not closed on its line, so the TOML parser rejects the file
    // although the header is plain to see.
    const std::string broken = "[mcp_servers.tarnlex]\ncommand = \"a\n";
    write_file(toml_file, broken);
    auto refused = tarnlex::startup::remove_codex_mcp_entry(toml_file, "tarnlex");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("解析 config.toml: ")) << refused.error();
    EXPECT_EQ(read_file(toml_file), broken);
    EXPECT_TRUE(backups_in(dir.path()).empty());

    struct JsonCase {
        std::string text;
        std::string error_prefix;  // "" when the answer is "nothing removed"
    };
    // A byte order mark and a trailing comma count as parse errors, and a lone \xE9 byte, which is
    // not valid UTF-8, as a read error. An array at the root, an array under mcpServers and a
    // blank file are answered with false, since none holds an object entry to take out.
    const std::vector<JsonCase> cases = {
        {"\xEF\xBB\xBF{\"mcpServers\":{\"tarnlex\":{}}}", "JSON 解析错误: "},
        {"{\"mcpServers\":{\"tarnlex\":{}},}", "JSON 解析错误: "},
        {"{\"mcpServers\":{\"tarnlex\":{\"command\":\"caf\xE9\"}}}", "IO 错误: "},
        {"[{\"mcpServers\":{\"tarnlex\":{}}}]", ""},
        {"{\"mcpServers\":[\"tarnlex\"]}", ""},
        {"  \n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto json_file = dir / "settings.json";
        write_file(json_file, c.text);
        auto removed = tarnlex::startup::remove_json_mcp_entry(json_file, "mcpServers", "tarnlex");
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(removed) << removed.error();
            EXPECT_FALSE(*removed);
        } else {
            ASSERT_FALSE(removed);
            EXPECT_TRUE(removed.error().starts_with(c.error_prefix)) << removed.error();
        }
        EXPECT_EQ(read_file(json_file), c.text);
    }
    // A missing file is a success with nothing removed, and the remover must not create its parent
    // folder on the way.
    auto missing = tarnlex::startup::remove_json_mcp_entry(dir / "none" / "mcp.json", "mcpServers", "tarnlex");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(fs::exists(dir / "none"));
    auto no_codex = tarnlex::startup::remove_codex_mcp_entry(dir / "none" / "config.toml", "tarnlex");
    ASSERT_TRUE(no_codex);
    EXPECT_FALSE(*no_codex);
}

TEST(McpEntryRemovers, ACopiedFileThatDoesNotParseIsLeftAsCopied) {
    TempDir dir;
    tarnlex::testing::ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    const auto h = dir / "home";
    // The key without a value makes the TOML invalid, as the trailing comma does for the JSON
    // below. Each text still holds a tarnlex entry, so equality with the source shows that the
    // copy in the instance folder was not edited.
    const std::string codex = "[mcp_servers.tarnlex]\ncommand = \"a\"\nmodel = \n";
    const std::string gemini = "{\"mcpServers\":{\"tarnlex\":{}},}";
    write_file(h / ".codex/config.toml", codex);
    write_file(h / ".gemini/settings.json", gemini);
    // Identity 3 gives the copies their "-instance-3" folders. The call has to succeed even though
    // neither copied file can be parsed.
    ASSERT_TRUE(tarnlex::startup::prepare_tool_config_dirs(h, tarnlex::startup::InstanceIdentity{3, true, true}));
    EXPECT_EQ(read_file(h / ".codex-instance-3/config.toml"), codex);
    EXPECT_EQ(read_file(h / ".gemini-instance-3/settings.json"), gemini);
}

}  // namespace
