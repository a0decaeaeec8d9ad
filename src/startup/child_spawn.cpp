/*
 * Starts long-lived child processes and polls, awaits or stops them by pid. The caller keeps the
 * pid and must have the exit collected through one of the waiting functions, or the ended child
 * stays a zombie. Once an exit has been collected the system may reuse the number, so the pid must
 * not be used again.
 */
#include "startup/child_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/child_env.h"

namespace tarnlex::startup {
namespace {

ExitStatus from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

}  // namespace

std::string ExitStatus::display() const {
    // Signal 0 means the child was not killed by one: exit(3) shows "exit code: 3", SIGKILL shows
    // "signal: 9".
    if (signal != 0) return fmt::format("signal: {}", signal);
    return fmt::format("exit code: {}", code);
}

Result<pid_t> spawn_long_lived(const utils::Command& cmd, const SpawnOptions& options) {
    utils::EnvMap env = utils::child_environment();
    for (const auto& [k, v] : cmd.env) env[k] = v;
    // Removal comes last, so a name in both lists ends up unset. The program is then looked up in
    // the PATH the child will get.
    for (const auto& k : cmd.env_remove) env.erase(k);
    std::string path_value = env.count("PATH") ? env["PATH"] : std::string("/usr/local/bin:/usr/bin:/bin");
    auto exe = utils::find_in_path(cmd.program, path_value);
    if (!exe) return std::unexpected(AppError::io(fmt::format("{}: {}", cmd.program, std::strerror(ENOENT))));

    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Pointers are taken only once all strings are in place, since a growing vector moves them.
    // The string vectors must live until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{cmd.program};
    argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.inherit_stdio) {
        for (int fd = 0; fd < 3; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Same rule as core's runner: a long-lived child gets nothing beyond its standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals would survive exec; clearing both lets the child react to the
    // SIGTERM of stop_child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return std::unexpected(AppError::io_errno(rc));
    return pid;
}

// Does not block. An empty optional means still running; a status is delivered once, as this call
// also reaps the child.
Result<std::optional<ExitStatus>> try_wait(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(AppError::io_errno(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    return std::optional<ExitStatus>{from_wait_status(status)};
}

std::optional<ExitStatus> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto r = try_wait(pid);
        if (!r) return ExitStatus{};  // not our child any more: nothing left to wait for
        if (*r) return **r;
        // Tested after the poll, so a zero timeout still checks once. With 50 ms, polls fall near
        // 0, 20, 40 and 60 ms.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ExitStatus stop_child(pid_t pid, std::chrono::milliseconds grace) {
    // Asked before the signal, because a reaped pid no longer has a group. Only a group leader's
    // group is killed; otherwise the child may share its group with others.
    bool leads_group = ::getpgid(pid) == pid;
    ::kill(pid, SIGTERM);
    if (auto s = wait_for_exit(pid, grace)) {
        // The leader is gone, but processes it started may remain in the group; they get no grace
        // of their own.
        if (leads_group) ::kill(-pid, SIGKILL);
        return *s;
    }
    if (leads_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    return wait_for_exit(pid, std::chrono::milliseconds(5000)).value_or(ExitStatus{});
}

}  // namespace tarnlex::startup
