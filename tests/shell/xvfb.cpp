#include "shell/xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarnlex::testing {

namespace {
// -noreset: a server that resets when its last client leaves refuses the next one for a moment.
// -r: no key auto-repeat, which a loaded machine would otherwise trigger between a synthesised
// press and its release.
std::vector<std::string> xvfb_args() {
    return {"Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset", "-r"};
}
}  // namespace

Xvfb::Xvfb() { start(xvfb_args()); }

Xvfb::Xvfb(const std::filesystem::path& shared_file) {
    if (!adopt(shared_file)) start(xvfb_args());
}

Xvfb::Xvfb(std::vector<std::string> server) { start(std::move(server)); }

std::optional<SharedDisplay> read_shared_display(const std::filesystem::path& file) {
    std::ifstream in(file);
    SharedDisplay shared;
    if (!(in >> shared.number >> shared.pid) || shared.number < 0 || shared.pid <= 0) return std::nullopt;
    return shared;
}

bool Xvfb::adopt(const std::filesystem::path& shared_file) {
    const auto shared = read_shared_display(shared_file);
    if (!shared) return false;
    // Gone, or the file outlived its run: a pid alone may be reused, the socket goes with the server.
    const std::string number = std::to_string(shared->number);
    if (::kill(shared->pid, 0) != 0 || !std::filesystem::exists("/tmp/.X11-unix/X" + number)) return false;
    display_ = ":" + number;
    return true;
}

pid_t Xvfb::release() {
    pid_t pid = pid_;
    pid_ = -1;
    return pid;
}

void Xvfb::start(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) {
        error_ = "pipe failed";
        return;
    }
    args.insert(args.begin() + 1, {"-displayfd", std::to_string(fds[1])});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Its own session: a shared server outlives the program that started it, and a runner
    // ending that program's process group must not end the server with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        error_ = args[0] + " is not installed";
        return;
    }
    pid_ = pid;
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) error_ = args[0] + " did not report a display";
    else display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
}

}  // namespace tarnlex::testing
