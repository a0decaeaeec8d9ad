/*
 * Keeps an application and a separate terminal host process running from a small loop outside
 * both. The command line becomes an Options value, signal handlers are installed, and a Watch then
 * repeats one cycle: see to the host, start the application, wait for its exit, and either finish
 * or back off and start again. The host and the application are tied together by an id made from
 * this process's pid, handed over in the environment. A flag file tells a wanted exit from a
 * crash, and a health file shows whether the main thread is stuck. The stop signal and its wake
 * pipe are globals because a signal handler has no other way to reach them.
 */
#include "startup/watchdog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/file_logs.h"
#include "core/files.h"
#include "core/long_lived_child.h"
#include "core/text.h"
#include "secrets/private_files.h"
#include "startup/env.h"
#include "startup/limits.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace tarnlex::startup {
namespace {

// Zero while no stop was asked for, else the number of the latest stop signal. It is not reset, so
// one signal ends the current wait and the loop around it.
std::atomic<int> g_stop_signal{0};
// A stop signal also writes a byte here, so a wait on the application (or a back-off) ends at
// once without the watchdog waking on a timer to look at the flag.
int g_stop_wake[2] = {-1, -1};

void on_stop_signal(int sig) {
    // Stored before the byte is written, so whoever the byte wakes already finds the signal here.
    g_stop_signal.store(sig);
    // The handler can run between a failed call and the check of its errno; without the restore,
    // write could replace the value that code is about to read.
    const int saved = errno;
    const char byte = 1;
    // The result does not matter: a full pipe is already readable, and with no pipe the descriptor
    // is -1 and the call just fails. The byte is not read back, so after the first signal later
    // polls return at once too.
    [[maybe_unused]] auto n = ::write(g_stop_wake[1], &byte, 1);
    errno = saved;
}

// The pipe is made before the handlers are set, so the handler finds either a usable descriptor or
// -1.
void install_signal_handlers() {
    // Non-blocking: a burst of signals never blocks the handler on a full pipe.
    if (::pipe2(g_stop_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_wake[0] = g_stop_wake[1] = -1;
    struct sigaction sa {};
    // The flags stay zero: without SA_RESTART a blocked call comes back with EINTR.
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// One supervision run. Its file names contain the watchdog's pid, so two watchdogs sharing a dump
// folder do not remove or read each other's flag and health files.
class Watch {
public:
    explicit Watch(const Options& o)
        : opts_(o),
          id_(fmt::format("wd{}", ::getpid())),
          flag_(o.dump_dir / fmt::format("tarnlex-main-shutdown-{}.flag", id_)),
          health_(o.dump_dir / fmt::format("tarnlex-mainthread-health-{}.txt", id_)) {}

    // Supervises, then removes this run's flag and health files, whatever ended the watch.
    int run();

private:
    // Gives 0 after a graceful exit or a stop signal, 1 when it gives up restarting.
    int supervise_until_done();
    void log(std::string_view msg) const { core::append_log_line(log_path(opts_.dump_dir), msg); }
    void ensure_pty_host();
    void stop_pty_host();
    std::optional<pid_t> start_app();
    // Watches the application until it exits; none when a stop signal ended the watch.
    std::optional<core::ExitStatus> watch_app(pid_t pid);
    void check_health(pid_t pid);
    bool graceful_flag_present() const;
    bool sleep_interruptible(std::chrono::milliseconds d) const;
    // Waits until `fd` is readable (none: -1), a stop signal, or `until`.
    static void wait_readable(int fd, Clock::time_point until);

    Options opts_;
    // Must stay declared before flag_ and health_: members are initialised in declaration order,
    // and both paths are built from it.
    std::string id_;
    fs::path flag_;
    fs::path health_;
    // Set only while a host is believed to be running; start_app decides by it which terminal
    // variables the application gets.
    std::optional<pid_t> pty_host_;
    std::string held_command_;  // the command last logged as holding the main thread
    std::uint64_t held_ms_ = 0;
};

// Runs before each application start, so a host that dies meanwhile is replaced at the next
// restart, not at once. On failure pty_host_ stays empty and the application is started without a
// host.
void Watch::ensure_pty_host() {
    if (pty_host_) {
        auto st = core::try_wait(*pty_host_);
        // Three answers are possible: the query failed, the child still runs (an empty inner
        // value), or it has exited. Only the second keeps the host; the other two lead to a new
        // one.
        if (st && !*st) return;
        log(fmt::format("[watchdog] PTY host 已退出（{}），重新启动", st && *st ? (*st)->display() : "状态未知"));
        pty_host_.reset();
    }
    core::Command cmd;
    cmd.program = opts_.pty_host.string();
    cmd.args = {"--endpoint-id", id_};
    cmd.env["TARNLEX_PTY_HOST_ENDPOINT_ID"] = id_;
    auto pid = core::spawn_long_lived(cmd, {.new_session = true, .inherit_stdio = false});
    if (!pid) {
        log(fmt::format("[watchdog] PTY host 启动失败: {}（应用将使用进程内终端）", pid.error()));
        return;
    }
    // A host that dies at once cannot serve terminals: the application then keeps them in process.
    if (auto early = core::wait_for_exit(*pid, limits::kPtyHostProbeDelay)) {
        log(fmt::format("[watchdog] PTY host 秒退（{}），应用将使用进程内终端", early->display()));
        return;
    }
    // Recorded only after the host outlived the probe delay, so the application is not pointed at
    // one that has already gone.
    pty_host_ = *pid;
    log(fmt::format("[watchdog] PTY host 已启动 pid={} endpoint id={}", *pid, id_));
}

// Each way out of the supervision loop calls this, as the host has a session of its own and would
// otherwise stay behind. Without a host it does nothing.
void Watch::stop_pty_host() {
    if (!pty_host_) return;
    auto st = core::stop_child(*pty_host_, limits::kChildStopGrace);
    log(fmt::format("[watchdog] PTY host 已停止（{}）", st.display()));
    pty_host_.reset();
}

std::optional<pid_t> Watch::start_app() {
    std::error_code ec;
    // Leftovers of the previous run must go first: an old flag would make a crash look like a
    // graceful exit, and an old health file could blame the new process for a hold it never had.
    fs::remove(flag_, ec);
    fs::remove(health_, ec);
    core::Command cmd;
    cmd.program = opts_.main_exe.string();
    cmd.args = opts_.app_args;
    cmd.env["TARNLEX_SUPERVISED"] = "1";
    cmd.env["TARNLEX_MAIN_SHUTDOWN_FLAG"] = flag_.string();
    cmd.env["TARNLEX_MAINTHREAD_HEALTH_FILE"] = health_.string();
    if (pty_host_) {
        cmd.env["TARNLEX_PTY_HOST_AUTO"] = "1";
        cmd.env["TARNLEX_PTY_HOST_ENDPOINT_ID"] = id_;
    } else {
        // The watchdog may itself have inherited these variables; passing them on would point the
        // application at a host that is not there.
        cmd.env_remove = {"TARNLEX_PTY_HOST_AUTO", "TARNLEX_PTY_HOST_ENDPOINT_ID"};
    }
    // The new session also makes the application the leader of its process group, which
    // check_health relies on when it kills the group.
    auto pid = core::spawn_long_lived(cmd, {.new_session = true, .inherit_stdio = true});
    if (!pid) {
        log(fmt::format("[watchdog] 应用启动失败: {}", pid.error()));
        return std::nullopt;
    }
    held_command_.clear();
    held_ms_ = 0;
    log(fmt::format("[watchdog] 应用已启动 pid={}", *pid));
    return *pid;
}

// The file holds two numbers and a name. From "500 12000 load" come ms = 12000 and name = "load";
// the first number is only read past. A missing or short file, or the name "-", means nothing is
// held and ends the episode.
void Watch::check_health(pid_t pid) {
    std::ifstream in(health_);
    std::uint64_t secs = 0, ms = 0;
    std::string name;
    if (!(in >> secs >> ms >> name) || name == "-") {
        held_command_.clear();
        held_ms_ = 0;
        return;
    }
    if (ms < static_cast<std::uint64_t>(limits::kMainThreadHeldWarn.count())) return;
    // One line per episode: a new command, or the same one started again.
    if (name != held_command_ || ms < held_ms_) log(fmt::format("[watchdog] 主线程被 {} 占用 {} ms", name, ms));
    // Remembering both values keeps the log short. After "load" was logged at 9000 ms, a reading
    // of 12000 is the same hold and stays silent, while 8000 means it ended and began again, and
    // is logged (all three being above the warning limit).
    held_command_ = name;
    held_ms_ = ms;
    // Nothing is returned from here: watch_app notices the death in its own loop, and the run is
    // then judged like other exits, by the flag file.
    if (opts_.kill_hung && ms >= static_cast<std::uint64_t>(limits::kMainThreadHeldKill.count())) {
        log(fmt::format("[watchdog] 主线程被 {} 占用 {} ms，按设置结束应用", name, ms));
        // The application leads its own process group; its agents live in sessions of their own.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

// Does not say what ended the wait, so callers look at the signal, the child and the clock again.
// A descriptor of -1 is skipped by poll.
void Watch::wait_readable(int fd, Clock::time_point until) {
    pollfd fds[2] = {{g_stop_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // Without the wake pipe a stop signal still interrupts poll; the caller then sees its flag.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // Rounding up turns the last 0.4 ms into a 1 ms wait; rounding down would give a timeout of 0
    // and spin until the deadline. The cap is there because poll takes an int.
    if (left > 0) ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
}

std::optional<core::ExitStatus> Watch::watch_app(pid_t pid) {
    // The application's exit makes its pidfd readable; without one (old kernel) it is looked at
    // every poll interval.
    secrets::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto next_health = Clock::now() + opts_.health_interval;
    while (true) {
        // Looked at first in each turn, so a stop request wins over an exit that happens at the
        // same moment and no restart follows.
        if (int sig = g_stop_signal.load()) {
            log(fmt::format("[watchdog] 收到信号 {}，停止应用", sig));
            core::stop_child(pid, limits::kChildStopGrace);
            return std::nullopt;
        }
        auto st = core::try_wait(pid);
        // If the child's state cannot be queried, waiting on would have no end, so a default
        // status is reported and the caller treats it as an exit.
        if (!st) return core::ExitStatus{};
        if (*st) return **st;
        if (Clock::now() >= next_health) {
            check_health(pid);
            // Counted from now, not from the missed time, so a delayed check is not followed by a
            // burst of them.
            next_health = Clock::now() + opts_.health_interval;
        }
        wait_readable(exited.get(), exited ? next_health : std::min(next_health, Clock::now() + limits::kWatchdogPoll));
    }
}

// The whole trimmed text must match; a missing, unreadable or half-written flag counts as a crash.
bool Watch::graceful_flag_present() const {
    auto text = core::read_file(flag_);
    return text && core::trim(*text) == "graceful-exit";
}

// True when the full delay has passed, false when a stop signal cut it short. It loops because
// poll may return early.
bool Watch::sleep_interruptible(std::chrono::milliseconds d) const {
    auto end = Clock::now() + d;
    while (Clock::now() < end && !g_stop_signal.load()) wait_readable(-1, end);
    return !g_stop_signal.load();
}

int Watch::run() {
    int code = supervise_until_done();
    std::error_code ec;
    fs::remove(flag_, ec);
    fs::remove(health_, ec);
    return code;
}

int Watch::supervise_until_done() {
    std::error_code ec;
    fs::create_directories(opts_.dump_dir, ec);
    log(fmt::format("[watchdog] 启动 main={} pty-host={} endpoint id={}", opts_.main_exe.string(),
                    opts_.pty_host.string(), id_));
    // End times of recent failed runs, oldest first; those older than the window are dropped from
    // the front.
    std::deque<Clock::time_point> restarts;
    auto backoff = limits::kRestartBackoffFirst;
    while (true) {
        ensure_pty_host();
        auto started = Clock::now();
        std::optional<core::ExitStatus> status;
        // A failed start skips the watch but is still counted and backed off below, like a crash.
        if (auto pid = start_app()) {
            status = watch_app(*pid);
            if (!status) break;  // stop signal
            if (graceful_flag_present()) {
                log(fmt::format("[watchdog] 应用正常退出（graceful-exit，{}），watchdog 结束", status->display()));
                stop_pty_host();
                return 0;
            }
            log(fmt::format("[watchdog] 应用非正常退出（{}），准备重启", status->display()));
        }
        auto now = Clock::now();
        // A run that lasted long enough is taken as recovered, so the next crash waits the short
        // first delay again.
        if (now - started >= limits::kHealthyRunTime) backoff = limits::kRestartBackoffFirst;
        restarts.push_back(now);
        while (!restarts.empty() && now - restarts.front() > limits::kRestartWindow) restarts.pop_front();
        // The current failure is already in the list. With a limit of 3, three failures inside the
        // window still restart and the fourth gives up.
        if (static_cast<int>(restarts.size()) > limits::kMaxRestartsInWindow) {
            log(fmt::format("[watchdog] {} 秒内重启超过 {} 次，放弃", limits::kRestartWindow.count(),
                            limits::kMaxRestartsInWindow));
            stop_pty_host();
            return 1;
        }
        if (!sleep_interruptible(backoff)) break;
        // Doubled after the wait, so the first restart gets the first delay. Starting at 1 s with
        // a cap of 5 s, the waits would be 1, 2, 4, 5, 5.
        backoff = std::min(backoff * 2, limits::kRestartBackoffMax);
    }
    // Both breaks come from a stop signal. The application is already stopped or was not running,
    // which leaves the host to end.
    log(fmt::format("[watchdog] 收到信号 {}，watchdog 结束", g_stop_signal.load()));
    stop_pty_host();
    return 0;
}

}  // namespace

fs::path log_path(const fs::path& dump_dir) { return dump_dir / "tarnlex-watchdog.log"; }

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
    Options o;
    bool have_main = false, have_pty = false, have_dump = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        // Tested before the check for a value, as a closing "--" with nothing after it is valid.
        // In "--dump-dir d -- -v" the application gets "-v".
        if (a == "--") {
            o.app_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // Comes before the name is checked, so a lone unknown option is reported as lacking a
        // value.
        if (i + 1 >= args.size()) {
            error = fmt::format("missing value after {}", a);
            return std::nullopt;
        }
        const auto& v = args[++i];
        if (a == "--main") {
            o.main_exe = v;
            have_main = true;
        } else if (a == "--pty-host") {
            o.pty_host = v;
            have_pty = true;
        } else if (a == "--dump-dir") {
            o.dump_dir = v;
            have_dump = true;
        } else {
            error = fmt::format("unknown argument {}", a);
            return std::nullopt;
        }
    }
    if (!have_main || !have_pty || !have_dump) {
        error = "usage: tarnlex-watchdog --main <exe> --pty-host <exe> --dump-dir <dir> [-- <arguments>]";
        return std::nullopt;
    }
    o.kill_hung = startup::env_is_set("TARNLEX_WATCHDOG_KILL_HUNG");
    if (auto ms = env_text("TARNLEX_WATCHDOG_HEALTH_INTERVAL_MS")) {
        char* end = nullptr;
        long value = std::strtol(ms->c_str(), &end, 10);
        // Takes a whole positive number only: "250" gives 250 ms, while "250ms" and "-5" leave the
        // default.
        if (end != ms->c_str() && *end == '\0' && value > 0) o.health_interval = std::chrono::milliseconds(value);
    }
    return o;
}

int supervise(const Options& options) {
    // Installed before the first child starts, so a signal during startup is noted and the loop
    // can stop that child.
    install_signal_handlers();
    return Watch(options).run();
}

int watchdog_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto options = parse_options(args, error);
    if (!options) {
        std::fprintf(stderr, "[tarnlex-watchdog] %s\n", error.c_str());
        // Distinct from the supervisor's own codes 0 and 1: the arguments were refused and nothing
        // was started.
        return 2;
    }
    return supervise(*options);
}

}  // namespace tarnlex::startup
