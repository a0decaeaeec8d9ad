#include "pty/pty_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ctime>
#include <fmt/format.h>
#include <future>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/child_env.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/proc_stat.h"
#include "pty/limits.h"

namespace tarnlex::pty::manager {
namespace {

constexpr const char* kPtyProcessLogTarget = "tarnlex_lib::pty_manager";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// PR_SET_PDEATHSIG fires when the forking *thread* ends, not the process. Children are therefore
// forked from one thread that lives as long as the process.
class SpawnerThread {
public:
    static SpawnerThread& instance() {
        static auto* t = new SpawnerThread();  // never destroyed: it must outlive every child
        return *t;
    }
    template <class F>
    auto run(F&& f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto fut = task.get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.push_back([&task] { task(); });
        }
        cv_.notify_one();
        return fut.get();
    }

private:
    SpawnerThread() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "pty-spawner");
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [&] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.erase(jobs_.begin());
                }
                job();
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> jobs_;
};

struct Prepared {
    std::string program;
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Everything the child needs is built before fork: after it only async-signal-safe calls run.
[[noreturn]] void child_after_fork(const Prepared& p, const std::optional<std::string>& cwd, pid_t parent,
                                   int err_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    auto fail = [&](int err) {  // reports errno to the parent through the close-on-exec pipe
        ssize_t ignored = ::write(err_fd, &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    };
    if (cwd && ::chdir(cwd->c_str()) != 0) fail(errno);
    // Whatever the process holds without close-on-exec (the log file, sockets a library opened)
    // must not reach the shell; marking rather than closing keeps the error pipe until the exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    fail(errno);
    ::_exit(127);
}

}  // namespace

std::map<std::string, std::string> child_env_with(const std::map<std::string, std::string>& env,
                                                  const std::vector<std::string>& remove) {
    auto out = core::child_environment();
    for (const auto& name : remove) out.erase(name);
    for (const auto& [name, value] : env) {
        if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos ||
            name.find('=') != std::string::npos) {
            core::log::warn(kPtyProcessLogTarget, "[pty] 跳过含 NUL 字节或空名的前端 env 项: '{}' (避免触发 CreateProcessW 87)", name);
            continue;
        }
        out[name] = value;
    }
    return out;
}

unsigned long long boot_ticks_now() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * hz + static_cast<unsigned long long>(now.tv_nsec) * hz / 1'000'000'000ULL;
}

void kill_session(pid_t leader, std::optional<unsigned long long> started_by) {
    if (leader <= 0) return;
    // Members may fork while we look; a few passes catch what the first one started.
    for (int pass = 0; pass < 3; ++pass) {
        bool found = false;
        DIR* dir = ::opendir("/proc");
        if (!dir) return;
        while (auto* ent = ::readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(ent->d_name, &end, 10);
            if (*end != '\0' || pid <= 0) continue;
            if (::getsid(static_cast<pid_t>(pid)) != leader) continue;
            if (started_by) {
                auto stat = core::read_proc_stat(static_cast<pid_t>(pid));
                if (!stat || stat->start_time > *started_by) continue;
            }
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            found = true;
        }
        ::closedir(dir);
        if (!found) return;
    }
}

