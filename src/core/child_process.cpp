/*
 * Starts programs with posix_spawn and, for the hidden runs, feeds their input and gathers their
 * output until they end. spawn_child builds the environment, finds the executable and places the
 * descriptors. run_hidden wraps it with pipes and one poll loop that watches the streams, the
 * child's exit, the deadline and the cancel signal. Once the child runs, the loop's exits all reap
 * it, and only after the last signal has been sent, so its pid and group number cannot be reused
 * too early.
 */
#include "core/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/limits.h"
#include "core/path_env.h"
#include "core/say.h"

namespace tarnlex::core {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it once, since a move leaves -1 behind. run_hidden also reads -1
// as "this stream is finished".
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept { reset(); fd = std::exchange(o.fd, -1); return *this; }
    ~Fd() { reset(); }
    void reset() { if (fd >= 0) ::close(fd); fd = -1; }
};

// O_CLOEXEC keeps these ends out of children that other threads start meanwhile; a stray copy of a
// write end would hold back the end of file. On failure errno still tells why.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end = Fd(p[0]);
    write_end = Fd(p[1]);
    return true;
}


std::string timeout_message(std::uint64_t seconds) {
    return fmt::format("操作超时（超过 {} 秒仍未完成，可能是网络异常或镜像不可达）", seconds);
}

// Rounds up, so 1500 ms gives 2 and 1000 ms gives 1.
std::uint64_t ceil_seconds(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>((ms.count() + 999) / 1000);
}

// Whether the child has ended, without reaping it: until it is reaped its pid and process
// group stay reserved, so a late group kill can never reach a process that reused the number.
// ECHILD (SIGCHLD ignored, or reaped elsewhere) counts as ended: there is nothing to wait for.
bool child_ended(pid_t pid) {
    for (;;) {
        // Must start zeroed: with WNOHANG, waitid also returns 0 when the child is still running,
        // and then only si_pid staying 0 tells the two cases apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

// The exit status, or none when the child was reaped elsewhere.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

// The child must lead its own group and not be reaped yet. The negative pid reaches the whole
// group, the second kill the child alone should the group not exist. Descendants that moved to
// another group are not reached.
void kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid);
}

// SIGTERM to the group, then up to `grace` for the child to end, then the kill.
void stop_group_and_reap(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
    // With no grace, or when SIGTERM cannot be sent, the kill follows at once.
    if (grace.count() > 0 && ::kill(-pid, SIGTERM) == 0) {
        const auto until = Clock::now() + grace;
        while (!child_ended(pid)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{pidfd, POLLIN, 0};
            // Without a pidfd, look again soon.
            ::poll(&p, pidfd >= 0 ? 1 : 0, static_cast<int>(pidfd >= 0 ? left : std::min<long long>(left, 20)));
        }
    }
    // Also runs when the child ended in time, because other members of its group may have outlived
    // it.
    kill_group_and_reap(pid);
}

}  // namespace

