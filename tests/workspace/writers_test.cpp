// Remote addresses (built-in expressions resolved on the host, literal paths never run) and the
// exact bytes each writer leaves, with ".bak" only beside the two local Claude files.
#include <sys/stat.h>

#include "core/child_env.h"
#include "core/json_utils.h"
#include "support/tool_home.h"
#include "workspace/config_files.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_suite.h"

namespace tarnlex::workspace::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// The match is case-sensitive and needs the colon. "remote:" still counts as remote and gives an
// empty host, which is a different answer from nullopt, so a caller has to handle a present but
// empty id.
TEST(RemoteHostId, OnlyTheExactPrefixIsRemote) {
    struct Case {
        std::string id;
        std::optional<std::string> host;
    } cases[] = {{"remote:h1", "h1"}, {"remote:", ""}, {"Remote:h1", std::nullopt}, {"local", std::nullopt},
                 {"", std::nullopt}, {"remote", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(remote_host_id(c.id), c.host) << c.id;
}

TEST_F(WorkspaceSuite, BuiltinExpressionsResolveOnTheHost) {
    const json doc = {{"k", 1}};
    struct Case {
        RemotePath path;
        fs::path lands;
    } cases[] = {
        {BuiltinExpr("$HOME/cfg/home.json"), remote_home() / "cfg/home.json"},
        {BuiltinExpr("~/cfg/tilde.json"), remote_home() / "cfg/tilde.json"},
        {BuiltinExpr("${TARNLEX_UNSET_DIR:-$HOME/cfg}/resolved.json"), remote_home() / "cfg/resolved.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.text());
        // The address carries a local path and a remote one. With kRemote the bytes must land
        // where the remote expression points, under remote_home().
        FileAddress file{local_home() / "unused", c.path, "x.json"};
        ASSERT_TRUE(write_json(pool(), kRemote, file, doc));
        // Reading the file straight from disk checks the bytes without going through read_json, so
        // a matching error in writer and reader cannot hide.
        EXPECT_EQ(read_file(c.lands), "{\n  \"k\": 1\n}\n");
        auto back = read_json(pool(), kRemote, file);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, doc);
    }
    // The variable is unset, so the default of two spaces is what the expression yields. A blank
    // result has to be an error, and the message quotes the expression as written, not its
    // expansion.
    auto blank = resolve_remote_expr(pool(), "suite-host", BuiltinExpr("${TARNLEX_UNSET_DIR:-  }"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "远端解析路径失败（表达式: ${TARNLEX_UNSET_DIR:-  }）");
}

TEST_F(WorkspaceSuite, LiteralPathsAreNeverRunOnTheHost) {
    // Each name changes meaning if a shell sees it unquoted or badly quoted: a lone quote, a word
    // split, two forms of command substitution, and two variable expansions.
    const std::string names[] = {"it's", "two words", "$(touch marker)", "`touch marker`", "${IFS}touch${IFS}marker",
                                 "${HOME}"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // No step of this test creates this folder, so write_text has to make it, under the exact
        // odd name.
        const fs::path project = remote_home() / "odd" / name;
        FileAddress file{local_home() / "unused", RemotePath::literal((project / "f.txt").string()), "f.txt"};
        ASSERT_TRUE(write_text(pool(), kRemote, file, "body"));
        EXPECT_EQ(read_file(project / "f.txt"), "body");
        auto back = read_text(pool(), kRemote, file);
        // There are two layers to check before the double dereference: the outer one fails with an
        // error, the inner one is empty when there is no text to return.
        ASSERT_TRUE(back && *back) << (back ? "none" : back.error());
        EXPECT_EQ(**back, "body");
        // A project path of the caller's reaches the host only as a literal.
        ASSERT_TRUE(write_antigravity_mcp_config(pool(), kRemote, project.string() + "//", json::object()));
        EXPECT_EQ(read_file(project / ".agents/mcp_config.json"), "{}\n");
        // The call's own result is not looked at here; the stat below shows whether the mode
        // reached the right file.
        remote_chmod(pool(), "suite-host", RemotePath::literal((project / "f.txt").string()), "600");
        struct stat st {};
        ASSERT_EQ(::stat((project / "f.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A substitution that did run would create "marker" in the shell's working folder, so both the
    // home and the parent of the odd folders are searched.
    EXPECT_FALSE(fs::exists(remote_home() / "marker"));
    EXPECT_FALSE(fs::exists(remote_home() / "odd" / "marker"));
    // All trailing slashes go, not just one: "/p///" becomes "/p" before the suffix is joined.
    // Without a project the path stays an expression, with $HOME left for the host to expand.
    EXPECT_EQ(antigravity_remote_mcp_path(std::string("/p///")).text(), "/p/.agents/mcp_config.json");
    EXPECT_EQ(antigravity_remote_mcp_path(std::nullopt).text(), "$HOME/.gemini/config/mcp_config.json");
}

TEST_F(WorkspaceSuite, EachWriterLeavesItsExactBytes) {
    // Members come back in byte order of their keys, two-space indent, non-ASCII unescaped.
    const json doc = core::parse_json_or_throw(R"({"b": {"z": [], "y": {}}, "a": "é", "B": 1})");
    // 'B' (0x42) sorts before 'a' (0x61), so the order is B, a, b, and "y" moves ahead of "z".
    // There is no final newline here because only some of the writers add one.
    const std::string pretty = "{\n  \"B\": 1,\n  \"a\": \"é\",\n  \"b\": {\n    \"y\": {},\n    \"z\": []\n  }\n}";
    for (const std::string& ws : {std::string("local"), kRemote}) {
        SCOPED_TRACE(ws);
        const bool local = ws == "local";
        const fs::path home = local ? local_home() : remote_home();
        // "old" is not JSON, so there is no layout to keep and the full pretty text is expected.
        // It also gives a backup earlier contents to hold.
        for (const auto* f : {".claude.json", ".claude/settings.json", ".gemini/settings.json"})
            write_file(home / f, "old");
        ASSERT_TRUE(write_json(pool(), ws, {local_home() / "cfg/f.json", BuiltinExpr("$HOME/cfg/f.json"), "f"}, doc));
        ASSERT_TRUE(write_claude_json(pool(), ws, doc));
        ASSERT_TRUE(write_claude_settings(pool(), ws, doc));
        ASSERT_TRUE(write_gemini_settings(pool(), ws, doc));
        ASSERT_TRUE(write_antigravity_mcp_config(pool(), ws, std::nullopt, doc));
        // This generic writer and the Antigravity one end the file with a newline; the Claude and
        // Gemini settings writers do not when they start from this seed.
        EXPECT_EQ(read_file(home / "cfg/f.json"), pretty + "\n");
        EXPECT_EQ(read_file(home / ".claude.json"), pretty);
        EXPECT_EQ(read_file(home / ".claude/settings.json"), pretty);
        EXPECT_EQ(read_file(home / ".gemini/settings.json"), pretty);
        EXPECT_EQ(read_file(home / ".gemini/config/mcp_config.json"), pretty + "\n");
        // Backups only for the two Claude files, and only on this machine.
        EXPECT_EQ(fs::exists(home / ".claude.json.bak"), local);
        EXPECT_EQ(fs::exists(home / ".claude/settings.json.bak"), local);
        if (local) {
            // The backup holds the text from before the write, so it must be taken before the new
            // contents replace it.
            EXPECT_EQ(read_file(home / ".claude.json.bak"), "old");
        }
        EXPECT_FALSE(fs::exists(home / ".gemini/settings.json.bak"));
        EXPECT_FALSE(fs::exists(home / "cfg/f.json.bak"));
    }
}

TEST_F(WorkspaceSuite, LocalWritesKeepTheModeAndLeaveNoTemporaryFile) {
    const auto path = local_home() / ".gemini/settings.json";
    write_file(path, "{}");
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(write_gemini_settings(pool(), "local", json{{"a", 1}}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The listing may show nothing but the settings file, which rules out a backup as well as a
    // leftover temporary file.
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path().filename(), "settings.json");
    // The parent of "x" is a regular file, so the folder cannot be created. The write must fail at
    // that step and leave the file's earlier contents as they were.
    auto blocked = write_text(pool(), "local", {local_home() / ".gemini/settings.json/x", BuiltinExpr("$HOME/x"), "x"}, "");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("创建目录失败（")) << blocked.error();
    EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");

    // An existing file keeps its layout and final newline where its members did not change.
    write_file(path, "{\n  \"ui\": { \"theme\": \"Dracula\" }\n}\n");
    // "ui" is unchanged and keeps its one-line form, which a fresh dump would spread over several
    // lines. Only "mcpServers" is added, with the usual two-space indent.
    ASSERT_TRUE(write_gemini_settings(pool(), "local", json{{"ui", {{"theme", "Dracula"}}}, {"mcpServers", json::object()}}));
    EXPECT_EQ(read_file(path), "{\n  \"ui\": { \"theme\": \"Dracula\" },\n  \"mcpServers\": {}\n}\n");
}

TEST_F(WorkspaceSuite, GeminiHomeAndTheAntigravityFolder) {
    {
        tarnlex::testing::ScopedToolHome set("GEMINI_HOME", (local_home() / "g").c_str());
        // The variable replaces the whole .gemini folder, so settings.json sits directly in "g".
        // The Antigravity path does not follow it and stays under the home.
        EXPECT_EQ(*gemini_settings_path(), local_home() / "g/settings.json");
        EXPECT_EQ(*antigravity_mcp_config_path(), local_home() / ".gemini/config/mcp_config.json");
    }
    {
        // An empty value is no folder: it would write into the working folder.
        tarnlex::testing::ScopedToolHome empty("GEMINI_HOME", "");
        EXPECT_EQ(*gemini_settings_path(), local_home() / ".gemini/settings.json");
    }
    // A regular file now holds the name the folder needs. Both the check and the writer must fail
    // without removing or overwriting it.
    write_file(local_home() / ".gemini/config", "a file");
    auto blocked = ensure_antigravity_config_dir();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Antigravity 配置目录被同名文件占用：" + (local_home() / ".gemini/config").string() +
                                            "\nagy 需要它是**目录**"))
        << blocked.error();
    // Two newlines mean the message has three lines.
    EXPECT_EQ(std::count(blocked.error().begin(), blocked.error().end(), '\n'), 2);
    EXPECT_FALSE(write_antigravity_mcp_config(pool(), "local", std::nullopt, json::object()));
    EXPECT_EQ(read_file(local_home() / ".gemini/config"), "a file");
    fs::remove(local_home() / ".gemini/config");
    ASSERT_TRUE(ensure_antigravity_config_dir());
    // The second call finds the folder already there and must succeed too, so callers can repeat
    // it freely.
    ASSERT_TRUE(ensure_antigravity_config_dir());
}

TEST_F(WorkspaceSuite, PiAgentFolder) {
    struct Case {
        std::optional<std::string> value;  // none: unset
        fs::path expected;
    };
    // Unset, empty and blank values all fall back to the default folder, and so does "\xff", a
    // byte that is not valid UTF-8.
    const Case cases[] = {
        {std::nullopt, local_home() / ".pi/agent"},
        {"", local_home() / ".pi/agent"},
        {" \t", local_home() / ".pi/agent"},  // blank would make a relative folder
        {" /opt/pi ", " /opt/pi "},           // used as written, untrimmed
        {"\xff", local_home() / ".pi/agent"},
    };
    for (const auto& c : cases) {
        tarnlex::testing::ScopedToolHome set("PI_CODING_AGENT_DIR", c.value);
        EXPECT_EQ(*pi_agent_dir(), c.expected) << c.value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace tarnlex::workspace::test
