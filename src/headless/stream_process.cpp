/*
 * Runs a child over three pipes and reports its output and end through one callback. Two reader
 * threads fill a channel, the pump turns it into batches, and the waiter reaps the child, joins
 * the pump and sends the exit report. The handle and the waiter share only the ChildWatch, whose
 * mutex orders group kills against reaping. No thread started with the child holds the handle, so
 * dropping its last reference ends the child.
 */
#include "headless/stream_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/say.h"

namespace tarnlex::headless {

bool ChildWatch::wait_exited(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return exited; });
}

// None also stands for a timeout; only the reaped field tells that from a death by signal.
std::optional<int> ChildWatch::wait_reaped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return reaped; });
    return code;
}

ClaudeProcessHandle::~ClaudeProcessHandle() {
    kill_tree();
    close_stdin();
}

Fallible<void> ClaudeProcessHandle::write_line(std::string_view line) {
    std::lock_guard lock(stdin_mu_);
    if (stdin_fd_ < 0) return std::unexpected(core::say("headless.stdin_closed", "stdin 已关闭（会话已回收或已结束）"));
    while (!line.empty()) {
        ssize_t n = ::write(stdin_fd_, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(core::say("headless.stdin_unwritten", "写入 claude stdin 失败: {reason}", {std::strerror(errno)}));
        // A pipe may take part of a line: if 65536 of 100000 bytes go in, the next pass writes the
        // other 34464, still under the lock.
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    // A pipe has no user-space buffer: a completed write is already flushed.
    return {};
}

void ClaudeProcessHandle::close_stdin() {
    std::lock_guard lock(stdin_mu_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // The -1 makes a second close harmless, as the number may by then belong to another file, and
    // is what write_line tests.
    stdin_fd_ = -1;
}

void ClaudeProcessHandle::kill_tree() {
    std::lock_guard lock(watch_->mu);
    // Until the waiter marks the exit the child is at most a zombie, so its group id is still ours.
    if (!watch_->exited) ::kill(-watch_->pid, SIGKILL);
}

bool ClaudeProcessHandle::has_exited() const {
    std::lock_guard lock(watch_->mu);
    return watch_->exited;
}

namespace {

struct Pipe {
    int read = -1, write = -1;
};

Fallible<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
    // back the end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return Pipe{fds[0], fds[1]};
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<int> wait_child(ChildWatch& watch) {
    siginfo_t info{};
    int r;
    // WNOWAIT leaves the child a zombie, so its pid cannot be reused before the group kill below.
    do r = ::waitid(P_PID, static_cast<id_t>(watch.pid), &info, WEXITED | WNOWAIT);
    while (r != 0 && errno == EINTR);
    {
        std::lock_guard lock(watch.mu);
        if (r == 0) ::kill(-watch.pid, SIGKILL);
        watch.exited = true;
    }
    int status = 0;
    pid_t reaped;
    do reaped = ::waitpid(watch.pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    std::optional<int> code;
    // An exit with status 3 gives 3; a death by SIGKILL gives none.
    if (reaped == watch.pid && WIFEXITED(status)) code = WEXITSTATUS(status);
    {
        std::lock_guard lock(watch.mu);
        watch.reaped = true;
        watch.code = code;
    }
    watch.cv.notify_all();
    return code;
}

Fallible<std::shared_ptr<ClaudeProcessHandle>> start_stream_process(const core::Command& command,
                                                                    std::chrono::milliseconds batch_delay,
                                                                    StreamCallback callback) {
    // Writing to a child that has ended must fail with EPIPE in write_line, not end this process.
    core::ignore_sigpipe_once();
    auto in = TRY(make_pipe());
    auto out = make_pipe();
    if (!out) {
        close_all({in.read, in.write});
        return std::unexpected(out.error());
    }
    auto err = make_pipe();
    if (!err) {
        close_all({in.read, in.write, out->read, out->write});
        return std::unexpected(err.error());
    }
    auto pid = core::spawn_child(command, core::SpawnStdio{in.read, out->write, err->write}, /*new_session=*/true);
    // Closed whether or not the spawn worked: with the output write ends still open here, the
    // readers would never reach their end.
    close_all({in.read, out->write, err->write});
    if (!pid) {
        close_all({in.write, out->read, err->read});
        return std::unexpected(pid.error());
    }

    auto watch = std::make_shared<ChildWatch>();
    watch->pid = *pid;
    // The 2 counts the readers below; the channel closes for the pump once both have called
    // sender_done.
    auto channel = std::make_shared<ItemChannel>(limits::kChannelCapacity, 2);
    auto tail = std::make_shared<StderrTail>();
    std::thread([fd = out->read, channel] { stdout_reader(fd, *channel); }).detach();
    std::thread([fd = err->read, channel, tail] { stderr_reader(fd, *tail, *channel); }).detach();
    auto cb = std::make_shared<StreamCallback>(std::move(callback));
    std::thread pump([channel, batch_delay, cb] {
        batch_pump(*channel, batch_delay, [&](Batch&& batch) { (*cb)(StreamMessage(std::move(batch))); });
    });
    // wait_child comes first because its group kill lets the readers finish, without which the
    // join could hang. The tail is drained last, when the stderr reader is done adding to it.
    std::thread([watch, tail, cb, pump = std::move(pump)]() mutable {
        auto code = wait_child(*watch);
        // The exit report follows the last batch of the process.
        pump.join();
        (*cb)(StreamMessage(ExitReport{code, tail->drain()}));
    }).detach();
    return std::make_shared<ClaudeProcessHandle>(watch, in.write);
}

void graceful_stop(std::shared_ptr<ClaudeProcessHandle> handle, std::chrono::milliseconds grace) {
    handle->close_stdin();
    // The thread's own reference keeps the destructor from killing the child before grace is over,
    // even if the caller drops its handle.
    std::thread([handle = std::move(handle), grace] {
        if (!handle->watch()->wait_exited(grace)) handle->kill_tree();
    }).detach();
}

}  // namespace tarnlex::headless
