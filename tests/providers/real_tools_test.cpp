// Detection against the real Claude Code, Codex and Gemini CLIs from npm. They are installed
// once into the build folder and reused by later runs.
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include "core/child_process.h"
#include "providers/detection.h"
#include "providers/registry.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using namespace tarnlex::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kToolsDir = fs::path(TARNLEX_BINARY_DIR) / "npm-tools";
const std::vector<std::pair<std::string, std::string>> kPackages = {
    {"claude-code", "@anthropic-ai/claude-code"}, {"codex", "@openai/codex"}, {"gemini", "@google/gemini-cli"}};

struct Installed {
    bool ok = false;
    std::string skip_reason;  // npm cannot reach its registry
    std::string failure;
};

std::string tail(const std::string& text, std::size_t n = 2000) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// Holds an exclusive lock on the install folder, so parallel test runs install once.
class InstallLock {
public:
    InstallLock() {
        fs::create_directories(kToolsDir.parent_path());
        fd_ = ::open((kToolsDir.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~InstallLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

core::Command npm(std::vector<std::string> args) {
    core::Command cmd = core::hidden_command("npm");
    cmd.args = std::move(args);
    cmd.set_env("npm_config_cache", (fs::path(TARNLEX_BINARY_DIR) / "npm-cache").string());
    cmd.set_env("npm_config_update_notifier", "false");
    return cmd;
}

Installed ensure_installed() {
    InstallLock lock;
    const auto marker = kToolsDir / ".installed";
    if (fs::exists(marker)) return {true, "", ""};
    std::vector<std::string> args = {"install", "-g", "--prefix", kToolsDir.string(), "--no-audit", "--no-fund"};
    for (const auto& [id, package] : kPackages) args.push_back(package);
    auto out = core::run_hidden(npm(args), 240s);
    if (out && out->success()) {
        std::ofstream(marker) << "ok\n";
        return {true, "", ""};
    }
    auto ping = core::run_hidden(npm({"ping"}), 60s);
    if (!ping || !ping->success())
        return {false, "npm cannot reach its registry: " + (ping ? tail(ping->stderr_data, 400) : ping.error().message), ""};
    return {false, "", "npm install failed: " + (out ? tail(out->stderr_data) : out.error().message)};
}

std::string package_version(const std::string& package) {
    auto text = read_file(kToolsDir / "lib/node_modules" / package / "package.json");
    return nlohmann::json::parse(text).at("version").get<std::string>();
}

}  // namespace

TEST(RealTools, DetectionFindsTheNpmInstalledCliWithVersionAndPath) {
    auto installed = ensure_installed();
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
