#pragma once
// The inside of a pooled connection, shared by Connection and SessionChannel and no one else:
// the I/O thread's core that owns the libssh session, the channels' queues, and the waiters that
// carry an answer from the I/O thread to a caller. Only the ssh area includes it.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh/connection.h"
#include "ssh/limits.h"
#include "ssh/reverse_pipe.h"

namespace tarnlex::ssh {

inline constexpr std::string_view kConnectionLogTarget = "tarnlex_lib::ssh::pool";

// One answer handed from the I/O thread to a waiting caller.
template <class T>
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool abandoned = false;  // the caller stopped waiting

    void set(T v) {
        std::lock_guard l(mu);
        value = std::move(v);
        cv.notify_all();
    }
    // The value, or none when the deadline passed (the waiter is then abandoned).
    std::optional<T> wait(std::optional<Clock::time_point> deadline) {
        std::unique_lock l(mu);
        auto ready = [&] { return value.has_value(); };
        if (deadline) {
            if (!cv.wait_until(l, *deadline, ready)) {
                abandoned = true;
                return std::nullopt;
            }
        } else {
            cv.wait(l, ready);
        }
        return std::move(value);
    }
    // Sets the value unless the caller gave up; false tells the I/O thread to clean up itself.
    bool try_set(T v) {
        std::lock_guard l(mu);
        if (abandoned) return false;
        value = std::move(v);
        cv.notify_all();
        return true;
    }
};

// Work for the I/O thread: step() runs until it answers true (it reports its own result);
// fail() reports the session's death instead.
struct IoOp {
    std::function<bool(ssh_session)> step;
    std::function<void(const std::string&)> fail;
};

struct ChannelState {
    // I/O thread only.
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};

    // Shared with the handle.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ChannelMessage> queue;
    bool eof_seen = false;
    bool ended = false;  // Close queued
    bool holds_slot = true;  // session channels count against the connection's cap
    std::function<void()> arrival_hook;

    void push(ChannelMessage m) {
        std::function<void()> hook;
        {
            std::lock_guard l(mu);
            if (ended) return;
            if (m.kind == ChannelMessage::Kind::Eof) {
                if (eof_seen) return;
                eof_seen = true;
            }
            if (m.kind == ChannelMessage::Kind::Close) ended = true;
            queue.push_back(std::move(m));
            cv.notify_all();
            hook = arrival_hook;
        }
        if (hook) hook();
    }
};

struct ConnectionCore {
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    int wake_fd = -1;
    std::thread io;
    std::shared_ptr<RouteTable> routes;
    LivenessTiming liveness;
    std::unique_ptr<ReversePipes> pipes;  // I/O thread only
    ssh_counter_struct packet_counter{};  // packets (and their payload bytes) each way
    ssh_counter_struct socket_counter{};  // bytes on the socket

    // Shared state.
    mutable std::mutex mu;
    std::condition_variable cv;  // incoming work or stop, while dead
    std::vector<IoOp> incoming;
    bool stop = false;
    std::atomic<bool> dead{false};
    std::string dead_reason;
    std::function<void()> death_hook;

    // Channel slots.
    mutable std::mutex slot_mu;
    std::condition_variable slot_cv;
    std::size_t open_channels = 0;
    std::size_t channel_cap = limits::kMaxChannelsPerHost;

    // I/O thread only.
    std::vector<IoOp> ops;
    std::vector<std::shared_ptr<ChannelState>> channels;
    std::uint64_t seen_packets = 0;
    Clock::time_point last_activity = Clock::now();
    Clock::time_point last_keepalive{};
    int silent_keepalives = 0;
    // The forward request that holds libssh's one global-request slot: a keep-alive sent or
    // collected meanwhile would take that request's answer, so none goes out until it ends.
    const void* global_request_owner = nullptr;

    ~ConnectionCore() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
        cv.notify_all();
    }

    // Queues work; a dead or stopped connection fails it at once.
    void post(IoOp op) {
        std::unique_lock l(mu);
        if (stop || dead) {
            std::string why = dead ? dead_reason : "connection closed";
            l.unlock();
            op.fail(why);
            return;
        }
        incoming.push_back(std::move(op));
        l.unlock();
        wake();
    }

    void release_slot() {
        std::lock_guard l(slot_mu);
        if (open_channels > 0) --open_channels;
        slot_cv.notify_all();
    }

    // Runs on the I/O thread.
    void run();
    void mark_dead(std::string reason);
    void check_timers();
    void send_keepalive();
    void free_channel(ChannelState& st);
};

// The channel callbacks the I/O thread runs; user data is the channel's state.
int on_session_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
void on_session_eof(ssh_session, ssh_channel, void* user);
void on_session_close(ssh_session, ssh_channel, void* user);
void on_session_exit_status(ssh_session, ssh_channel, int status, void* user);
void on_session_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char* lang,
                            void* user);
// True when the session is up and some packet arrives from the server (a keep-alive is asked
// for) after this call began, before the deadline.
bool probe_alive(const std::shared_ptr<ConnectionCore>& core, Clock::time_point deadline);
// Drains the wake-up eventfd.
int on_wake(socket_t fd, int, void*);

}  // namespace tarnlex::ssh