// A name containing a slash is taken as a path and never searched for. Directories can carry the
// execute bit too, hence the regular file test in usable.
std::optional<std::filesystem::path> find_in_path(const std::string& program, const std::string& path_value) {
    if (program.empty()) return std::nullopt;
    auto usable = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) {
        if (usable(program)) return std::filesystem::path(program);
        return std::nullopt;
    }
    std::size_t start = 0;
    // The <= lets an empty last entry count: for "/a:" the second round starts at 3, the size, and
    // tries the current directory.
    while (start <= path_value.size()) {
        auto end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        std::string dir = path_value.substr(start, end - start);
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (usable(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

Fallible<pid_t> spawn_child(const Command& cmd, const SpawnStdio& stdio, bool new_session) {
    EnvMap env = child_environment();
    // Later layers win: the command's values replace the child environment's, and removals come
    // last, so a name in both is removed.
    for (const auto& [k, v] : cmd.env) env[k] = v;
    for (const auto& k : cmd.env_remove) env.erase(k);
    // The lookup uses the PATH the child will get. The fallback serves the lookup only and is not
    // added to the child's environment.
    std::string path_value = env.count("PATH") ? env["PATH"] : std::string("/usr/local/bin:/usr/bin:/bin");

    auto exe = find_in_path(cmd.program, path_value);
    if (!exe) return std::unexpected(fmt::format("{}: {}", cmd.program, std::strerror(ENOENT)));

    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // These pointers refer into env_strings, so that vector must be complete before they are taken
    // and must outlive the spawn. The same holds for argv below.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The child sees the name as the caller gave it in argv[0], while posix_spawn gets the
    // resolved path.
    std::vector<std::string> argv_strings{cmd.program};
    argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative value other than kStdioDevNull adds no action, so the child inherits that stream.
    const int wanted[3] = {stdio.in, stdio.out, stdio.err};
    for (int target = 0; target < 3; ++target) {
        if (wanted[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
        else if (wanted[target] == kStdioDevNull)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The extra descriptors are first copied above every target number, so that placing one on
    // fd 3 or 4 never overwrites another still to be placed (nor a standard stream's source).
    std::vector<int> lifted;
    for (int fd : stdio.extra) {
        // With two extras the copies start at 13 or above, land on 3 and 4, and everything from 5
        // up is closed in the child.
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(3 + stdio.extra.size() + 8));
        if (high < 0) {
            // Saved first, because the closes below may overwrite errno.
            const int err = errno;
            for (int h : lifted) ::close(h);
            posix_spawn_file_actions_destroy(&actions);
            return std::unexpected(std::string(std::strerror(err)));
        }
        lifted.push_back(high);
    }
    for (std::size_t i = 0; i < lifted.size(); ++i) posix_spawn_file_actions_adddup2(&actions, lifted[i], static_cast<int>(3 + i));
    // Descriptors other areas opened without O_CLOEXEC (locks, sockets, terminals) stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + lifted.size()));
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all_default;
    sigemptyset(&none);
    sigfillset(&all_default);
    // Blocked signals and ignored ones survive an exec. Without these resets the child would start
    // with this thread's mask and with the SIGPIPE that ignore_sigpipe_once ignores.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_default);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int h : lifted) ::close(h);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return pid;
}

// Writing input to a child that has stopped reading would otherwise kill this process; now the
// write fails with EPIPE. The setting holds for the whole process.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Command hidden_command(std::string program) {
    Command cmd;
    cmd.program = std::move(program);
    // Set in the command, so it overrides the child environment's PATH and also steers
    // spawn_child's lookup.
    cmd.env["PATH"] = fix_path_env();
    return cmd;
}

// A nonzero exit code or a fatal signal is still a result, not an error. Errors cover a failed
// start or wait, a cancel and the deadline, and they drop the output gathered so far.
std::expected<RunOutput, RunError> run_hidden(const Command& cmd, std::chrono::milliseconds timeout) {
    ignore_sigpipe_once();
    auto spawn_error = [](const std::string& why) {
        return std::unexpected(RunError{RunFailure::SpawnFailed, core::say("core.spawn_failed", "启动子进程失败: {reason}", {why}), why});
    };

    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return spawn_error(std::strerror(errno));
    if (cmd.stdin_data) {
        if (!make_pipe(in_r, in_w)) return spawn_error(std::strerror(errno));
    } else {
        in_r = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (in_r.fd < 0) return spawn_error(std::strerror(errno));
    }
    // Own session: no controlling terminal, and its own process group to kill at the deadline.
    auto spawned = spawn_child(cmd, SpawnStdio{in_r.fd, out_w.fd, err_w.fd}, true);
    if (!spawned) return spawn_error(spawned.error());
    const pid_t pid = *spawned;
    // Runs before the deadline is computed, so time spent here does not count against the timeout.
    if (cmd.on_spawn) cmd.on_spawn(pid);
    // The child has its own copies. Were a write end kept open here, its pipe would never report
    // end of file and the loop would not finish.
    in_r.reset();
    out_w.reset();
    err_w.reset();

    // Half the maximum or more means no deadline, which is how run_hidden_with_timeout passes on a
    // huge number of seconds.
    const bool has_deadline = timeout < std::chrono::milliseconds::max() / 2;
    const auto deadline = has_deadline ? Clock::now() + timeout : Clock::time_point::max();
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    RunOutput result;
    std::size_t stdin_off = 0;
    // A blocking write could stall on a child that is itself stuck on a full output pipe, which
    // only this loop empties.
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    bool exited = false;
    std::string buf(limits::kChildReadChunk, '\0');
    // Where each stream's next unreported line starts, for on_line.
    std::size_t line_at[2] = {0, 0};
    // The start position persists between reads: after "ab\ncd" it reports "ab" and stays at 3,
    // and a later "ef\n" completes "cdef". The view points into the growing buffer, so on_line
    // must copy what it wants to keep.
    auto report_lines = [&](int stream, const std::string& data, bool closed) {
        if (!cmd.on_line) return;
        std::size_t& at = line_at[stream];
        for (std::size_t nl; (nl = data.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string_view line(data.data() + at, nl - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            cmd.on_line(line);
        }
        if (closed && at < data.size()) {
            cmd.on_line(std::string_view(data).substr(at));
            at = data.size();
        }
    };

    while (true) {
        if (!exited) exited = child_ended(pid);
        // A descendant holding an output pipe open keeps the loop going after the child has ended,
        // until it closes the pipe or the deadline or a cancel steps in.
        if (exited && out_r.fd < 0 && err_r.fd < 0) break;

        if (cmd.cancel && cmd.cancel->cancelled()) {
            stop_group_and_reap(pid, pidfd.fd, cmd.stop_grace);
            return std::unexpected(RunError{RunFailure::Cancelled, core::say("core.run_cancelled", "子进程已取消：调用方不再等待"), "cancelled"});
        }
        // One slot each for output, error, input, pidfd and cancel, so a further source needs a
        // larger array.
        pollfd fds[5];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
        if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
        // Left out once the child has ended, since a pidfd then stays readable and the poll would
        // spin.
        if (!exited && pidfd.fd >= 0) fds[n++] = {pidfd.fd, POLLIN, 0};
        // The cancel's descriptor only wakes the poll; the flag is read at the top of the loop.
        if (cmd.cancel && cmd.cancel->fd() >= 0) fds[n++] = {cmd.cancel->fd(), POLLIN, 0};

        int wait_ms = -1;
        if (has_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                stop_group_and_reap(pid, pidfd.fd, cmd.stop_grace);
                return std::unexpected(RunError{RunFailure::TimedOut, timeout_message(ceil_seconds(timeout)), "timed out"});
            }
            // poll takes an int; a longer wait simply goes round the loop again.
            wait_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
        }
        // Without a pidfd (or a cancel descriptor), look again soon.
        const bool look_soon = (!exited && pidfd.fd < 0) || (cmd.cancel && cmd.cancel->fd() < 0);
        if (look_soon) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
        int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::string why = std::strerror(errno);
            kill_group_and_reap(pid);
            return std::unexpected(RunError{RunFailure::WaitFailed, core::say("core.run_failed", "执行子进程失败: {reason}", {why}), why});
        }
        auto drain = [&](int idx, Fd& fd, std::string& into, int stream) -> bool {
            // A closed pipe may report POLLHUP without POLLIN, and only the read that returns 0
            // then closes the stream.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return true;
            ssize_t got = ::read(fd.fd, buf.data(), buf.size());
            if (got > 0) {
                // With a limit of 10, 8 bytes held and 5 read, 2 are kept. Past the limit the pipe
                // is still emptied, so the child does not block.
                const auto room = cmd.max_output_bytes - std::min(cmd.max_output_bytes, into.size());
                into.append(buf.data(), std::min(room, static_cast<std::size_t>(got)));
            } else if (got == 0) {
                fd.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return false;
            }
            report_lines(stream, into, got == 0);
            return true;
        };
        // The || skips the second read when the first fails, so errno still belongs to the
        // failure.
        if (!drain(idx_out, out_r, result.stdout_data, 0) || !drain(idx_err, err_r, result.stderr_data, 1)) {
            std::string why = std::strerror(errno);
            kill_group_and_reap(pid);
            return std::unexpected(RunError{RunFailure::WaitFailed, core::say("core.run_failed", "执行子进程失败: {reason}", {why}), why});
        }
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const std::string& data = *cmd.stdin_data;
            ssize_t put = ::write(in_w.fd, data.data() + stdin_off, data.size() - stdin_off);
            if (put > 0) stdin_off += static_cast<std::size_t>(put);
            const bool failed = put < 0 && errno != EAGAIN && errno != EINTR;
            // Not fatal: a child may stop reading early and still succeed, so the reason is only
            // noted.
            if (failed) result.stdin_error = std::strerror(errno);
            // Closing tells the child its input is over. Empty input gets here on the first write.
            if (failed || stdin_off >= data.size()) in_w.reset();
        }
    }
    if (auto status = reap(pid)) {
        if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
        else if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
    }
    return result;
}

Fallible<RunOutput> run_hidden_with_timeout(const Command& cmd, std::uint64_t seconds) {
    // Below this bound, seconds * 1000 stays within a quarter of the range and cannot overflow.
    constexpr std::uint64_t max_seconds =
        static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 4000);
    auto timeout = seconds >= max_seconds ? std::chrono::milliseconds::max()
                                          : std::chrono::milliseconds(seconds * 1000);
    auto out = run_hidden(cmd, timeout);
    if (!out) {
        if (out.error().kind == RunFailure::TimedOut) return std::unexpected(timeout_message(seconds));
        return std::unexpected(out.error().message);
    }
    return std::move(*out);
}

}  // namespace tarnlex::core
