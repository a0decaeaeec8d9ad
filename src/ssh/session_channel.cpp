/*
 * Offers blocking calls on one SSH channel while the libssh work itself runs as operations posted
 * to the ConnectionCore. A request or write is packed as an IoOp, and the caller sleeps on a
 * Waiter until the operation or its failure handler sets the result. An operation that returns
 * false is unfinished and expects to be run again. Incoming messages take another path: next reads
 * them from the queue in the shared ChannelState, under its mutex. close gives up both shared
 * pointers, after which requests fail at once.
 */
#include "ssh/connection.h"

#include <algorithm>

#include "ssh/connection_core.h"

namespace tarnlex::ssh {

namespace {

// Runs one libssh request on the channel until the server answers.
Fallible<void> channel_request(const std::shared_ptr<ConnectionCore>& core, const std::shared_ptr<ChannelState>& state,
                               std::function<int(ssh_channel)> request) {
    if (!core || !state) return std::unexpected(std::string("channel closed"));
    auto waiter = std::make_shared<Waiter<Fallible<void>>>();
    core->post(IoOp{
        [state, waiter, request = std::move(request)](ssh_session s) {
            // Checked when the operation runs, not when it is posted, because the channel may have
            // been freed in between.
            if (!state->channel) {
                waiter->set(std::unexpected(std::string("channel closed")));
                return true;
            }
            int rc = request(state->channel);
            // The server has not answered yet. Returning false keeps the operation pending, and
            // the same libssh call is made again to pick up the reply.
            if (rc == SSH_AGAIN) return false;
            if (rc == SSH_ERROR) {
                waiter->set(std::unexpected(std::string(ssh_get_error(s))));
            } else {
                waiter->set({});
            }
            return true;
        },
        [waiter](const std::string& why) { waiter->set(std::unexpected(why)); }});
    // There is no deadline: the caller waits until one of the two lambdas above sets the waiter.
    return *waiter->wait(std::nullopt);
}

}  // namespace

SessionChannel::SessionChannel(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

SessionChannel::SessionChannel(SessionChannel&& other) noexcept = default;

SessionChannel& SessionChannel::operator=(SessionChannel&& other) noexcept {
    if (this != &other) {
        // Gives up the channel held so far before the pointers are overwritten; without the
        // self-check above, a self-move would close its own channel.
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
    // Ends only our sending direction; what the server still sends can be read with next.
    return channel_request(core_, state_, [](ssh_channel ch) { return ssh_channel_send_eof(ch); });
}

Fallible<void> SessionChannel::write(std::string_view bytes) {
    if (!core_ || !state_) return std::unexpected(std::string("channel closed"));
    auto waiter = std::make_shared<Waiter<Fallible<void>>>();
    auto data = std::make_shared<std::string>(bytes);
    // Kept outside the single run so that an interrupted write resumes where it stopped: with 100
    // bytes to send and a window of 40, the first run sends 40 and returns false, and a later run
    // goes on from offset 40.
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
    // Close stays at the front, so each later call returns it again at once instead of waiting for
    // ever on a finished channel.
    if (m.kind != ChannelMessage::Kind::Close) state_->queue.pop_front();
    return m;
}

bool SessionChannel::connection_ended() const {
    if (!core_) return false;
    std::lock_guard l(core_->mu);
    return core_->dead || core_->stop;
}

bool SessionChannel::host_answers(Clock::time_point deadline) const {
    // connection_ended answers false when there is no core, hence the separate core_ test; the
    // probe runs only if the connection is not already known to be over.
    return core_ && !connection_ended() && probe_alive(core_, deadline);
}

void SessionChannel::close() {
    if (!core_ || !state_) return;
    // Moving both out first makes a second close, including the destructor's, do nothing.
    auto core = std::move(core_);
    auto state = std::move(state_);
    // next waits for a non-empty queue, so this message lets a waiting reader return.
    state->push({ChannelMessage::Kind::Close, {}, -1});
    // The lambda shares ownership of core and state, so the channel can be freed after this object
    // is gone. Nobody waits for the result, hence the empty failure handler.
    core->post(IoOp{[core, state](ssh_session) {
                      core->free_channel(*state);
                      return true;
                  },
                  [](const std::string&) {}});
    if (state->holds_slot) core->release_slot();
}

}  // namespace tarnlex::ssh