Fallible<std::unique_ptr<PtyProcess>> PtyProcess::start(const PtyChildSpec& spec, PtyHooks hooks) {
    Prepared p;
    auto env = child_env_with(spec.env, spec.env_remove);
    auto path_it = env.find("PATH");
    auto exe = core::find_in_path(spec.file, path_it == env.end() ? std::string() : path_it->second);
    if (!exe) return std::unexpected(os_error(ENOENT));
    p.program = exe->string();
    p.argv_strings.push_back(spec.file);
    p.argv_strings.insert(p.argv_strings.end(), spec.args.begin(), spec.args.end());
    for (const auto& [k, v] : env) p.env_strings.push_back(k + "=" + v);
    for (auto& s : p.argv_strings) p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    for (auto& s : p.env_strings) p.envp.push_back(s.data());
    p.envp.push_back(nullptr);

    std::unique_ptr<PtyProcess> proc(new PtyProcess());
    proc->hooks_ = std::move(hooks);
    TRY(SpawnerThread::instance().run([&]() -> Fallible<void> {
        int err_pipe[2];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
        winsize ws{};
        ws.ws_col = spec.cols;
        ws.ws_row = spec.rows;
        int master = -1;
        pid_t parent = ::getpid();
        pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) child_after_fork(p, spec.cwd, parent, err_pipe[1]);
        int fork_err = errno;
        ::close(err_pipe[1]);
        if (pid < 0) {
            ::close(err_pipe[0]);
            return std::unexpected(os_error(fork_err));
        }
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        // Non-blocking: the writer must never hang in write() on a program that reads nothing.
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        int child_err = 0;
        ssize_t n;
        do {
            n = ::read(err_pipe[0], &child_err, sizeof child_err);
        } while (n < 0 && errno == EINTR);
        ::close(err_pipe[0]);
        if (n == sizeof child_err) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ::close(master);
            return std::unexpected(os_error(child_err));
        }
        proc->master_ = master;
        proc->pid_ = pid;
        return {};
    }));
    proc->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    try {
        proc->reader_ = std::thread(&PtyProcess::reader_loop, proc.get(), spec.read_chunk, spec.reader_name);
        proc->writer_ = std::thread(&PtyProcess::writer_loop, proc.get());
        proc->waiter_ = std::thread(&PtyProcess::waiter_loop, proc.get());
    } catch (const std::system_error& e) {
        kill_session(proc->pid_);
        if (proc->reader_.joinable()) {
            proc->stop_requested_.store(true);
            std::uint64_t one = 1;
            ssize_t ignored = ::write(proc->stop_fd_, &one, sizeof one);
            (void)ignored;
            proc->reader_.join();
        }
        if (proc->writer_.joinable()) {
            {
                std::lock_guard lock(proc->write_mu_);
                proc->write_stop_ = true;
            }
            proc->write_cv_.notify_all();
            proc->writer_.join();
        }
        int status = 0;
        ::waitpid(proc->pid_, &status, 0);
        proc->pid_ = -1;
        return std::unexpected(fmt::format("Failed to spawn reader thread: {}", e.what()));
    }
    return proc;
}

PtyProcess::~PtyProcess() {
    if (pid_ > 0) terminate();
    stop_requested_.store(true);
    if (stop_fd_ >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
        (void)ignored;
    }
    {
        std::lock_guard lock(write_mu_);
        write_stop_ = true;
    }
    write_cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    if (waiter_.joinable()) waiter_.join();
    if (master_ >= 0) ::close(master_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

// What one read of a terminal gives at most (the line discipline's buffer): a buffer with less
// room left is handed on rather than read into by a sliver.
constexpr std::size_t kTerminalReadBytes = 4096;

void PtyProcess::reader_loop(std::size_t chunk, std::string name) {
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // Not zero-filled: a terminal that never bursts never makes the whole buffer resident.
    std::unique_ptr<std::uint8_t[]> buf = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    std::size_t filled = 0;
    std::string reason;
    bool stopped = false;
    // A burst is read to its end (or until the buffer is full) and handed on once: the terminal
    // gives at most a few KB per read, and one hand-over per read would wake every consumer each
    // time. Nothing waits longer for it: the pending bytes go out before the reader blocks.
    auto deliver = [&] {
        const bool ok = filled == 0 || hooks_.on_output(buf.get(), filled);
        filled = 0;
        return ok;
    };
    for (;;) {
        if (stop_requested_.load(std::memory_order_relaxed)) {
            stopped = true;
            break;
        }
        const ssize_t n = ::read(master_, buf.get() + filled, chunk - filled);
        const int err = errno;
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            if (chunk - filled < kTerminalReadBytes && !deliver()) {
                stopped = true;
                break;
            }
            continue;
        }
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && err == EAGAIN) {
            if (!deliver()) {
                stopped = true;
                break;
            }
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                reason = os_error(errno);
                break;
            }
            if (fds[1].revents) {
                stopped = true;
                break;
            }
            continue;
        }
        if (!deliver()) {
            stopped = true;
            break;
        }
        if (n == 0 || err == EIO) reason = "EOF";  // EIO is how Linux reports that every slave holder has gone
        else reason = os_error(err);
        break;
    }
    {
        std::lock_guard lock(mu_);
        output_ended_ = true;
    }
    cv_.notify_all();
    if (!stopped && hooks_.on_end) hooks_.on_end(reason);
}

