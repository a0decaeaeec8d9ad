#include "ssh/connection.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive serves clients too
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ssh/limits.h"
#include "ssh/reverse_pipe.h"
#include "ssh/session_handle.h"

namespace tarnlex::ssh {

namespace {
constexpr std::string_view kConnectionLogTarget = "tarnlex_lib::ssh::pool";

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

// Parses the reason code out of libssh's "Channel opening failure: channel N error (R) ...".
int open_failure_reason(const std::string& text) {
    static const std::regex re(R"(error \((\d+)\))");
    std::smatch m;
    if (text.find("Channel opening failure") != std::string::npos && std::regex_search(text, m, re))
        return std::stoi(m[1].str());
    return 0;
}
}  // namespace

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
    ssh_counter_struct in_counter{};
    ssh_counter_struct out_counter{};

    // Shared state.
    mutable std::mutex mu;
    std::condition_variable cv;  // incoming work or stop, while dead
    std::vector<IoOp> incoming;
    bool stop = false;
    bool disconnect_on_stop = true;
    std::atomic<bool> dead{false};
    std::string dead_reason;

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
    void free_channel(ChannelState& st);
};

namespace {

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* st = static_cast<ChannelState*>(user);
    st->push({is_stderr ? ChannelMessage::Kind::ExtendedData : ChannelMessage::Kind::Data,
              std::string(static_cast<const char*>(data), len), -1});
    return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<ChannelState*>(user)->push({ChannelMessage::Kind::Eof, {}, -1});
}
void on_close(ssh_session, ssh_channel, void* user) {
    static_cast<ChannelState*>(user)->push({ChannelMessage::Kind::Close, {}, -1});
}
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    static_cast<ChannelState*>(user)->push({ChannelMessage::Kind::ExitStatus, {}, status});
}

int on_wake(socket_t fd, int, void*) {
    std::uint64_t n;
    [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
    return 0;
}

}  // namespace

void ConnectionCore::free_channel(ChannelState& st) {
    if (!st.channel) return;
    ssh_remove_channel_callbacks(st.channel, &st.callbacks);
    if (ssh_channel_is_open(st.channel)) ssh_channel_close(st.channel);
    ssh_channel_free(st.channel);
    st.channel = nullptr;
    std::erase_if(channels, [&](const auto& c) { return c.get() == &st; });
}

void ConnectionCore::mark_dead(std::string reason) {
    {
        std::lock_guard l(mu);
        if (dead) return;
        dead_reason = reason;
        dead = true;
    }
    core::log::debug(kConnectionLogTarget, "[ssh] 会话结束: {}", reason);
    for (auto& op : ops) op.fail(reason);
    ops.clear();
    for (auto& ch : channels) ch->push({ChannelMessage::Kind::Close, {}, -1});
    std::lock_guard l(slot_mu);
    slot_cv.notify_all();
}

void ConnectionCore::check_timers() {
    auto now = Clock::now();
    if (in_counter.in_packets != seen_packets) {
        seen_packets = in_counter.in_packets;
        last_activity = now;
        silent_keepalives = 0;
    }
    if (now - last_activity >= liveness.inactivity_timeout) {
        mark_dead("inactivity timeout");
        return;
    }
    auto since = now - std::max(last_activity, last_keepalive);
    if (since >= liveness.keepalive_interval) {
        if (silent_keepalives >= liveness.keepalive_max) {
            mark_dead("keep-alive timeout");
            return;
        }
        ssh_send_keepalive(session);
        ++silent_keepalives;
        last_keepalive = now;
    }
}

