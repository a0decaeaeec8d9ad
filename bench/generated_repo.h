// A git repository for the benchmarks, made once with git fast-import and reused by later runs
// (parallel ones wait on its lock): checked out, with files edited and as many new ones
// untracked, so that status has something to list.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "core/child_process.h"

namespace tarnlex::bench {

inline bool git_ok(const std::filesystem::path& dir, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    auto cmd = core::hidden_command("git");
    cmd.cwd = dir;
    cmd.args = std::move(args);
    cmd.stdin_data = std::move(input);
    auto out = core::run_hidden(cmd, std::chrono::minutes(15));
    return out && out->success();
}

// `stream` is the fast-import input of branch main; `edited(i)` names the i-th of `changes` files
// given a local edit.
inline std::optional<std::string> ensure_generated_repo(const std::filesystem::path& dir, const std::function<std::string()>& stream,
                                                        int changes, const std::function<std::string(int)>& edited) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.parent_path());
    int fd = ::open((dir.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    std::optional<std::string> error;
    if (!fs::exists(dir / ".generated")) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        bool ok = git_ok(dir, {"init", "-q", "-b", "main"}) && git_ok(dir, {"fast-import", "--quiet"}, stream()) &&
                  git_ok(dir, {"reset", "-q", "--hard", "main"});
        if (ok) fs::create_directories(dir / "untracked");
        for (int i = 0; ok && i < changes; ++i) {
            std::ofstream(dir / edited(i), std::ios::app) << "local edit\n";
            std::ofstream(dir / fmt::format("untracked/new{:03}.txt", i)) << "";
        }
        if (ok) std::ofstream(dir / ".git" / "info" / "exclude", std::ios::app) << ".generated\n";
        if (ok) std::ofstream(dir / ".generated") << "ok\n";
        else error = "generating the repository with git fast-import failed";
    }
    if (fd >= 0) ::close(fd);
    return error;
}

}  // namespace tarnlex::bench
