#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "providers/antigravity/antigravity_provider.h"
#include "providers/detection.h"
#include "providers/fake_tools.h"
#include "providers/grok/grok_provider.h"
#include "providers/kimi_code/kimi_code_provider.h"
#include "providers/registry.h"
#include "support/tool_home.h"
#include "workspace/tool_paths.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using tarnlex::testing::FakeBin;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::process_alive;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
using tarnlex::testing::write_script;
using namespace std::chrono_literals;

namespace {

void expect_dead_soon(const std::filesystem::path& pid_file) {
    ASSERT_TRUE(std::filesystem::exists(pid_file)) << pid_file;
    pid_t pid = std::stoi(read_file(pid_file));
    for (int i = 0; i < 250 && process_alive(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_alive(pid)) << "a child of a timed-out tool survived";
}

}  // namespace

TEST(Detection, StandardDetectionAnswersFromTheToolOnPath) {
    FakeBin bin;
    ScopedEnv home("HOME", bin.root().path().c_str());
    // npm knows no global prefix here, so tools off PATH are simply not found.
    bin.tool("npm", "exit 1");
    struct Case {
        std::string name;
        std::optional<std::string> body;  // none: no such tool
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"tarnlex-fake-versioned", "echo 'fake-tool 2.3.4 (build x)'", "2.3.4"},
        {"tarnlex-fake-silent", "exit 0", "installed"},
        {"tarnlex-fake-failing", "echo 9.9.9; exit 1", "installed"},
        {"tarnlex-fake-wordy", "echo usage", "installed"},
        // Junk is never a version: an error line holding a ".", a coloured error.
        {"tarnlex-fake-junk", "echo 'Error: bad.json'", "installed"},
        {"tarnlex-fake-coloured", "printf '\\033[32m4.5.6\\033[0m\\n'", "4.5.6"},
        {"tarnlex-fake-absent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.body) bin.tool(c.name, *c.body);
        EXPECT_EQ(standard_detect(c.name), c.expected) << c.name;
        EXPECT_EQ(detect_via_where(c.name), c.expected) << c.name;
    }
}

// The "where" step runs "--version" a second time: a tool whose first run fails (a cold start
// setting itself up) is still read.
TEST(Detection, TheWhereStepAsksTheToolASecondTime) {
    FakeBin bin;
    ScopedEnv home("HOME", bin.root().path().c_str());
    bin.tool("npm", "exit 1");
    auto runs = bin.root().path() / "runs";
    bin.tool("tarnlex-fake-cold", "echo run >> '" + runs.string() + "'\n"
                                  "[ \"$(wc -l < '" + runs.string() + "')\" -ge 2 ] && echo 'cold 1.0.2' || exit 1");
    EXPECT_EQ(standard_detect("tarnlex-fake-cold"), "1.0.2");
    EXPECT_EQ(read_file(runs), "run\nrun\n");
}

// An npm-installed tool that takes seconds to print its version (Gemini CLI) is read from its
// package.json: its bin script never runs.
TEST(Detection, AnNpmBinScriptIsReadFromItsPackageWithoutRunningIt) {
    FakeBin bin;
    ScopedEnv home("HOME", bin.root().path().c_str());
    bin.tool("npm", "exit 1");
    auto ran = bin.root().path() / "ran";
    auto pkg = bin.root().path() / "prefix/lib/node_modules/@google/gemini-cli";
    write_file(pkg / "package.json", R"({"name":"@google/gemini-cli","version":"0.9.1","bin":{"gemini":"bundle/gemini.js"}})");
    write_script(pkg / "bundle/gemini.js", "touch '" + ran.string() + "'; sleep 30; echo 0.9.1");
    std::filesystem::create_symlink("../prefix/lib/node_modules/@google/gemini-cli/bundle/gemini.js", bin.dir() / "gemini");
    auto reg = registry::make_default_registry();
    EXPECT_EQ(*reg.get_provider("gemini")->detect(), "0.9.1");
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the slow bin script was started";

    // A script the package does not declare as its bin is run as usual.
    write_file(pkg / "package.json", R"({"name":"@google/gemini-cli","version":"0.9.1","bin":{"gemini":"other.js"}})");
    write_script(pkg / "bundle/gemini.js", "echo 0.9.2");
    EXPECT_EQ(*reg.get_provider("gemini")->detect(), "0.9.2");
}

TEST(Detection, ToolsOffPathAreFoundInNpmsGlobalBinFolder) {
    FakeBin bin;
    ScopedEnv home("HOME", bin.root().path().c_str());
    auto prefix = bin.root().path() / "npm-global";
    write_script(prefix / "bin" / "tarnlex-npm-only", "echo 7.8.9");
    bin.tool("npm", "[ \"$1 $2\" = 'prefix -g' ] && echo '" + prefix.string() + "'");
    EXPECT_EQ(npm_global_bin(), prefix / "bin");
    EXPECT_EQ(locate_executable("tarnlex-npm-only"), prefix / "bin" / "tarnlex-npm-only");
    EXPECT_EQ(standard_detect("tarnlex-npm-only"), "7.8.9");
    EXPECT_EQ(standard_detect("tarnlex-npm-absent"), std::nullopt);
}

TEST(Detection, OwnInstallLocationsOfGrokKimiAndAntigravity) {
    FakeBin bin;
    bin.tool("npm", "exit 1");
    ScopedEnv home("HOME", bin.root().path().c_str());
    ScopedToolHome kimi_home("KIMI_CODE_HOME", (bin.root().path() / "kimi-home").c_str());
    ScopedEnv data("XDG_DATA_HOME", (bin.root().path() / "data").c_str());
    auto reg = registry::make_default_registry();
    EXPECT_EQ(*reg.get_provider("grok")->detect(), std::nullopt);

    write_script(bin.root().path() / ".grok/bin/grok", "echo 'grok 1.0.5'");
    write_script(bin.root().path() / "kimi-home/bin/kimi", "exit 0");
    write_script(bin.root().path() / "data/Antigravity/bin/agy", "echo 'agy 0.4.1'");
    EXPECT_EQ(*reg.get_provider("grok")->detect(), "1.0.5");
    EXPECT_EQ(*reg.get_provider("kimi-code")->detect(), "installed");
    EXPECT_EQ(*reg.get_provider("antigravity")->detect(), "0.4.1");
    EXPECT_EQ(workspace::grok_installed_executable(), bin.root().path() / ".grok/bin/grok");
    EXPECT_EQ(providers::kimi_code::resolve_executable(), (bin.root().path() / "kimi-home/bin/kimi").string());
    EXPECT_EQ(antigravity::installed_executable(), bin.root().path() / "data/Antigravity/bin/agy");

    // A copy on PATH wins over the own install location.
    bin.tool("grok", "echo 'grok 2.0.0'");
    EXPECT_EQ(*reg.get_provider("grok")->detect(), "2.0.0");
}

// Neither a hanging tool nor a hanging `npm prefix -g` may hold detection past its deadline;
// both are killed with their children.
TEST(Detection, HangingClaudeAndNpmAreKilledAtTheDetectionDeadline) {
    FakeBin bin;
    ScopedEnv home("HOME", bin.root().path().c_str());
    auto claude_pid = bin.root().path() / "claude.pid";
    auto npm_pid = bin.root().path() / "npm.pid";
    bin.tool("claude", "sleep 600 & echo $! > '" + claude_pid.string() + "'; wait");
    bin.tool("npm", "sleep 600 & echo $! > '" + npm_pid.string() + "'; wait");

    auto reg = registry::make_default_registry();
    auto start = std::chrono::steady_clock::now();
    auto rows = registry::detect_all_parallel(reg);
    auto took = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0].id, "claude-code");
    EXPECT_EQ(rows[0].version, "installed");  // found, but its "--version" never answered
    EXPECT_TRUE(rows[0].is_installed);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(rows[i].is_installed) << rows[i].id;
    EXPECT_LT(took, 120s) << "detection waited for a hanging child";
    expect_dead_soon(claude_pid);
    expect_dead_soon(npm_pid);
}

TEST(Detection, CustomPathProbeAndVersionProbe) {
    FakeBin bin;
    auto dir = bin.root().path();
    write_script(dir / "real-tool", "echo 'tool 3.3.3'");
    write_script(dir / "node-v20", "printf 'v20.11.0\\n'");
    write_script(dir / "silent", "exit 0");
    write_script(dir / "broken", "exit 1");
    write_file(dir / "notes.txt", "not a program");

    EXPECT_EQ(providers::probe_custom_path((dir / "missing").string()), std::nullopt);
    EXPECT_EQ(providers::probe_custom_path((dir / "real-tool").string()), "3.3.3");
    EXPECT_EQ(providers::probe_custom_path((dir / "notes.txt").string()), "installed");
    EXPECT_EQ(providers::probe_custom_path(dir.string()), "installed");  // a folder exists too

    EXPECT_EQ(providers::probe_version((dir / "node-v20").string()), "20.11.0");
    EXPECT_EQ(providers::probe_version((dir / "silent").string()), "unknown");
    EXPECT_EQ(providers::probe_version((dir / "broken").string()), std::nullopt);
}
