/*
 * Runs one SSH session on an I/O thread of its own and lets other threads use it through posted
 * operations. An operation is a function run on that thread again and again until it returns true,
 * paired with one that reports the failure when the connection cannot serve it. The calling thread
 * blocks on a Waiter that either of the two fills. Session channels also take a slot from a shared
 * count before they are opened, and the slot must be given back exactly once.
 */
#include "ssh/connection.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <regex>

#include "core/log.h"
#include "ssh/connection_core.h"
#include "ssh/session_handle.h"

namespace tarnlex::ssh {

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

std::shared_ptr<Connection> Connection::start(SessionHandle handle, std::shared_ptr<RouteTable> routes,
                                              LivenessTiming liveness) {
    auto core = std::make_shared<ConnectionCore>();
    core->routes = std::move(routes);
    core->liveness = liveness;
    // The core owns the raw session from here on; the handle no longer does.
    core->session = handle.release();
    core->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Non-blocking calls return SSH_AGAIN instead of stalling, so one thread can serve many
    // unfinished operations.
    ssh_set_blocking(core->session, 0);
    // libssh keeps these two addresses and writes to them, so the counters must live as long as
    // the session. The packet counter is what listen_forward and probe_alive judge by.
    ssh_set_counters(core->session, &core->socket_counter, &core->packet_counter);
    core->event = ssh_event_new();
    ssh_event_add_session(core->event, core->session);
    // The eventfd lets another thread end the I/O thread's poll when there is new work or a stop.
    ssh_event_add_fd(core->event, core->wake_fd, POLLIN, on_wake, nullptr);
    core->pipes = std::make_unique<ReversePipes>(core->session, core->event, core->routes);
    // Started last, when the session, event and pipes are all in place. The thread borrows the
    // core by raw pointer; disconnect joins it before the Connection lets go of its share.
    core->io = std::thread([c = core.get()] { c->run(); });
    return std::shared_ptr<Connection>(new Connection(core));
}

Connection::~Connection() { disconnect(); }

// Must be called from a thread other than the I/O thread, since a thread cannot join itself. A
// second call returns at once, without waiting for a join still under way.
void Connection::disconnect() {
    {
        std::lock_guard l(core_->mu);
        if (core_->stop) return;
        core_->stop = true;
    }
    // The lock is released before this, so the I/O thread can still take mu while it finishes.
    core_->wake();
    if (core_->io.joinable()) core_->io.join();
    core::log::debug(kConnectionLogTarget, "[ssh] I/O 线程结束");
}

// Blocks without a deadline until the server answers or the operation is failed. Port 0 leaves the
// choice to the server, and the chosen port is returned.
Fallible<std::uint16_t> Connection::listen_forward(const std::string& address, std::uint16_t port) {
    auto waiter = std::make_shared<Waiter<Fallible<std::uint16_t>>>();
    // Tells whether this request has gone out; its address also serves as the mark of who owns the
    // pending global request.
    auto sent = std::make_shared<bool>(false);
    auto core = core_;
    core->post(IoOp{
        [core, waiter, sent, address, port](ssh_session s) {
            // One forward request at a time: libssh tracks a single pending global request.
            if (core->global_request_owner && core->global_request_owner != sent.get()) return false;
            core->global_request_owner = sent.get();
            auto before = core->packet_counter.out_packets;
            int bound = 0;
            int rc = ssh_channel_listen_forward(s, address.c_str(), port, &bound);
            // libssh sends nothing while an earlier keep-alive is unanswered or uncollected; it
            // waits for that one and returns its answer instead. Ask again once it is collected.
            if (core->packet_counter.out_packets != before) *sent = true;
            // The flag stays true over later runs, so a run that sends nothing and only collects
            // the answer still counts as this request's own.
            if (rc == SSH_AGAIN || !*sent) return false;
            core->global_request_owner = nullptr;
            if (rc == SSH_OK) {
                // Asked for 0 with 40123 bound, this gives 40123; asked for 8080 with bound left
                // at 0, it gives 8080.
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

void Connection::set_death_hook(std::function<void()> hook) {
    std::lock_guard l(core_->mu);
    // A hook set after the death is dropped and not called here, so a caller should ask is_dead
    // afterwards.
    if (!core_->dead) core_->death_hook = std::move(hook);
}

// Meant for use after a refused open has given its slot back: with a cap of 10 and five channels
// open, the sixth being refused, the cap becomes 5. It never rises here, and stays at least 1 so
// that an open can still be tried.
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

// Parses the reason code out of libssh's "Channel opening failure: channel N error (R) ...".
int open_failure_reason(const std::string& text) {
    static const std::regex re(R"(error \((\d+)\))");
    std::smatch m;
    if (text.find("Channel opening failure") != std::string::npos && std::regex_search(text, m, re))
        return std::stoi(m[1].str());
    // Zero means no reason was found. A text with "error (2)" gives 2 and is later reported as
    // Refused, while zero becomes Other.
    return 0;
}


// Opens a channel on the I/O thread with `open` (run until it stops answering SSH_AGAIN) and
// waits for the answer until the deadline. A channel holding a slot gives it back when the
// open fails or is abandoned.
std::expected<SessionChannel, ChannelOpenError> open_channel(const std::shared_ptr<ConnectionCore>& core,
                                                             std::shared_ptr<ChannelState> state,
                                                             std::function<int(ssh_channel)> open,
                                                             Clock::time_point deadline) {
    // Whoever learns of the failure last gives the slot back. While the caller still waits,
    // try_set succeeds and the caller does it; once the caller has timed out, try_set fails and
    // the I/O thread does it.
    auto give_back = [core, state] {
        if (state->holds_slot) core->release_slot();
    };
    using Answer = std::expected<void, ChannelOpenError>;
    auto waiter = std::make_shared<Waiter<Answer>>();
    core->post(IoOp{
        [core, state, waiter, open = std::move(open), give_back](ssh_session s) {
            // The operation runs repeatedly, so the channel is made and its callbacks are set on
            // the first run only, before the open is asked for.
            if (!state->channel) {
                state->channel = ssh_channel_new(s);
                if (!state->channel) {
                    if (!waiter->try_set(std::unexpected(ChannelOpenError{ChannelOpenError::Kind::Other, 0, ssh_get_error(s)})))
                        give_back();
                    return true;
                }
                auto& cb = state->callbacks;
                ssh_callbacks_init(&cb);
                // libssh keeps the raw pointers to the state and its callbacks, so the state must
                // outlive the channel or the callbacks must be removed first.
                cb.userdata = state.get();
                cb.channel_data_function = on_session_data;
                cb.channel_eof_function = on_session_eof;
                cb.channel_close_function = on_session_close;
                cb.channel_exit_status_function = on_session_exit_status;
                cb.channel_exit_signal_function = on_session_exit_signal;
                ssh_set_channel_callbacks(state->channel, &cb);
            }
            int rc = open(state->channel);
            if (rc == SSH_AGAIN) return false;
            if (rc == SSH_OK) {
                // Listed before the caller is told, so the core already knows the channel when the
                // caller starts to use it.
                core->channels.push_back(state);
                if (!waiter->try_set(Answer{})) {
                    core->free_channel(*state);
                    give_back();
                }
                return true;
            }
            // The error text is copied before the channel is freed, and the callbacks are removed
            // before the state can go away.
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

// The one deadline covers both the wait for a slot and the open itself.
std::expected<SessionChannel, ChannelOpenError> Connection::open_session_channel(Clock::time_point deadline) {
    auto core = core_;
    {
        std::unique_lock l(core->slot_mu);
        bool got = core->slot_cv.wait_until(l, deadline, [&] {
            return core->dead || core->open_channels < core->channel_cap;
        });
        // Tested before the time-out, so a dead connection is reported as dead and not as busy.
        // dead_reason takes mu while slot_mu is held, so no code may take slot_mu while holding
        // mu.
        if (core->dead) return std::unexpected(ChannelOpenError{ChannelOpenError::Kind::DeadConnection, 0, dead_reason()});
        if (!got) {
            return std::unexpected(ChannelOpenError{ChannelOpenError::Kind::Busy, 0,
                                                    "all channels of this connection are in use"});
        }
        // Counted under the same lock as the test, so two callers cannot both take the last slot.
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
    // Forwarded channels are not counted against the cap, so giving back must skip them.
    state->holds_slot = false;
    return open_channel(
        core_, state,
        [host, port, originator, originator_port](ssh_channel ch) {
            return ssh_channel_open_forward(ch, host.c_str(), port, originator.c_str(), originator_port);
        },
        deadline);
}

// Any packet that arrives after the first run proves the connection alive, not just a keep-alive
// answer: with a baseline of 40, a count of 41 is enough.
bool probe_alive(const std::shared_ptr<ConnectionCore>& core, Clock::time_point deadline) {
    if (core->dead) return false;
    auto waiter = std::make_shared<Waiter<bool>>();
    auto baseline = std::make_shared<std::optional<std::uint64_t>>();
    auto last_send = std::make_shared<Clock::time_point>();
    core->post(IoOp{
        [core, waiter, baseline, last_send, deadline](ssh_session) {
            auto now = Clock::now();
            // Taken on the I/O thread, where the counter is updated, and not when the operation is
            // posted.
            if (!*baseline) *baseline = core->packet_counter.in_packets;
            if (core->packet_counter.in_packets > **baseline) {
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
                core->send_keepalive();
                *last_send = now;
            }
            return false;
        },
        [waiter](const std::string&) { waiter->set(false); }});
    // The extra half second lets the I/O thread give its own verdict at the deadline. No answer
    // even then counts as not alive.
    auto answer = waiter->wait(deadline + std::chrono::milliseconds(500));
    return answer.value_or(false);
}

bool Connection::probe_alive(Clock::time_point deadline) { return ssh::probe_alive(core_, deadline); }

}  // namespace tarnlex::ssh