void PtyProcess::waiter_loop() {
    pthread_setname_np(pthread_self(), "pty-waiter");
    siginfo_t info{};
    // WNOWAIT keeps the zombie, so the pid cannot be reused while terminate may still signal it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int code = 0;
    std::vector<std::function<void(int)>> waiters;
    {
        std::unique_lock lock(mu_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        reaped_at_ = boot_ticks_now();
        if (killed_) {
            code = 1;
        } else if (WIFEXITED(status)) {
            code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            code = 128 + WTERMSIG(status);
        }
        cv_.wait_for(lock, pty::limits::kExitAfterOutputWait, [&] { return output_ended_; });
        exit_code_ = code;
        waiters.swap(exit_waiters_);
    }
    cv_.notify_all();
    if (hooks_.on_exit) hooks_.on_exit(code);
    for (auto& done : waiters) done(code);
}

Fallible<void> PtyProcess::write(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    {
        std::lock_guard lock(write_mu_);
        if (write_error_) return std::unexpected(*write_error_);
        // An empty queue takes a write of any size (the frame limit bounds it): one large paste
        // into a program that reads is never refused. Behind waiting input, the cap holds.
        if (write_queued_ > 0 && write_queued_ + size > pty::limits::kWriteQueueBytes) {
            if (size > pty::limits::kWriteQueueBytes)
                return std::unexpected(fmt::format(
                    "terminal input too large: a write of {} bytes is more than the {}-byte input queue takes while {} "
                    "bytes still wait to be read",
                    size, pty::limits::kWriteQueueBytes, write_queued_));
            return std::unexpected(fmt::format("terminal input full: {} bytes still wait for a program that reads no input",
                                               write_queued_));
        }
        write_queue_.emplace_back(data, data + size);
        write_queued_ += size;
    }
    write_cv_.notify_one();
    return {};
}

void PtyProcess::writer_loop() {
    pthread_setname_np(pthread_self(), "pty-writer");
    std::unique_lock lock(write_mu_);
    for (;;) {
        write_cv_.wait(lock, [&] { return write_stop_ || !write_queue_.empty(); });
        if (write_stop_) return;
        // Only this thread removes blocks, so the front stays put while the lock is let go.
        const std::vector<std::uint8_t>& block = write_queue_.front();
        const std::size_t pos = write_pos_;
        lock.unlock();
        ssize_t n = ::write(master_, block.data() + pos, block.size() - pos);
        int err = errno;
        if (n < 0 && err == EAGAIN) {
            pollfd fds[2] = {{master_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
        }
        lock.lock();
        if (n > 0) {
            write_pos_ += static_cast<std::size_t>(n);
            write_queued_ -= static_cast<std::size_t>(n);
            if (write_pos_ == block.size()) {
                write_queue_.pop_front();
                write_pos_ = 0;
            }
        } else if (n < 0 && err != EAGAIN && err != EINTR) {
            // The terminal takes no more input (its programs are gone); later writes say why.
            write_error_ = os_error(err);
            write_queue_.clear();
            write_queued_ = 0;
            write_pos_ = 0;
        }
    }
}

void PtyProcess::when_exited(std::function<void(int)> done) {
    std::optional<int> code;
    {
        std::lock_guard lock(mu_);
        if (!exit_code_) {
            exit_waiters_.push_back(std::move(done));
            return;
        }
        code = exit_code_;
    }
    done(*code);
}

Fallible<void> PtyProcess::resize(std::uint16_t cols, std::uint16_t rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(os_error(errno));
    return {};
}

void PtyProcess::terminate() {
    {
        std::lock_guard lock(mu_);
        if (!reaped_) {
            killed_ = true;
            // The waiter reaps under this lock, so the leader's pid is still ours here.
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
        }
    }
    // Members that left the process group but not the session (a shell's background jobs).
    std::optional<unsigned long long> started_by;
    {
        std::lock_guard lock(mu_);
        if (reaped_) started_by = reaped_at_;
    }
    kill_session(pid_, started_by);
}

std::optional<int> PtyProcess::exit_code() {
    std::lock_guard lock(mu_);
    return exit_code_;
}

bool PtyProcess::reaped() {
    std::lock_guard lock(mu_);
    return reaped_;
}

}  // namespace tarnlex::pty::manager
