// Detection against the real Claude Code, Codex and Gemini CLIs from npm. They are installed
// once into the build folder and reused by later runs.
#include <iostream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "providers/codex/app_server_probe.h"
#include "providers/detection.h"
#include "providers/registry.h"
#include "support/npm_tools.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

using namespace tarnlex;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::TempDir;
using tarnlex::testing::ensure_npm_tools;
using tarnlex::testing::npm_tools_dir;
using tarnlex::testing::read_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kToolsDir = npm_tools_dir();
const std::vector<std::pair<std::string, std::string>> kPackages = {
    {"claude-code", "@anthropic-ai/claude-code"}, {"codex", "@openai/codex"}, {"gemini", "@google/gemini-cli"}};

std::string package_version(const std::string& package) {
    auto text = read_file(kToolsDir / "lib/node_modules" / package / "package.json");
    return tarnlex::core::parse_json_or_throw(text).at("version").get<std::string>();
}

}  // namespace

TEST(RealTools, DetectionFindsTheNpmInstalledCliWithVersionAndPath) {
    auto installed = ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;

    // The tools are not on PATH: detection must find them through npm's global prefix.
    TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    ScopedEnv prefix_env("NPM_CONFIG_PREFIX", kToolsDir.c_str());
    ScopedEnv updates("NO_UPDATE_NOTIFIER", "1");

    auto reg = providers::registry::make_default_registry();
    auto rows = providers::registry::detect_all_parallel(reg);
    for (const auto& [id, package] : kPackages) {
        SCOPED_TRACE(id);
        auto provider = reg.get_provider(id);
        auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
        ASSERT_NE(row, rows.end());
        const auto path = kToolsDir / "bin" / provider->executable();
        EXPECT_TRUE(row->is_installed);
        EXPECT_EQ(providers::locate_executable(provider->executable()), path);
        std::optional<std::string> version = row->version;
        // A Node.js CLI can miss the 5-second limit on a loaded machine (Gemini CLI needs several
        // seconds to start); ask again before judging.
        for (int retry = 0; retry < 2 && version == "installed"; ++retry) version = *provider->detect();
        if (version == "installed") {
            // "installed" is the right answer only when the tool really is slower than the limit.
            core::Command direct;
            direct.program = path.string();
            direct.args = {"--version"};
            auto start = std::chrono::steady_clock::now();
            auto out = core::run_hidden(direct, 120s);
            auto took = std::chrono::steady_clock::now() - start;
            ASSERT_TRUE(out && out->success());
            EXPECT_NE(out->stdout_data.find(package_version(package)), std::string::npos) << out->stdout_data;
            EXPECT_GT(took, 4s) << "detection gave no version although the tool answered in time";
            std::cout << id << " answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms, past the detection limit: detection reports it as installed\n";
            continue;
        }
        EXPECT_EQ(version, package_version(package));
    }
}

namespace {

// One run of an npm-installed tool with the arguments a provider built, never reaching a model:
// standard input is empty and any API address points at a closed loopback port.
core::RunOutput run_tool(const providers::SpawnConfig& cfg, std::vector<std::string> extra, const fs::path& home) {
    core::Command cmd;
    cmd.program = (kToolsDir / "bin" / cfg.command).string();
    cmd.args = cfg.args;
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    cmd.cwd = home;
    cmd.stdin_data = "";
    for (const auto& [k, v] : cfg.env) cmd.env[k] = v;
    cmd.env["HOME"] = home.string();
    cmd.env["CODEX_HOME"] = (home / ".codex").string();
    cmd.env["CLAUDE_CONFIG_DIR"] = (home / ".claude").string();
    cmd.env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9";
    cmd.env["OPENAI_BASE_URL"] = "http://127.0.0.1:9";
    cmd.env["DISABLE_AUTOUPDATER"] = "1";
    cmd.env["NO_UPDATE_NOTIFIER"] = "1";
    auto out = core::run_hidden(cmd, 120s);
    EXPECT_TRUE(out) << cfg.command;
    return out ? *out : core::RunOutput{};
}

}  // namespace

