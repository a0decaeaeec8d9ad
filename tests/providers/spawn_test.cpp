/*
 * Checks how spawn options become a command line, environment and working directory for the
 * registered providers, and which providers a project folder points to. The fixture gives its
 * tests an empty temporary HOME, so a tool's own install is found only when a test puts one there.
 * Most cases go through get_spawn_config with the default registry, as a caller would; the Gemini
 * cutoff is also tested through a function that takes the date as an argument. The last two tests
 * need no fixture, since they cover plain serialization and marker files.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "providers/gemini/gemini_provider.h"
#include "providers/registry.h"
#include "providers/spawn_commands.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;
using std::nullopt;
using Opt = std::optional<std::string>;
using Args = std::vector<std::string>;

namespace {

// An absent optional and an empty string are different inputs, and the table relies on that, so
// both are passed through untouched. The TERM override is deliberately a poor value: it shows
// whether a provider replaces it or leaves it alone.
SpawnOptions opts(SpawnMode mode, Opt model, Opt resume, Opt prompt) {
    SpawnOptions o;
    o.project_path = "/work/app";
    o.mode = mode;
    o.model = std::move(model);
    o.resume_session_id = std::move(resume);
    o.initial_prompt = std::move(prompt);
    o.env_overrides = {{"TERM", "dumb"}, {"FOO", "bar"}};
    return o;
}

class SpawnTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialized in declaration order, and home_env reads
    // this path. Destruction runs in reverse, so the environment guards end before the directory
    // does.
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    // Neither this variable nor XDG_DATA_HOME is given a path, so the install locations expected
    // below are all under HOME.
    ScopedToolHome kimi_env{"KIMI_CODE_HOME", std::nullopt};
    ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
};

constexpr auto New = SpawnMode::New;
constexpr auto Resume = SpawnMode::Resume;
constexpr auto Prompt = SpawnMode::WithPrompt;

}  // namespace

// With nothing installed under the temporary HOME, the expected commands are bare names such as
// "grok" and "agy"; OwnInstallsBecomeTheCommand covers the other outcome.
TEST_F(SpawnTest, ArgumentsPerProviderAndMode) {
    struct Case {
        std::string provider;
        SpawnOptions options;
        std::string command;
        Args args;
    };
    // The rows record where providers disagree. An empty model is still passed by claude-code and
    // codebuddy as `--model ""`, but dropped by codex, grok, kimi-code, opencode and antigravity.
    // Claude-code ignores a session id and prompt in New mode, while kimi-code uses both there. Pi
    // takes an id as `--session-id` in New mode and `--session` in Resume mode, and falls back to
    // `--resume` without one. Argument order is part of the check, so codex must put `resume s1`
    // before `--model gpt`.
    const std::vector<Case> cases = {
        {"claude-code", opts(New, nullopt, nullopt, nullopt), "claude", {}},
        {"claude-code", opts(New, "opus", "ignored", "ignored"), "claude", {"--model", "opus"}},
        {"claude-code", opts(Resume, nullopt, nullopt, nullopt), "claude", {"--resume"}},
        {"claude-code", opts(Resume, "", "", nullopt), "claude", {"--resume", "", "--model", ""}},
        {"claude-code", opts(Resume, "m", "abc", nullopt), "claude", {"--resume", "abc", "--model", "m"}},
        {"claude-code", opts(Prompt, nullopt, nullopt, "fix it"), "claude", {"fix it"}},
        {"codex", opts(New, "gpt", nullopt, nullopt), "codex", {"--model", "gpt"}},
        {"codex", opts(Resume, "", "s1", "p"), "codex", {"resume", "s1"}},
        {"codex", opts(Resume, "gpt", "s1", nullopt), "codex", {"resume", "s1", "--model", "gpt"}},
        {"codex", opts(New, nullopt, "", nullopt), "codex", {}},
        {"grok", opts(Resume, "g", "r1", "p"), "grok", {"-m", "g", "-r", "r1"}},
        {"grok", opts(New, "", "", nullopt), "grok", {}},
        {"kimi-code", opts(New, "k", "s", "hello"), "kimi", {"-m", "k", "--session", "s", "-p", "hello"}},
        {"kimi-code", opts(Prompt, "", nullopt, ""), "kimi", {}},
        {"codebuddy", opts(Resume, nullopt, nullopt, nullopt), "codebuddy", {"--resume"}},
        {"codebuddy", opts(Resume, "", "id", nullopt), "codebuddy", {"--resume", "id", "--model", ""}},
        {"codebuddy", opts(Prompt, "hy3", nullopt, "go"), "codebuddy", {"go", "--model", "hy3"}},
        {"pi", opts(New, nullopt, "sid", nullopt), "pi", {"--session-id", "sid"}},
        {"pi", opts(Resume, nullopt, nullopt, nullopt), "pi", {"--resume"}},
        {"pi", opts(Resume, "m", "sid", nullopt), "pi", {"--session", "sid", "--model", "m"}},
        {"pi", opts(Prompt, nullopt, nullopt, "go"), "pi", {"go"}},
        {"opencode", opts(Resume, nullopt, nullopt, nullopt), "opencode", {"--continue"}},
        {"opencode", opts(Resume, "", "ses", nullopt), "opencode", {"--session", "ses"}},
        {"opencode", opts(Prompt, "a/b", nullopt, "go"), "opencode", {"--prompt", "go", "--model", "a/b"}},
        {"antigravity", opts(Resume, "", "conv", nullopt), "agy", {"--conversation", "conv"}},
        {"antigravity", opts(New, "gem", "conv", "p"), "agy", {"--model", "gem"}},
    };
    auto reg = registry::make_default_registry();
    for (const auto& c : cases) {
        auto cfg = get_spawn_config(reg, c.provider, c.options);
        // Has to be an ASSERT, because the lines below dereference cfg.
        ASSERT_TRUE(cfg) << c.provider << ": " << cfg.error().display();
        EXPECT_EQ(cfg->command, c.command) << c.provider;
        EXPECT_EQ(cfg->args, c.args) << c.provider;
        EXPECT_EQ(cfg->cwd, "/work/app");
        EXPECT_EQ(cfg->env.at("FOO"), "bar");
        // Full-screen tools get a capable TERM over any override; the others keep the override.
        const bool sets_term = c.provider != "claude-code" && c.provider != "codebuddy" && c.provider != "pi";
        EXPECT_EQ(cfg->env.at("TERM"), sets_term ? "xterm-256color" : "dumb") << c.provider;
        // Two overrides went in and two entries must come out: a provider that sets TERM replaces
        // the existing entry, and nothing else may be added.
        EXPECT_EQ(cfg->env.size(), 2u);
    }
}

TEST_F(SpawnTest, OwnInstallsBecomeTheCommand) {
    auto reg = registry::make_default_registry();
    // The files are written after the registry is built, so the lookup has to happen when the
    // config is requested, not when the provider is registered. Empty files are enough to be
    // picked up.
    write_file(home / ".grok/bin/grok", "");
    write_file(home / ".kimi-code/bin/kimi", "");
    write_file(home / ".local/share/agy/bin/agy", "");
    auto o = opts(New, nullopt, nullopt, nullopt);
    EXPECT_EQ(get_spawn_config(reg, "grok", o)->command, (home / ".grok/bin/grok").string());
    EXPECT_EQ(get_spawn_config(reg, "kimi-code", o)->command, (home / ".kimi-code/bin/kimi").string());
    EXPECT_EQ(get_spawn_config(reg, "antigravity", o)->command, (home / ".local/share/agy/bin/agy").string());
}

TEST_F(SpawnTest, GeminiRetiresOnItsDateAndUnknownIdsAreRefused) {
    using namespace std::chrono;
    auto o = opts(Resume, "gemini-2.5-pro", "abc", nullopt);
    // The 17th is the last day that still gives a config; the 18th, checked below, is already
    // refused.
    auto before = gemini::spawn_config_on(o, year{2026} / June / day{17});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->command, "gemini");
    EXPECT_EQ(before->args, (Args{"--model", "gemini-2.5-pro", "--resume", "abc"}));
    const std::string retired =
        "Gemini CLI 已于 2026-06-18 停止为消费者提供服务，请改用 Antigravity（agy）。历史 Gemini 会话仍可查看 / 搜索 / 导出。";
    EXPECT_EQ(gemini::spawn_config_on(o, year{2026} / June / day{18}).error().display(), retired);

    auto reg = registry::make_default_registry();
    // The command passes the provider's answer on: the refusal verbatim once the date has come.
    auto now = floor<days>(system_clock::now());
    // The expected answer is worked out for the day of the run, so the test holds on either side
    // of the cutoff: an equal config before it, the refusal text from then on.
    auto today = gemini::spawn_config_on(o, year_month_day{now});
    auto via_command = get_spawn_config(reg, "gemini", o);
    if (today) EXPECT_EQ(*via_command, *today);
    else EXPECT_EQ(via_command.error().display(), retired);
    // Ids are matched exactly, with no trimming or case folding. The message repeats the id as
    // given, so its leading space produces two spaces after the colon.
    EXPECT_EQ(get_spawn_config(reg, " Codex", o).error().display(), "未知的 Provider:  Codex");
}

TEST(SpawnConfigJson, KeysInOrder) {
    SpawnConfig cfg{"codex", {"resume", "s1"}, {{"TERM", "xterm-256color"}}, "/p"};
    // The ordered type is needed here; plain nlohmann::json would sort the keys and put "args"
    // first.
    nlohmann::ordered_json j = cfg;
    EXPECT_EQ(core::dump_json(j), R"({"command":"codex","args":["resume","s1"],"env":{"TERM":"xterm-256color"},"cwd":"/p"})");
}

TEST(ProjectProviders, MarkerNamesInTableOrder) {
    TempDir dir;
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> expected;
    };
    // Results follow a fixed order, not the order of the files: the last row writes the OpenCode
    // marker first and still expects it last. That row also shows that an arbitrary file inside
    // .claude is enough for claude-code, and the first that an empty project gives an empty list.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"CLAUDE.md", ".codex/config.toml"}, {"claude-code", "codex"}},
        {{".claude.json"}, {"claude-code"}},
        {{"AGENTS.md"}, {"codex"}},
        {{"OPENCODE.md", ".gemini/settings.json", ".claude/x"}, {"claude-code", "gemini", "opencode"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A separate folder per case keeps one row's markers from showing up in the next.
        auto project = dir / ("p" + std::to_string(n++));
        // Needed for the first row, which writes no files that could bring the folder into being.
        std::filesystem::create_directories(project);
        for (const auto& f : c.files) write_file(project / f, "");
        EXPECT_EQ(detect_project_providers(project.string()), c.expected);
    }
    write_file(dir / "file.txt", "");
    // A path that is a regular file, or doesn't exist, gives an empty list and not an error.
    EXPECT_TRUE(detect_project_providers((dir / "file.txt").string()).empty());
    EXPECT_TRUE(detect_project_providers((dir / "nope").string()).empty());
}
