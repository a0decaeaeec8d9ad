/*
 * Checks where the configuration folders of the command-line tools end up for the default and for
 * numbered application instances. The default instance gets the user's ordinary paths and leaves
 * the child environment alone, while a numbered one gets suffixed folders seeded from the user's
 * files without the application's own entries. The ToolDirs tests build a made-up home in a
 * temporary folder, run the set-up on it and look at the paths, files or variables that result.
 * The last test feeds small TOML texts straight to the Codex entry removal, which works on a
 * single file.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/child_env.h"
#include "core/json_utils.h"
#include "providers/claude_code/claude_code_provider.h"
#include "providers/opencode/opencode_provider.h"
#include "startup/mcp_entries.h"
#include "startup/tool_dirs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tarnlex;
using namespace tarnlex::startup;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

namespace {
// Sentinels are planted and overrides cleared from this one list. A variable the set-up starts to
// set must be added here too, or its override stays behind for later tests and the
// default-instance test does not notice it.
const char* kVars[] = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_HOME", "XDG_DATA_HOME",
                       "GROK_HOME", "KIMI_CODE_HOME", "CODEBUDDY_CONFIG_DIR", "PI_CODING_AGENT_DIR"};

// What a test (or the set-up it runs) puts into the child environment is gone when it ends: the
// other tests of the process start from the process environment.
struct ChildOverridesCleared {
    // A failed ASSERT returns from the test body early, so the clearing sits in a destructor,
    // which runs on that way out as well.
    ~ChildOverridesCleared() {
        for (auto v : kVars) core::clear_child_env_override(v);
    }
};
}

TEST(ToolDirs, DefaultInstanceUsesOrdinaryFoldersAndSetsNothing) {
    ChildOverridesCleared cleared;
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    // A value is planted in each variable first, so that overwriting it and removing it both show
    // in the comparison at the end.
    for (auto v : kVars) core::set_child_env_var(v, "sentinel");
    auto dirs = prepare_tool_config_dirs(dir / "home", InstanceIdentity{});
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->claude, dir / "home/.claude");
    EXPECT_EQ(dirs->opencode, dir / "home/.local/share/opencode");
    EXPECT_EQ(dirs->pi, dir / "home/.pi/agent");
    // Nothing was written under home, so a .claude folder found now could come only from the
    // set-up.
    EXPECT_FALSE(fs::exists(dir / "home/.claude"));
    for (auto v : kVars) EXPECT_EQ(core::child_env_var(v), "sentinel") << v;
}

TEST(ToolDirs, NumberedInstanceSeedsOnceDropsOwnEntriesAndPointsChildrenAtCopies) {
    ChildOverridesCleared cleared;
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    const auto h = dir / "home";
    write_file(h / ".claude/settings.json", R"({"model":"opus","statusLine":{"type":"command"}})");
    write_file(h / ".codex/config.toml",
               "model = \"gpt\"\n\n[mcp_servers.tarnlex]\ncommand = \"tarnlex-mcp\"\n\n[mcp_servers.tarnlex.env]\n"
               "A = \"1\"\n\n[mcp_servers.other]\ncommand = \"x\"\n");
    // Both tarnlex and tarnlex-dev count as the application's own names and go from the copy,
    // which leaves only mine.
    write_file(h / ".gemini/settings.json", R"({"mcpServers":{"tarnlex":{},"tarnlex-dev":{},"mine":{"command":"m"}}})");
    write_file(h / ".claude.json", R"({"mcpServers":{"shared":{"command":"s"},"tarnlex":{"command":"t"}}})");
    // The instance already has this file, so it is merged rather than copied: shared comes in from
    // the user's file, tarnlex is left out, and mine and keep stay.
    write_file(h / ".claude-instance-2/.claude.json", R"({"mcpServers":{"mine":{"command":"m"}},"keep":1})");

    const InstanceIdentity two{2, true, true};
    auto dirs = prepare_tool_config_dirs(h, two);
    ASSERT_TRUE(dirs) << dirs.error();
    EXPECT_EQ(dirs->claude, h / ".claude-instance-2");
    // The path ends in a further opencode folder because XDG_DATA_HOME names the parent: the value
    // checked in the spawn environment below is this path without its last part.
    EXPECT_EQ(dirs->opencode, h / ".local/share/opencode-instance-2/opencode");
    EXPECT_EQ(dirs->pi, h / ".pi-instance-2/agent");
    // Home holds no source folder for some of these, such as grok and kimi, so they must be
    // created even with nothing to seed them from.
    for (const auto& d : {dirs->codex, dirs->gemini, dirs->opencode, dirs->grok, dirs->kimi, dirs->codebuddy, dirs->pi})
        EXPECT_TRUE(fs::is_directory(d)) << d;

    auto claude_settings = tarnlex::core::parse_json_or_throw(read_file(h / ".claude-instance-2/settings.json"));
    EXPECT_EQ(claude_settings, tarnlex::core::parse_json_or_throw(R"({"model":"opus"})"));
    auto codex = read_file(h / ".codex-instance-2/config.toml");
    // The comparison is on exact text: the blank line before the removed table stays, while those
    // inside and after it go along with the env sub-table.
    EXPECT_EQ(codex, "model = \"gpt\"\n\n[mcp_servers.other]\ncommand = \"x\"\n");
    // The entry is removed from the copy only; the user's own file must still carry it.
    EXPECT_NE(read_file(h / ".codex/config.toml").find("[mcp_servers.tarnlex]"), std::string::npos);
    auto gemini = tarnlex::core::parse_json_or_throw(read_file(h / ".gemini-instance-2/settings.json"));
    EXPECT_EQ(gemini["mcpServers"], tarnlex::core::parse_json_or_throw(R"({"mine":{"command":"m"}})"));
    auto claude_json = tarnlex::core::parse_json_or_throw(read_file(h / ".claude-instance-2/.claude.json"));
    EXPECT_EQ(claude_json["mcpServers"], tarnlex::core::parse_json_or_throw(R"({"mine":{"command":"m"},"shared":{"command":"s"}})"));
    EXPECT_EQ(claude_json["keep"], 1);

    EXPECT_EQ(core::child_env_var("CLAUDE_CONFIG_DIR"), (h / ".claude-instance-2").string());
    // Only OpenCode's own spawn gets the instance's data folder; a shell terminal, or any other
    // XDG program started from one, keeps the user's.
    const char* own = std::getenv("XDG_DATA_HOME");
    // Without an override the lookup falls back to the process environment, so the expected value
    // is whatever the test process has, or nothing.
    EXPECT_EQ(core::child_env_var("XDG_DATA_HOME"), own ? std::optional<std::string>(own) : std::nullopt);
    providers::SpawnOptions opts;
    auto opencode = providers::opencode::OpenCodeProvider().build_spawn_config(opts);
    ASSERT_TRUE(opencode);
    EXPECT_EQ(opencode->env["XDG_DATA_HOME"], (h / ".local/share/opencode-instance-2").string());
    auto claude = providers::claude_code::ClaudeCodeProvider().build_spawn_config(opts);
    ASSERT_TRUE(claude);
    EXPECT_FALSE(claude->env.contains("XDG_DATA_HOME"));
    EXPECT_EQ(core::child_env_var("PI_CODING_AGENT_DIR"), (h / ".pi-instance-2/agent").string());

    // A second start copies nothing: the instance keeps its own settings.
    write_file(h / ".claude-instance-2/settings.json", R"({"model":"mine"})");
    // The source changes as well, so a copy that overwrote the instance's file would bring in
    // "changed" and fail the last check.
    write_file(h / ".claude/settings.json", R"({"model":"changed"})");
    EXPECT_TRUE(startup::copy_config_into_instance(h / ".claude", h / ".claude-instance-2").empty());
    EXPECT_EQ(read_file(h / ".claude-instance-2/settings.json"), R"({"model":"mine"})");
}

TEST(ToolDirs, UnreadableInstanceClaudeJsonIsNeverOverwritten) {
    ChildOverridesCleared cleared;
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    const auto h = dir / "home";
    write_file(h / ".claude.json", R"({"mcpServers":{"shared":{}}})");
    write_file(h / ".claude-instance-5/.claude.json", "{not json");
    // A .claude.json that cannot be parsed does not fail the set-up: the merge of shared is given
    // up and the file keeps its bytes.
    ASSERT_TRUE(prepare_tool_config_dirs(h, InstanceIdentity{5, true, true}));
    EXPECT_EQ(read_file(h / ".claude-instance-5/.claude.json"), "{not json");
}

TEST(McpEntries, CodexTomlRemovalTable) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;  // equal to input when nothing is removed
    };
    // A removed table runs from its header to the next header that is not its sub-table, so the "#
    // keep" line goes with it. A name must match whole, which is why tarnlex-other stays. In the
    // last case the newline before the header goes too, as the input did not end in one.
    const std::vector<Case> cases = {
        {"table with sub-table", "[mcp_servers.tarnlex]\ncommand = \"a\"\n[mcp_servers.tarnlex.env]\nX = \"1\"\n[x]\ny = 1\n",
         "[x]\ny = 1\n"},
        {"quoted header", "[mcp_servers.\"tarnlex\"]\ncommand = \"a\"\n# keep\n[mcp_servers.b]\nc = 1\n",
         "[mcp_servers.b]\nc = 1\n"},
        {"inline entry in [mcp_servers]", "[mcp_servers]\ntarnlex = { command = \"a\" }\nb = { command = \"b\" }\n",
         "[mcp_servers]\nb = { command = \"b\" }\n"},
        {"multi-line value", "[mcp_servers]\ntarnlex = { command = \"a\", args = [\n  \"x\",\n] }\nb = 1\n",
         "[mcp_servers]\nb = 1\n"},
        {"dotted keys at the root", "mcp_servers.tarnlex.command = \"a\"\nmodel = \"m\"\n", "model = \"m\"\n"},
        {"similar name kept", "[mcp_servers.tarnlex-other]\ncommand = \"a\"\n", "[mcp_servers.tarnlex-other]\ncommand = \"a\"\n"},
        {"no trailing newline", "model = 1\n[mcp_servers.tarnlex]\nc = 1", "model = 1"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir / "config.toml";
        write_file(file, c.input);
        auto r = remove_codex_mcp_entry(file, "tarnlex");
        ASSERT_TRUE(r);
        // The result tells whether the file changed: true for the removals, false for the similar
        // name, whose text must come back byte for byte.
        EXPECT_EQ(*r, c.expected != c.input);
        EXPECT_EQ(read_file(file), c.expected);
    }
}