TEST(RealTools, SpawnArgumentsAreAcceptedByEachToolsParser) {
    auto installed = ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    TempDir home;
    auto reg = providers::registry::make_default_registry();

    providers::SpawnOptions fresh;
    fresh.project_path = home.path().string();
    fresh.model = "gpt-5.5";
    providers::SpawnOptions resume = fresh;
    resume.mode = providers::SpawnMode::Resume;
    resume.resume_session_id = "5f0c2e1a-77b4-4d2e-9a10-3c3d2f1e0b9a";

    // Codex's parser refuses unknown arguments even with --help (exit 2), so an exit 0 with its
    // help means the arguments parsed.
    auto codex = reg.get_provider("codex");
    EXPECT_EQ(run_tool(*codex->build_spawn_config(fresh), {"--bogus-flag", "--help"}, home.path()).exit_code, 2);
    for (const auto& opts : {fresh, resume}) {
        auto out = run_tool(*codex->build_spawn_config(opts), {"--help"}, home.path());
        EXPECT_EQ(out.exit_code, 0) << out.stderr_data;
        EXPECT_NE(out.stdout_data.find("Usage: codex"), std::string::npos);
    }

    // Claude Code answers --help whatever else is given; without a terminal and with empty
    // input it parses its options and stops before any model call, naming a parse error first.
    auto claude = reg.get_provider("claude-code");
    fresh.model = "claude-sonnet-5";
    resume.model = "claude-sonnet-5";
    auto text = [](const core::RunOutput& out) { return out.stdout_data + out.stderr_data; };
    auto bogus = run_tool(*claude->build_spawn_config(fresh), {"--bogus-flag"}, home.path());
    ASSERT_NE(text(bogus).find("unknown option"), std::string::npos) << text(bogus);
    for (const auto& opts : {fresh, resume}) {
        auto out = run_tool(*claude->build_spawn_config(opts), {}, home.path());
        EXPECT_FALSE(text(out).starts_with("error:")) << text(out);
        EXPECT_EQ(text(out).find("unknown option"), std::string::npos) << text(out);
    }
}

// The app-server probe against the real `codex app-server`: with no login the handshake completes
// and the rate-limit read comes back as Codex's own error answer; the read then falls back to the
// rollout files. Every network path points at a closed loopback port.
TEST(RealTools, CodexAppServerAnswersAndTheReadFallsBackToRollouts) {
    auto installed = ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;

    TempDir home;
    const fs::path codex_home = home.path() / ".codex";
    fs::create_directories(codex_home);
    ScopedToolHome codex_home_env("CODEX_HOME", codex_home.c_str());
    const providers::codex::EnvVars env = {{"HOME", home.path().string()},
                                           {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                           {"HTTP_PROXY", "http://127.0.0.1:9"},
                                           {"OPENAI_BASE_URL", "http://127.0.0.1:9"},
                                           {"NO_UPDATE_NOTIFIER", "1"}};
    providers::codex::AppServerOptions options;
    options.program = (kToolsDir / "bin/codex").string();

    auto read = providers::codex::start_app_server("account/rateLimits/read", nullptr, env, options);
    ASSERT_FALSE(read) << core::dump_json(*read);
    EXPECT_TRUE(read.error().display().starts_with("app-server 拒绝 account/rateLimits/read 请求: ")) << read.error().display();

    tarnlex::testing::write_file(
        codex_home / "sessions/2026/01/02/rollout-2026-01-02T10-00-00-x.jsonl",
        R"({"type":"event_msg","timestamp":"2026-01-02T10:00:00Z","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":55}}}})"
        "\n");
    providers::codex::rate_limit_cache().clear();
    auto limits = providers::codex::read_rate_limits_app_server(env, options);
    providers::codex::rate_limit_cache().clear();
    ASSERT_TRUE(limits && *limits) << (limits ? "no record" : limits.error().display());
    EXPECT_EQ((*limits)->source, "rollout");
    EXPECT_EQ((*limits)->five_hour->used_percent, 55);
}