void ConnectionCore::run() {
    auto tick = static_cast<int>(std::min(limits::kIoTick, liveness.keepalive_interval / 4).count());
    while (true) {
        {
            std::unique_lock l(mu);
            if (dead) cv.wait(l, [&] { return stop || !incoming.empty(); });
            if (stop) break;
            for (auto& op : incoming) ops.push_back(std::move(op));
            incoming.clear();
        }
        if (dead) {
            std::string why = dead_reason;
            for (auto& op : ops) op.fail(why);
            ops.clear();
            continue;
        }
        // Before the ops: libssh's accept call overwrites the session's error text, which an op
        // that failed during the last poll must still read.
        pipes->pump();
        // Steps may add ops (none do today) or free channels; run over a snapshot.
        std::vector<IoOp> current;
        current.swap(ops);
        for (auto& op : current) {
            if (!op.step(session)) ops.push_back(std::move(op));
        }
        if (!ssh_is_connected(session)) {
            mark_dead(ssh_get_error(session));
            continue;
        }
        check_timers();
        if (dead) continue;
        int rc = ssh_event_dopoll(event, ops.empty() && !pipes->busy() ? tick : 10);
        if (rc == SSH_ERROR || !ssh_is_connected(session)) {
            mark_dead(ssh_get_error(session));
            continue;
        }
    }
    // Stopping: free every pipe and channel, then the session.
    pipes.reset();
    for (auto& ch : std::vector(channels)) {
        ch->push({ChannelMessage::Kind::Close, {}, -1});
        free_channel(*ch);
    }
    for (auto& op : ops) op.fail("connection closed");
    ops.clear();
    ssh_event_remove_session(event, session);
    ssh_event_remove_fd(event, wake_fd);
    ssh_event_free(event);
    if (disconnect_on_stop && !dead) ssh_disconnect(session);
    ssh_free(session);
    session = nullptr;
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

std::shared_ptr<Connection> Connection::start(SessionHandle handle, std::shared_ptr<RouteTable> routes,
                                              LivenessTiming liveness) {
    auto core = std::make_shared<ConnectionCore>();
    core->routes = std::move(routes);
    core->liveness = liveness;
    core->session = handle.release();
    core->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ssh_set_blocking(core->session, 0);
    ssh_set_counters(core->session, &core->out_counter, &core->in_counter);
    core->event = ssh_event_new();
    ssh_event_add_session(core->event, core->session);
    ssh_event_add_fd(core->event, core->wake_fd, POLLIN, on_wake, nullptr);
    core->pipes = std::make_unique<ReversePipes>(core->session, core->event, core->routes);
    core->io = std::thread([c = core.get()] { c->run(); });
    return std::shared_ptr<Connection>(new Connection(core));
}

Connection::~Connection() { disconnect(); }

void Connection::disconnect() {
    {
        std::lock_guard l(core_->mu);
        if (core_->stop) return;
        core_->stop = true;
    }
    core_->wake();
    if (core_->io.joinable()) core_->io.join();
    core::log::debug(kConnectionLogTarget, "[ssh] I/O 线程结束");
}

Fallible<std::uint16_t> Connection::listen_forward(const std::string& address, std::uint16_t port) {
    auto waiter = std::make_shared<Waiter<Fallible<std::uint16_t>>>();
    core_->post(IoOp{
        [waiter, address, port](ssh_session s) {
            int bound = 0;
            int rc = ssh_channel_listen_forward(s, address.c_str(), port, &bound);
            if (rc == SSH_AGAIN) return false;
            if (rc == SSH_OK) {
                waiter->set(static_cast<std::uint16_t>(bound ? bound : port));
            } else {
                waiter->set(std::unexpected(std::string(ssh_get_error(s))));
            }
            return true;
        },
        [waiter](const std::string& why) { waiter->set(std::unexpected(why)); }});
    return *waiter->wait(std::nullopt);
}

bool Connection::is_dead() const { return core_->dead; }

std::string Connection::dead_reason() const {
    std::lock_guard l(core_->mu);
    return core_->dead_reason;
}

std::size_t Connection::learn_channel_limit() {
    std::lock_guard l(core_->slot_mu);
    std::size_t others = core_->open_channels;
    core_->channel_cap = std::max<std::size_t>(1, std::min(core_->channel_cap, others));
    return others;
}

std::size_t Connection::channel_limit() const {
    std::lock_guard l(core_->slot_mu);
    return core_->channel_cap;
}

namespace {

// Opens a channel on the I/O thread with `open` (run until it stops answering SSH_AGAIN) and
// waits for the answer until the deadline. A channel holding a slot gives it back when the
// open fails or is abandoned.
std::expected<SessionChannel, ChannelOpenError> open_channel(const std::shared_ptr<ConnectionCore>& core,
                                                             std::shared_ptr<ChannelState> state,
                                                             std::function<int(ssh_channel)> open,
                                                             Clock::time_point deadline) {
    auto give_back = [core, state] {
        if (state->holds_slot) core->release_slot();
    };
    using Answer = std::expected<void, ChannelOpenError>;
    auto waiter = std::make_shared<Waiter<Answer>>();
    core->post(IoOp{
        [core, state, waiter, open = std::move(open), give_back](ssh_session s) {
            if (!state->channel) {
                state->channel = ssh_channel_new(s);
                if (!state->channel) {
                    if (!waiter->try_set(std::unexpected(ChannelOpenError{ChannelOpenError::Kind::Other, 0, ssh_get_error(s)})))
                        give_back();
                    return true;
                }
                auto& cb = state->callbacks;
                ssh_callbacks_init(&cb);
                cb.userdata = state.get();
                cb.channel_data_function = on_data;
                cb.channel_eof_function = on_eof;
                cb.channel_close_function = on_close;
                cb.channel_exit_status_function = on_exit_status;
                ssh_set_channel_callbacks(state->channel, &cb);
            }
            int rc = open(state->channel);
            if (rc == SSH_AGAIN) return false;
            if (rc == SSH_OK) {
                core->channels.push_back(state);
                if (!waiter->try_set(Answer{})) {
                    core->free_channel(*state);
                    give_back();
                }
                return true;
            }
            std::string text = ssh_get_error(s);
            ssh_remove_channel_callbacks(state->channel, &state->callbacks);
            ssh_channel_free(state->channel);
            state->channel = nullptr;
            int reason = open_failure_reason(text);
            auto kind = reason ? ChannelOpenError::Kind::Refused : ChannelOpenError::Kind::Other;
            if (!waiter->try_set(std::unexpected(ChannelOpenError{kind, reason, text}))) give_back();
            return true;
        },
        [waiter, give_back](const std::string& why) {
            if (!waiter->try_set(std::unexpected(ChannelOpenError{ChannelOpenError::Kind::DeadConnection, 0, why})))
                give_back();
        }});
    auto answer = waiter->wait(deadline);
    if (!answer) {
        // The I/O thread frees the channel and the slot if the open still succeeds.
        return std::unexpected(ChannelOpenError{ChannelOpenError::Kind::Timeout, 0, "channel open timed out"});
    }
    if (!*answer) {
        give_back();
        return std::unexpected(answer->error());
    }
    return SessionChannel(core, state);
}

}  // namespace

std::expected<SessionChannel, ChannelOpenError> Connection::open_session_channel(Clock::time_point deadline) {
    auto core = core_;
    {
        std::unique_lock l(core->slot_mu);
        bool got = core->slot_cv.wait_until(l, deadline, [&] {
            return core->dead || core->open_channels < core->channel_cap;
        });
        if (core->dead) return std::unexpected(ChannelOpenError{ChannelOpenError::Kind::DeadConnection, 0, dead_reason()});
        if (!got) {
            return std::unexpected(ChannelOpenError{ChannelOpenError::Kind::Busy, 0,
                                                    "all channels of this connection are in use"});
        }
        ++core->open_channels;
    }
    return open_channel(core, std::make_shared<ChannelState>(), [](ssh_channel ch) { return ssh_channel_open_session(ch); },
                        deadline);
}

std::expected<SessionChannel, ChannelOpenError> Connection::open_forward_channel(const std::string& host,
                                                                                 std::uint16_t port,
                                                                                 const std::string& originator,
                                                                                 std::uint16_t originator_port,
                                                                                 Clock::time_point deadline) {
    if (core_->dead) return std::unexpected(ChannelOpenError{ChannelOpenError::Kind::DeadConnection, 0, dead_reason()});
    auto state = std::make_shared<ChannelState>();
    state->holds_slot = false;
    return open_channel(
        core_, state,
        [host, port, originator, originator_port](ssh_channel ch) {
            return ssh_channel_open_forward(ch, host.c_str(), port, originator.c_str(), originator_port);
        },
        deadline);
}

bool Connection::probe_alive(Clock::time_point deadline) {
    if (core_->dead) return false;
    auto core = core_;
    auto waiter = std::make_shared<Waiter<bool>>();
    auto baseline = std::make_shared<std::optional<std::uint64_t>>();
    auto last_send = std::make_shared<Clock::time_point>();
    core->post(IoOp{
        [core, waiter, baseline, last_send, deadline](ssh_session s) {
            auto now = Clock::now();
            if (!*baseline) *baseline = core->in_counter.in_packets;
            if (core->in_counter.in_packets > **baseline) {
                waiter->set(true);
                return true;
            }
            if (now >= deadline) {
                waiter->set(false);
                return true;
            }
            // A pending keep-alive is answered before the next one goes out, so send again
            // every second until some packet arrives.
            if (now - *last_send >= std::chrono::seconds(1)) {
                ssh_send_keepalive(s);
                *last_send = now;
            }
            return false;
        },
        [waiter](const std::string&) { waiter->set(false); }});
    auto answer = waiter->wait(deadline + std::chrono::milliseconds(500));
    return answer.value_or(false);
}

// ---- SessionChannel ----

namespace {

// Runs one libssh request on the channel until the server answers.
Fallible<void> channel_request(const std::shared_ptr<ConnectionCore>& core, const std::shared_ptr<ChannelState>& state,
                               std::function<int(ssh_channel)> request) {
    if (!core || !state) return std::unexpected(std::string("channel closed"));
    auto waiter = std::make_shared<Waiter<Fallible<void>>>();
    core->post(IoOp{
        [state, waiter, request = std::move(request)](ssh_session s) {
            if (!state->channel) {
                waiter->set(std::unexpected(std::string("channel closed")));
                return true;
            }
            int rc = request(state->channel);
            if (rc == SSH_AGAIN) return false;
            if (rc == SSH_ERROR) {
                waiter->set(std::unexpected(std::string(ssh_get_error(s))));
            } else {
                waiter->set({});
            }
            return true;
        },
        [waiter](const std::string& why) { waiter->set(std::unexpected(why)); }});
    return *waiter->wait(std::nullopt);
}

}  // namespace

SessionChannel::SessionChannel(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

SessionChannel::SessionChannel(SessionChannel&& other) noexcept = default;

SessionChannel& SessionChannel::operator=(SessionChannel&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
        state_ = std::move(other.state_);
    }
    return *this;
}

SessionChannel::~SessionChannel() { close(); }

Fallible<void> SessionChannel::exec(std::string_view command) {
    // The request carries a C string: a NUL would cut the command short without a word.
    if (command.find('\0') != std::string_view::npos) return std::unexpected(std::string(kCommandHoldsNul));
    return channel_request(core_, state_, [cmd = std::string(command)](ssh_channel ch) {
        return ssh_channel_request_exec(ch, cmd.c_str());
    });
}

Fallible<void> SessionChannel::request_pty(std::string_view term, std::uint16_t cols, std::uint16_t rows) {
    return channel_request(core_, state_, [t = std::string(term), cols, rows](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, t.c_str(), cols, rows);
    });
}

