/*
 * Installs npm packages under the binary directory and reuses them in later runs. The two general
 * ensure functions take the folder's lock, return at once if the marker of a finished install
 * fits, and otherwise run npm and write the marker last, so an interrupted install is tried again.
 * After a failure an npm ping decides which text of the result is filled: the second member if the
 * registry cannot be reached, the third if the install itself failed.
 */
#include "support/npm_tools.h"
#include "support/paths.h"

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tarnlex::testing {
namespace {

const std::vector<std::string> kPackages = {"@anthropic-ai/claude-code", "@openai/codex", "@google/gemini-cli"};

std::string tail(const std::string& text, std::size_t n = 2000) {
    // Keeps the end of long output: 2500 bytes with n at 2000 are cut from offset 500.
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// Holds an exclusive lock on an install folder, so parallel test runs install once.
class InstallLock {
public:
    explicit InstallLock(const fs::path& prefix) {
        fs::create_directories(prefix.parent_path());
        // The lock file stands beside the install folder, so it can be taken before that folder
        // exists.
        fd_ = ::open((prefix.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~InstallLock() {
        // Closing the descriptor releases the lock. The file stays, since removing it could let
        // two runs lock different files of the same name.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

}  // namespace

fs::path npm_prefix_dir(const std::string& folder) { return ::tarnlex::testing::binary_dir() / folder; }

fs::path npm_tools_dir() { return npm_prefix_dir("npm-tools"); }

core::Command npm_command(std::vector<std::string> args) {
    core::Command cmd = core::hidden_command("npm");
    cmd.args = std::move(args);
    // A cache of its own keeps the tests out of the user's npm cache.
    cmd.set_env("npm_config_cache", (::tarnlex::testing::binary_dir() / "npm-cache").string());
    cmd.set_env("npm_config_update_notifier", "false");
    return cmd;
}

NpmTools ensure_npm_tools() { return ensure_npm_packages("npm-tools", kPackages); }

fs::path npm_locked_dir(const std::string& folder) { return npm_prefix_dir(folder); }

NpmTools ensure_proxy_sdks() { return ensure_npm_locked("npm-proxy-sdks", ::tarnlex::testing::fixtures_dir() / "proxies" / "sdks"); }

NpmTools ensure_npm_locked(const std::string& folder, const fs::path& lock_folder) {
    const auto prefix = npm_prefix_dir(folder);
    // Taken before the marker is read, so a run that waited here finds the marker of the run
    // before it and skips the install.
    InstallLock lock(prefix);
    // A file that cannot be opened reads as an empty string.
    const auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string manifest = read(lock_folder / "package.json"), pinned = read(lock_folder / "package-lock.json");
    // The marker holds the lock it was installed from: a changed lock installs again.
    const auto marker = prefix / ".installed-lock";
    if (fs::exists(marker) && read(marker) == pinned) return {true, "", ""};
    fs::create_directories(prefix);
    std::ofstream(prefix / "package.json", std::ios::binary | std::ios::trunc) << manifest;
    std::ofstream(prefix / "package-lock.json", std::ios::binary | std::ios::trunc) << pinned;
    // npm ci installs exactly the locked versions and fails if package.json disagrees with the
    // lock, which is why both files are copied.
    auto cmd = npm_command({"ci", "--no-audit", "--no-fund", "--loglevel=error"});
    cmd.cwd = prefix;
    auto out = core::run_hidden(cmd, 240s);
    if (out && out->success()) {
        // Written only after success; after a failed update the old text remains, differs from the
        // new lock and leads to another try.
        std::ofstream(marker, std::ios::binary | std::ios::trunc) << pinned;
        return {true, "", ""};
    }
    auto ping = core::run_hidden(npm_command({"ping"}), 60s);
    if (!ping || !ping->success())
        return {false, "npm cannot reach its registry: " + (ping ? tail(ping->stderr_data, 400) : ping.error().message), ""};
    return {false, "", "npm ci failed: " + (out ? tail(out->stderr_data) : out.error().message)};
}

NpmTools ensure_npm_packages(const std::string& folder, const std::vector<std::string>& packages) {
    const auto prefix = npm_prefix_dir(folder);
    InstallLock lock(prefix);
    const auto marker = prefix / ".installed";
    // Only the marker's existence counts here, not the package list, so a different list needs a
    // different folder.
    if (fs::exists(marker)) return {true, "", ""};
    // With --prefix, -g puts the packages and their commands under this folder instead of the
    // system's global one.
    std::vector<std::string> args = {"install", "-g", "--prefix", prefix.string(), "--no-audit", "--no-fund"};
    for (const auto& package : packages) args.push_back(package);
    auto out = core::run_hidden(npm_command(args), 240s);
    if (out && out->success()) {
        std::ofstream(marker) << "ok\n";
        return {true, "", ""};
    }
    auto ping = core::run_hidden(npm_command({"ping"}), 60s);
    if (!ping || !ping->success())
        return {false, "npm cannot reach its registry: " + (ping ? tail(ping->stderr_data, 400) : ping.error().message), ""};
    return {false, "", "npm install failed: " + (out ? tail(out->stderr_data) : out.error().message)};
}

}  // namespace tarnlex::testing
