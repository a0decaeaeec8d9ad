/*
 * Runs tool detection against small scripts and fake binaries, with HOME and the other variables
 * that steer the lookup pointed into temporary folders. A tool is looked for on PATH, in its own
 * install location or in npm's global bin folder, and its version is then read from its output or
 * its package.json. A tool that is found but gives no usable version is reported as "installed".
 * Another group covers the npm prefix kept on disk: remember_npm_prefix stores it, and
 * remembered_npm_prefix returns it only while what npm reads is unchanged. Environment guards must
 * be in place before the lookup they are meant to steer, and they last until their scope ends.
 */
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "core/child_process.h"
#include "core/file_logs.h"
#include "core/files.h"
#include "core/path_env.h"
#include "core/text.h"

#include "providers/antigravity/antigravity_provider.h"
#include "providers/detection.h"
#include "providers/fake_tools.h"
#include "providers/grok/grok_provider.h"
#include "providers/kimi_code/kimi_code_provider.h"
#include "providers/npm_prefix_memory.h"
#include "providers/registry.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/tool_home.h"
#include "workspace/tool_paths.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using tarnlex::testing::FakeBin;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::eventually;
using tarnlex::testing::process_running;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
using tarnlex::testing::write_script;
using namespace std::chrono_literals;

namespace {

// Call this once detection has returned. The ASSERT leaves only this helper, so the calling test
// carries on after a missing file. The check polls because a killed process may take a moment to
// disappear.
void expect_dead_soon(const std::filesystem::path& pid_file) {
    ASSERT_TRUE(std::filesystem::exists(pid_file)) << pid_file;
    pid_t pid = std::stoi(read_file(pid_file));
    EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << "a child of a timed-out tool survived";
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
    // A number counts only from a run that succeeds: the failing tool prints 9.9.9 but exits with
    // 1, so it is merely "installed". Colour codes are removed before the version is read.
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
        // Both entry points must agree on each row. The absent tool gets no script, and it is the
        // one row that yields no value.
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
    // Each run adds a line to the file and succeeds only once there are two: the first run exits
    // with 1, the second prints "cold 1.0.2".
    bin.tool("tarnlex-fake-cold", "echo run >> '" + runs.string() + "'\n"
                                  "[ \"$(wc -l < '" + runs.string() + "')\" -ge 2 ] && echo 'cold 1.0.2' || exit 1");
    EXPECT_EQ(standard_detect("tarnlex-fake-cold"), "1.0.2");
    // Exactly two lines mean that the first attempt was made and that there was no third.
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
    // The script leaves a marker before it sleeps, so even a run that is cut short would be
    // noticed.
    write_script(pkg / "bundle/gemini.js", "touch '" + ran.string() + "'; sleep 30; echo 0.9.1");
    // A relative link is resolved from the folder that holds it, so ".." here is the parent of
    // bin.dir().
    std::filesystem::create_symlink("../prefix/lib/node_modules/@google/gemini-cli/bundle/gemini.js", bin.dir() / "gemini");
    auto reg = registry::make_default_registry();
    // The outer value says whether detection itself worked; the inner optional holds the version,
    // or nothing for a tool that was not found.
    EXPECT_EQ(*reg.get_provider("gemini")->detect(), "0.9.1");
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the slow bin script was started";

    // A script the package does not declare as its bin is run as usual.
    write_file(pkg / "package.json", R"({"name":"@google/gemini-cli","version":"0.9.1","bin":{"gemini":"other.js"}})");
    // The script now prints 0.9.2 while package.json still says 0.9.1, so the result tells which
    // of the two was used.
    write_script(pkg / "bundle/gemini.js", "echo 0.9.2");
    EXPECT_EQ(*reg.get_provider("gemini")->detect(), "0.9.2");
}

TEST(Detection, ToolsOffPathAreFoundInNpmsGlobalBinFolder) {
    FakeBin bin;
    ScopedEnv home("HOME", bin.root().path().c_str());
    auto prefix = bin.root().path() / "npm-global";
    write_script(prefix / "bin" / "tarnlex-npm-only", "echo 7.8.9");
    // Only "prefix -g" gets an answer; any other npm call exits with a failure.
    bin.tool("npm", "[ \"$1 $2\" = 'prefix -g' ] && echo '" + prefix.string() + "'");
    EXPECT_EQ(npm_global_bin(), prefix / "bin");
    EXPECT_EQ(locate_executable("tarnlex-npm-only"), prefix / "bin" / "tarnlex-npm-only");
    EXPECT_EQ(standard_detect("tarnlex-npm-only"), "7.8.9");
    // npm does name a folder here, but no such file is in it, so the result is empty and not
    // "installed".
    EXPECT_EQ(standard_detect("tarnlex-npm-absent"), std::nullopt);
}

namespace {
// The literal is split because a hex escape takes in every hex digit that follows: in "\x7fELF"
// the E would become part of the number.
constexpr std::string_view kFakeNodeElfMagic = "\x7f" "ELF";

// An executable that passes for a compiled program by its first bytes (it is never run).
void write_fake_elf(const std::filesystem::path& path, const std::string& content) {
    // Writing the file does not make it a program; the permission set next lets it pass as an
    // executable on PATH.
    write_file(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}
}  // namespace

// npm's answer is kept for the next start and stands only while everything npm answers from is
// as it was: each change below makes the kept answer void, and a new one is kept in its place.
TEST(Detection, NpmsKeptPrefixStandsUntilWhatNpmReadsChanges) {
    FakeBin bin;
    const auto home = bin.root().path() / "home";
    std::filesystem::create_directories(home);
    ScopedEnv home_env("HOME", home.c_str());
    // npm settings in the environment of whoever runs the tests would change what the kept answer
    // depends on, so these three are cleared.
    ScopedEnv no_prefix("npm_config_prefix", nullptr);
    ScopedEnv no_upper("NPM_CONFIG_PREFIX", nullptr);
    ScopedEnv no_user("NPM_CONFIG_USERCONFIG", nullptr);
    ScopedEnv named("TARNLEX_TEST_NPM_ROOT", "/one");
    const auto prefix = bin.root().path() / "global";
    const auto npm_dir = bin.root().path() / "npm-package";
    write_script(npm_dir / "bin" / "npm-cli.js", "echo '" + prefix.string() + "'");
    // npm is a link into a package folder, as in a real install. Following it leads to npm_dir,
    // where npm's own npmrc is written further down.
    std::filesystem::create_symlink(npm_dir / "bin" / "npm-cli.js", bin.dir() / "npm");
    write_fake_elf(bin.dir() / "node", std::string(kFakeNodeElfMagic) + "one");
    const auto kept = bin.root().path() / "cache" / "npm-prefix";
    const std::string path = core::fix_path_env();

    // what names the change in failure messages, and make applies it after an answer has just been
    // kept.
    struct Change {
        std::string what;
        std::function<void()> make;
    };
    // Holds the variables set by the changes so that they outlast the lambdas. It is declared
    // after the outer guards and so is destroyed before them, which lets those restore the
    // original values last.
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    const std::vector<Change> changes = {
        {"a user npmrc appears", [&] { write_file(home / ".npmrc", "prefix=/elsewhere\n"); }},
        {"the user npmrc is edited to a text of the same size", [&] { write_file(home / ".npmrc", "prefix=/elsewherf\n"); }},
        {"the global npmrc under the prefix", [&] { write_file(prefix / "etc" / "npmrc", "prefix=/g\n"); }},
        {"npm's own npmrc", [&] { write_file(npm_dir / "npmrc", "prefix=/builtin\n"); }},
        {"a variable the user npmrc expands", [&] {
             // Editing the npmrc would void the kept answer by itself, so the answer is kept anew
             // after the edit. What is then tested is only the variable going from "/one" to
             // "/two".
             write_file(home / ".npmrc", "prefix=${TARNLEX_TEST_NPM_ROOT}/x\n");
             remember_npm_prefix(kept, path, prefix);
             envs.push_back(std::make_unique<ScopedEnv>("TARNLEX_TEST_NPM_ROOT", "/two"));
         }},
        {"the user npmrc, with npm's variable for it set empty (npm passes over it)", [&] {
             // Here too the answer is kept again after the variable is set, so that the npmrc edit
             // is the only change left to notice.
             envs.push_back(std::make_unique<ScopedEnv>("NPM_CONFIG_USERCONFIG", ""));
             remember_npm_prefix(kept, path, prefix);
             write_file(home / ".npmrc", "prefix=/empty-variable\n");
         }},
        {"npm_config_prefix", [&] { envs.push_back(std::make_unique<ScopedEnv>("npm_config_prefix", "/env")); }},
        {"NPM_CONFIG_PREFIX in capitals", [&] { envs.push_back(std::make_unique<ScopedEnv>("NPM_CONFIG_PREFIX", "/ENV")); }},
        {"another npm", [&] {
             // The second npm prints the same prefix as the first, so it has to be noticed as a
             // different program and not by its answer.
             write_script(bin.root().path() / "npm-two" / "bin" / "npm-cli.js", "echo '" + prefix.string() + "'");
             std::filesystem::remove(bin.dir() / "npm");
             std::filesystem::create_symlink(bin.root().path() / "npm-two" / "bin" / "npm-cli.js", bin.dir() / "npm");
         }},
        {"another node", [&] { write_fake_elf(bin.dir() / "node", std::string(kFakeNodeElfMagic) + "two"); }},
    };
    EXPECT_EQ(remembered_npm_prefix(kept, path), std::nullopt) << "nothing kept yet";
    // Changes pile up: files and variables from earlier rounds stay in place. Each round therefore
    // keeps a fresh answer first and checks that it stands, so that only the new change can void
    // it.
    for (const auto& change : changes) {
        remember_npm_prefix(kept, path, prefix);
        ASSERT_EQ(remembered_npm_prefix(kept, path), prefix) << "before: " << change.what;
        change.make();
        EXPECT_EQ(remembered_npm_prefix(kept, core::fix_path_env()), std::nullopt) << change.what;
    }
    remember_npm_prefix(kept, path, prefix);
    // Nothing on disk has changed here; one more folder in the PATH text is enough to void the
    // answer.
    EXPECT_EQ(remembered_npm_prefix(kept, path + ":/usr/local/tarnlex-other"), std::nullopt) << "another PATH";
    // A registry token in an npmrc or in npm's variables never reaches the kept file.
    write_file(home / ".npmrc", "//registry.example/:_authToken=npm_secretfromnpmrc\n");
    envs.push_back(std::make_unique<ScopedEnv>("npm_config__auth", "secretfromenv"));
    remember_npm_prefix(kept, path, prefix);
    ASSERT_EQ(remembered_npm_prefix(kept, path), prefix);
    const auto kept_text = core::read_file(kept).value_or("");
    // Both planted tokens contain "secretfrom", so one search covers the npmrc and the
    // environment.
    EXPECT_EQ(kept_text.find("secretfrom"), std::string::npos) << kept_text;
    // A kept file that cannot be understood counts as no answer, not as an error.
    write_file(kept, "garbage");
    EXPECT_EQ(remembered_npm_prefix(kept, path), std::nullopt);
}

// A version manager's launcher under npm's or Node's name picks what it runs by files of its own
// (asdf's .tool-versions here): nothing is kept for it, so a switch of version is never missed.
TEST(Detection, NpmsPrefixIsNotKeptThroughAVersionManagersLauncher) {
    // install sets up npm and node in a given FakeBin; answer is the script text that prints the
    // prefix for the version named in .tool-versions.
    struct Case {
        std::string what;
        std::function<void(const FakeBin&, const std::string& answer)> install;
    };
    const std::vector<Case> cases = {
        {"npm is a launcher script",
         [](const FakeBin& bin, const std::string& answer) {
             // npm is a plain script here, not a link to npm-cli.js, while node looks like a
             // compiled program, so npm alone is the reason to keep nothing.
             write_script(bin.dir() / "npm", answer);
             write_fake_elf(bin.dir() / "node", std::string(kFakeNodeElfMagic));
         }},
        {"npm is a launcher binary of another name",
         [](const FakeBin& bin, const std::string&) {
             // The link called npm leads to a file called "mise", so what counts is the file at
             // the end of the link.
             write_fake_elf(bin.root().path() / "mise", std::string(kFakeNodeElfMagic));
             std::filesystem::create_symlink(bin.root().path() / "mise", bin.dir() / "npm");
             write_fake_elf(bin.dir() / "node", std::string(kFakeNodeElfMagic));
         }},
        {"node is a launcher script",
         [](const FakeBin& bin, const std::string& answer) {
             // npm is laid out as a normal package this time, which leaves the node script as the
             // only reason not to keep the answer.
             write_script(bin.root().path() / "npm" / "bin" / "npm-cli.js", answer);
             std::filesystem::create_symlink(bin.root().path() / "npm" / "bin" / "npm-cli.js", bin.dir() / "npm");
             write_script(bin.dir() / "node", "exec asdf exec node \"$@\"");
         }},
    };
    for (const auto& c : cases) {
        // Each case gets its own folders, so no npm, node or kept file is carried over from the
        // case before.
        FakeBin bin;
        const auto home = bin.root().path() / "home";
        std::filesystem::create_directories(home);
        ScopedEnv home_env("HOME", home.c_str());
        write_file(home / ".tool-versions", "nodejs 18\n");
        // cut takes the second word of "nodejs 18", which gives a prefix ending in nodejs/18, the
        // one passed to remember_npm_prefix below.
        c.install(bin, "echo \"$HOME/.asdf/installs/nodejs/$(cut -d' ' -f2 \"$HOME/.tool-versions\")\"");
        const auto kept = bin.root().path() / "cache" / "npm-prefix";
        const std::string path = core::fix_path_env();
        remember_npm_prefix(kept, path, home / ".asdf" / "installs" / "nodejs" / "18");
        write_file(home / ".tool-versions", "nodejs 20\n");
        EXPECT_EQ(remembered_npm_prefix(kept, path), std::nullopt) << c.what;
        // The file must not exist at all: the refusal happens when the answer is to be kept, not
        // only when it is looked up after the switch to 20.
        EXPECT_FALSE(std::filesystem::exists(kept)) << c.what;
    }
}

// With the real npm: its answer is kept, and a prefix the user then sets through `npm config set`
// voids the kept one, so the next start asks npm and finds the new prefix.
TEST(Detection, ARealNpmsPrefixChangeIsFoundAtTheNextStart) {
    if (!core::find_in_path("npm", core::fix_path_env())) GTEST_SKIP() << "no npm";
    tarnlex::testing::TempDir root;
    const auto home = root.path() / "home";
    std::filesystem::create_directories(home);
    ScopedEnv home_env("HOME", home.c_str());
    // Moves the cache below root, where the kept path built further down expects to find it.
    ScopedEnv cache("XDG_CACHE_HOME", (root.path() / "cache").c_str());
    ScopedEnv no_prefix("npm_config_prefix", nullptr);
    ScopedEnv no_upper("NPM_CONFIG_PREFIX", nullptr);
    ScopedEnv no_user("NPM_CONFIG_USERCONFIG", nullptr);
    const std::string path = core::fix_path_env();
    const auto kept = root.path() / "cache" / core::kIdentifier / "npm-prefix";
    write_file(home / ".npmrc", "prefix=" + (root.path() / "first").string() + "\n");
    // This call asks npm and also keeps the answer, so it has to come before the check on the kept
    // file.
    EXPECT_EQ(npm_global_bin(), root.path() / "first" / "bin");
    EXPECT_EQ(remembered_npm_prefix(kept, path), root.path() / "first") << "npm's answer is kept";

    // HOME points into root, so npm writes the new prefix to the test's .npmrc and not to the
    // user's own.
    auto set = core::run_hidden_with_timeout(core::hidden_command("npm").arg("config").arg("set").arg("prefix").arg((root.path() / "second").string()), 60);
    ASSERT_TRUE(set && set->success());
    EXPECT_EQ(remembered_npm_prefix(kept, path), std::nullopt) << "npm config set is not seen";
    auto asked = core::run_hidden_with_timeout(core::hidden_command("npm").arg("prefix").arg("-g"), 60);
    ASSERT_TRUE(asked && asked->success());
    EXPECT_EQ(core::trim(asked->stdout_data), (root.path() / "second").string());
}

TEST(Detection, OwnInstallLocationsOfGrokKimiAndAntigravity) {
    FakeBin bin;
    bin.tool("npm", "exit 1");
    ScopedEnv home("HOME", bin.root().path().c_str());
    // Each tool has its own root: grok is looked for under HOME, Kimi under KIMI_CODE_HOME and
    // Antigravity under XDG_DATA_HOME.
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
    // The functions that pick the program must name the same file that detection just took the
    // version from.
    EXPECT_EQ(workspace::grok_installed_executable(), bin.root().path() / ".grok/bin/grok");
    EXPECT_EQ(providers::kimi_code::resolve_executable(), (bin.root().path() / "kimi-home/bin/kimi").string());
    EXPECT_EQ(antigravity::installed_executable(), bin.root().path() / "data/Antigravity/bin/agy");

    // A copy on PATH wins over the own install location.
    bin.tool("grok", "echo 'grok 2.0.0'");
    // The 1.0.5 copy is still in its own location, so the number shows which of the two was run.
    EXPECT_EQ(*reg.get_provider("grok")->detect(), "2.0.0");
}

// Neither a hanging tool nor a hanging `npm prefix -g` may hold detection past its deadline;
// both are killed with their children.
TEST(Detection, HangingClaudeAndNpmAreKilledAtTheDetectionDeadline) {
    FakeBin bin;
    ScopedEnv home("HOME", bin.root().path().c_str());
    auto claude_pid = bin.root().path() / "claude.pid";
    auto npm_pid = bin.root().path() / "npm.pid";
    // The shell starts a sleep, notes its pid and waits. Killing just the shell would leave the
    // sleep running, and the pid file is there to find that out.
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
    // npm never answers either, so the tools looked for through it must end up as not installed
    // and must not hold up the other rows.
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(rows[i].is_installed) << rows[i].id;
    // The bound is loose but well below the 600 seconds the children sleep, so waiting for one of
    // them would exceed it.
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
    // For a custom path existence is enough: a text file that cannot run is "installed", and only
    // a missing path gives nothing.
    EXPECT_EQ(providers::probe_custom_path((dir / "notes.txt").string()), "installed");
    EXPECT_EQ(providers::probe_custom_path(dir.string()), "installed");  // a folder exists too

    // probe_version drops the leading "v". It also answers differently from detection: a silent
    // success is "unknown", and a failing run gives no value where detection would say
    // "installed".
    EXPECT_EQ(providers::probe_version((dir / "node-v20").string()), "20.11.0");
    EXPECT_EQ(providers::probe_version((dir / "silent").string()), "unknown");
    EXPECT_EQ(providers::probe_version((dir / "broken").string()), std::nullopt);
}
