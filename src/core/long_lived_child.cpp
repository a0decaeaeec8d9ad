/*
 * Starts children that outlive the call and collects their exit. A pid from spawn_long_lived is
 * the caller's to reap, through try_wait, wait_for_exit or stop_child; one from spawn_detached is
 * reaped by its own thread. An exit status can be collected only once, so the two ways must not be
 * mixed for one pid.
 */
#include "core/long_lived_child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnlex::core {
namespace {

ExitStatus from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

}  // namespace

std::string ExitStatus::display() const {
    if (signal != 0) return fmt::format("signal: {}", signal);
    return fmt::format("exit code: {}", code);
}

Fallible<pid_t> spawn_long_lived(const Command& cmd, const LongLivedOptions& options) {
    const int stdio = options.inherit_stdio ? kStdioInherit : kStdioDevNull;
    auto pid = spawn_child(cmd, SpawnStdio{stdio, stdio, stdio}, options.new_session);
    if (!pid) return std::unexpected(AppError::io(pid.error()).display());
    return *pid;
}

Fallible<pid_t> spawn_detached(const Command& cmd) {
    auto pid = spawn_long_lived(cmd, LongLivedOptions{.new_session = true, .inherit_stdio = false});
    if (!pid) return pid;
    // Blocks until the child ends, so that it does not stay a zombie; the pid is captured by value
    // because the thread outlives this call.
    std::thread([child = *pid] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

// An error means waitpid failed, an empty optional that the child still runs.
Fallible<std::optional<ExitStatus>> try_wait(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (r == 0) return std::optional<ExitStatus>{};
    return std::optional<ExitStatus>{from_wait_status(status)};
}

std::optional<ExitStatus> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto r = try_wait(pid);
        if (!r) return ExitStatus{};  // not our child any more: nothing left to wait for
        if (*r) return **r;
        // Checked after the poll, so a zero timeout still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ExitStatus stop_child(pid_t pid, std::chrono::milliseconds grace) {
    // Asked before any wait: once the child is reaped, its pid no longer answers. Only a group
    // leader's pid may be negated to signal its group.
    bool leads_group = ::getpgid(pid) == pid;
    ::kill(pid, SIGTERM);
    if (auto s = wait_for_exit(pid, grace)) {
        // SIGTERM went to the leader alone; group members that outlast it are killed without
        // grace.
        if (leads_group) ::kill(-pid, SIGKILL);
        return *s;
    }
    if (leads_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reaps the killed child; if that takes over five seconds, a default status is returned.
    return wait_for_exit(pid, std::chrono::milliseconds(5000)).value_or(ExitStatus{});
}

}  // namespace tarnlex::core
