// The X server the window tests of one ctest run share (the set-up and clean-up of a ctest
// fixture): a server start costs about half a CPU-second, once per run instead of once per test.
// Each test still starts its own application with its own profile on it.
//   shared_xvfb start FILE   starts Xvfb and writes "<display number> <pid>" to FILE, unless
//                            FILE names one that runs
//   shared_xvfb stop FILE    ends that server and removes FILE
// A failed start is not a failure: the tests then start servers of their own.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "shell/xvfb.h"

namespace {

int start(const std::filesystem::path& file) {
    // A repeated set-up (ctest --repeat) keeps the server that runs.
    tarnlex::testing::Xvfb x(file);
    if (x.display().empty()) {
        std::fprintf(stderr, "no shared X server (%s); the window tests start their own\n", x.error().c_str());
        return 0;
    }
    const pid_t pid = x.release();
    if (pid <= 0) {
        std::printf("shared X server %s already runs\n", x.display().c_str());
        return 0;
    }
    const auto partial = file.string() + ".partial";
    std::ofstream(partial) << x.display().substr(1) << ' ' << pid << '\n';
    std::filesystem::rename(partial, file);
    std::printf("shared X server %s (pid %d)\n", x.display().c_str(), static_cast<int>(pid));
    return 0;
}

int stop(const std::filesystem::path& file) {
    const auto shared = tarnlex::testing::read_shared_display(file);
    if (!shared) return 0;
    const pid_t pid = shared->pid;
    std::error_code ec;
    std::filesystem::remove(file, ec);
    // Not our child (its starter has ended): its pidfd reports the end.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 || ::kill(pid, SIGTERM) != 0) {
        if (pidfd >= 0) ::close(pidfd);
        return 0;
    }
    pollfd ended{pidfd, POLLIN, 0};
    if (::poll(&ended, 1, 10'000) <= 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc == 3 ? argv[1] : "";
    if (verb == "start") return start(argv[2]);
    if (verb == "stop") return stop(argv[2]);
    std::fprintf(stderr, "usage: shared_xvfb start|stop FILE\n");
    return 2;
}
