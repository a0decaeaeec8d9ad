#pragma once
// A tarnlex-pty-host of the benchmark's own on a socket in /tmp, stopped at the end. Needs
// TARNLEX_BENCH_BIN_DIR (the folder of the built executables).
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "proc_status.h"

extern char** environ;

namespace tarnlex::bench {

class HostProcess {
public:
    HostProcess() : sock_("/tmp/tarnlex-bench-host-" + std::to_string(::getpid()) + ".sock") {
        std::string exe = TARNLEX_BENCH_BIN_DIR "/tarnlex-pty-host";
        std::vector<std::string> args = {exe, "--endpoint", sock_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~HostProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return sock_; }
    // The host's peak resident memory so far.
    double peak_rss_mb() const {
        return static_cast<double>(status_kib(pid_, "VmHWM:")) / 1024.0;
    }

private:
    std::string sock_;
    pid_t pid_ = -1;
};

}  // namespace tarnlex::bench