Fallible<void> SessionChannel::request_shell() {
    return channel_request(core_, state_, [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

Fallible<void> SessionChannel::request_subsystem(std::string_view name) {
    return channel_request(core_, state_,
                           [n = std::string(name)](ssh_channel ch) { return ssh_channel_request_subsystem(ch, n.c_str()); });
}

void SessionChannel::set_arrival_hook(std::function<void()> hook) {
    if (!state_) return;
    std::lock_guard l(state_->mu);
    state_->arrival_hook = std::move(hook);
}

Fallible<void> SessionChannel::window_change(std::uint16_t cols, std::uint16_t rows) {
    return channel_request(core_, state_,
                           [cols, rows](ssh_channel ch) { return ssh_channel_change_pty_size(ch, cols, rows); });
}

Fallible<void> SessionChannel::send_eof() {
    return channel_request(core_, state_, [](ssh_channel ch) { return ssh_channel_send_eof(ch); });
}

Fallible<void> SessionChannel::write(std::string_view bytes) {
    if (!core_ || !state_) return std::unexpected(std::string("channel closed"));
    auto waiter = std::make_shared<Waiter<Fallible<void>>>();
    auto data = std::make_shared<std::string>(bytes);
    auto offset = std::make_shared<std::size_t>(0);
    auto state = state_;
    core_->post(IoOp{
        [state, waiter, data, offset](ssh_session s) {
            while (true) {
                if (!state->channel || !ssh_channel_is_open(state->channel)) {
                    waiter->set(std::unexpected(std::string("channel closed")));
                    return true;
                }
                if (*offset == data->size()) {
                    waiter->set({});
                    return true;
                }
                std::uint32_t window = ssh_channel_window_size(state->channel);
                if (window == 0) return false;
                auto n = std::min<std::size_t>({window, data->size() - *offset, limits::kChannelReadChunk});
                int rc = ssh_channel_write(state->channel, data->data() + *offset, static_cast<std::uint32_t>(n));
                if (rc == SSH_ERROR) {
                    waiter->set(std::unexpected(std::string(ssh_get_error(s))));
                    return true;
                }
                if (rc == 0 || rc == SSH_AGAIN) return false;
                *offset += static_cast<std::size_t>(rc);
            }
        },
        [waiter](const std::string& why) { waiter->set(std::unexpected(why)); }});
    return *waiter->wait(std::nullopt);
}

std::optional<ChannelMessage> SessionChannel::next(std::optional<Clock::time_point> deadline) {
    if (!state_) return ChannelMessage{};
    std::unique_lock l(state_->mu);
    auto ready = [&] { return !state_->queue.empty(); };
    if (deadline) {
        if (!state_->cv.wait_until(l, *deadline, ready)) return std::nullopt;
    } else {
        state_->cv.wait(l, ready);
    }
    ChannelMessage m = state_->queue.front();
    if (m.kind != ChannelMessage::Kind::Close) state_->queue.pop_front();
    return m;
}

void SessionChannel::close() {
    if (!core_ || !state_) return;
    auto core = std::move(core_);
    auto state = std::move(state_);
    state->push({ChannelMessage::Kind::Close, {}, -1});
    core->post(IoOp{[core, state](ssh_session) {
                      core->free_channel(*state);
                      return true;
                  },
                  [](const std::string&) {}});
    if (state->holds_slot) core->release_slot();
}

}  // namespace tarnlex::ssh
