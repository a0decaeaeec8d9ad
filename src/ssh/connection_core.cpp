/*
 * Drives one libssh session from a single loop. Each round takes the work other threads posted,
 * pumps the forwarded pipes, steps the ops, checks the timers and then polls, and during the poll
 * libssh calls the callbacks that push messages into the channel queues. A death goes through
 * mark_dead, which fails the pending ops and closes the queues but frees nothing. The loop then
 * stays parked to fail late work until stop is set, and only after that are channels, event and
 * session released.
 */
#include "ssh/connection_core.h"

#include <libssh/server.h>  // ssh_send_keepalive serves clients too
#include <unistd.h>

#include <algorithm>

#include "core/log.h"
#include "ssh/session_handle.h"

namespace tarnlex::ssh {

int on_session_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* st = static_cast<ChannelState*>(user);
    st->push({is_stderr ? ChannelMessage::Kind::ExtendedData : ChannelMessage::Kind::Data,
              std::string(static_cast<const char*>(data), len), -1});
    // The returned count tells libssh how much was consumed; with a smaller one it would keep the
    // rest buffered on the channel.
    return static_cast<int>(len);
}
void on_session_eof(ssh_session, ssh_channel, void* user) {
    static_cast<ChannelState*>(user)->push({ChannelMessage::Kind::Eof, {}, -1});
}
void on_session_close(ssh_session, ssh_channel, void* user) {
    static_cast<ChannelState*>(user)->push({ChannelMessage::Kind::Close, {}, -1});
}
void on_session_exit_status(ssh_session, ssh_channel, int status, void* user) {
    static_cast<ChannelState*>(user)->push({ChannelMessage::Kind::ExitStatus, {}, status});
}
void on_session_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
    static_cast<ChannelState*>(user)->push({ChannelMessage::Kind::ExitSignal, signal ? signal : "?", -1});
}

int on_wake(socket_t fd, int, void*) {
    std::uint64_t n;
    // An eventfd left unread stays readable, so every later poll would return at once.
    [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
    return 0;
}

void ConnectionCore::free_channel(ChannelState& st) {
    if (!st.channel) return;
    // The callback struct lives inside st, so libssh must let go of it before the state can go
    // away.
    ssh_remove_channel_callbacks(st.channel, &st.callbacks);
    if (ssh_channel_is_open(st.channel)) ssh_channel_close(st.channel);
    ssh_channel_free(st.channel);
    st.channel = nullptr;
    // This may drop the last reference to st, so nothing may touch st afterwards.
    std::erase_if(channels, [&](const auto& c) { return c.get() == &st; });
}

void ConnectionCore::mark_dead(std::string reason) {
    std::function<void()> hook;
    {
        std::lock_guard l(mu);
        if (dead) return;
        // Written before the atomic flag, so a thread that sees dead without the lock finds the
        // reason complete.
        dead_reason = reason;
        dead = true;
        // Moved out so that it runs once, and after mu is released: a hook that asks for this
        // connection's state cannot deadlock.
        hook = std::move(death_hook);
    }
    core::log::info(kConnectionLogTarget, "[ssh] 会话结束: {}", reason);
    for (auto& op : ops) op.fail(reason);
    ops.clear();
    for (auto& ch : channels) ch->push({ChannelMessage::Kind::Close, {}, -1});
    {
        std::lock_guard l(slot_mu);
        slot_cv.notify_all();
    }
    if (hook) hook();
}

void ConnectionCore::check_timers() {
    auto now = Clock::now();
    if (packet_counter.in_packets != seen_packets) {
        seen_packets = packet_counter.in_packets;
        last_activity = now;
        silent_keepalives = 0;
    }
    if (now - last_activity >= liveness.inactivity_timeout) {
        mark_dead("inactivity timeout");
        return;
    }
    // Counts from the later of the last packet and the last keep-alive. With an interval of 30 s,
    // a maximum of 3 and a longer inactivity limit, a silent server gets requests at 30, 60 and 90
    // s and the session ends at 120 s.
    auto since = now - std::max(last_activity, last_keepalive);
    if (since >= liveness.keepalive_interval) {
        if (silent_keepalives >= liveness.keepalive_max) {
            mark_dead("keep-alive timeout");
            return;
        }
        send_keepalive();
        ++silent_keepalives;
        last_keepalive = now;
    }
}

// While a forward request is in flight its own answer shows the server alive, so the interval
// still counts towards the keep-alive limit.
void ConnectionCore::send_keepalive() {
    if (!global_request_owner) ssh_send_keepalive(session);
}

void ConnectionCore::run() {
    auto tick = static_cast<int>(std::min(limits::kIoTick, liveness.keepalive_interval / 4).count());
    while (true) {
        {
            std::unique_lock l(mu);
            // A dead session is no longer polled, so the eventfd wakes nobody here; wake() also
            // notifies cv for this wait.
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
        // Unfinished ops and busy pipes advance only by another round, hence the short 10 ms poll.
        // Otherwise the loop sleeps a full tick, at most a quarter of the keep-alive interval.
        int rc = ssh_event_dopoll(event, ops.empty() && !pipes->busy() ? tick : 10);
        if (rc == SSH_ERROR || !ssh_is_connected(session)) {
            mark_dead(ssh_get_error(session));
            continue;
        }
    }
    // Stopping: free every pipe and channel, then the session.
    pipes.reset();
    // Iterates over a copy because free_channel erases from channels; the copied pointers also
    // keep each state alive during the call.
    for (auto& ch : std::vector(channels)) {
        ch->push({ChannelMessage::Kind::Close, {}, -1});
        free_channel(*ch);
    }
    for (auto& op : ops) op.fail("connection closed");
    ops.clear();
    ssh_event_remove_session(event, session);
    ssh_event_remove_fd(event, wake_fd);
    ssh_event_free(event);
    // A dead session's socket is closed by the free alone.
    if (dead) {
        ssh_free(session);
    } else {
        disconnect_and_free(session);
    }
    session = nullptr;
}

}  // namespace tarnlex::ssh
