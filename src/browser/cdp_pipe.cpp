/*
 * Shares one pair of pipe descriptors among many listeners. Senders number a request, register who
 * gets its reply and write it as NUL-ended JSON; a detached reader thread splits the incoming
 * bytes, parses them and sorts each message into inboxes by request id, then session id, then
 * browser level. The state is shared by the pipe object and the reader, so it outlives whichever
 * goes first. A failed write or a close only marks the pipe dead and wakes the reader, which then
 * closes the inboxes.
 */
#include "browser/cdp_pipe.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/log.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kPipeLog = "tarnlex_lib::commands::browser";
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kPipeSize = 1024 * 1024;

// Missing, non-string and empty members all come back as an empty view, so a message with no
// session id is treated as browser level. The view is valid only while message is unchanged.
std::string_view text_member(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) return {};
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

// The queue is checked first, so a waiting message is returned even if the deadline has passed or
// the inbox is closed. The loop checks everything again after each wake-up, which also covers
// spurious ones.
std::expected<nlohmann::json, CdpInbox::End> CdpInbox::pop(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            auto message = std::move(queue_.front());
            queue_.pop_front();
            return message;
        }
        if (closed_) return std::unexpected(End::Closed);
        const auto now = Clock::now();
        // A due closing time takes effect here, when a reader looks; until then closed() is false
        // and push() still accepts messages.
        if (close_at_ && now >= *close_at_) {
            closed_ = true;
            return std::unexpected(End::Closed);
        }
        if (deadline && now >= *deadline) return std::unexpected(End::Timeout);
        std::optional<Clock::time_point> until = deadline;
        // Sleeps until the earlier of the two times. With a deadline 30 s away and a closing time
        // 5 s away, it wakes after 5 s and returns Closed, not Timeout.
        if (close_at_ && (!until || *close_at_ < *until)) until = close_at_;
        if (until) cv_.wait_until(lock, *until);
        else cv_.wait(lock);
    }
}

void CdpInbox::push(nlohmann::json message) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        queue_.push_back(std::move(message));
    }
    cv_.notify_all();
}

void CdpInbox::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

void CdpInbox::close_at(Clock::time_point when) {
    {
        std::lock_guard lock(mu_);
        // The closing time can only move earlier. The notify below makes a sleeping reader work
        // out its wake-up time again.
        if (!close_at_ || when < *close_at_) close_at_ = when;
    }
    cv_.notify_all();
}

bool CdpInbox::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

// State behind one pipe. mu guards the three tables and write_mu the outgoing stream; neither is
// taken while the other is held. An inbox's own lock may be taken under mu, and inbox methods
// never call back into this state. The tables hold weak pointers, so listeners own their inboxes
// and an expired entry just receives nothing.
struct CdpPipe::State {
    std::string name;
    std::size_t message_max = CdpPipe::kMessageMax;
    int to_browser = -1;
    int from_browser = -1;
    int wake = -1;  // eventfd: ends the reader's wait when this side closes
    std::atomic<bool> alive{true};
    std::atomic<int> next_id{1};
    std::mutex write_mu;  // one message at a time on the pipe
    std::mutex mu;
    std::map<int, std::weak_ptr<CdpInbox>> replies;                  // request id → who waits for its reply
    std::map<std::string, std::weak_ptr<CdpInbox>, std::less<>> sessions;  // session id → its inbox
    std::vector<std::weak_ptr<CdpInbox>> browser;                   // the browser's own listeners

    // Runs once both the pipe object and the reader thread have let go, so no descriptor is
    // closed, and its number reused, while the reader still polls it.
    ~State() {
        for (int fd : {to_browser, from_browser, wake})
            if (fd >= 0) ::close(fd);
    }

    void end() {
        // Cleared before the tables are collected: listen() and route() check it under mu, so an
        // inbox is either registered in time to be closed below or refused.
        alive = false;
        std::vector<std::shared_ptr<CdpInbox>> all;
        {
            std::lock_guard lock(mu);
            for (auto& [id, w] : replies)
                if (auto i = w.lock()) all.push_back(i);
            for (auto& [id, w] : sessions)
                if (auto i = w.lock()) all.push_back(i);
            for (auto& w : browser)
                if (auto i = w.lock()) all.push_back(i);
            replies.clear();
            sessions.clear();
            browser.clear();
        }
        // Closed outside mu through strong references. An inbox found in several tables is closed
        // more than once, which is harmless.
        for (auto& i : all) i->close();
    }

    // Picks the receivers under mu and delivers after releasing it. A message with an unknown
    // request id or session is dropped.
    void dispatch(nlohmann::json message) {
        if (!message.is_object()) return;
        const auto session = std::string(text_member(message, "sessionId"));
        std::vector<std::shared_ptr<CdpInbox>> to;
        std::shared_ptr<CdpInbox> detached;
        {
            std::lock_guard lock(mu);
            // The request id decides before the session does, so a reply reaches whoever sent the
            // request even when it names another session. Each entry serves one reply.
            if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
                auto it = replies.find(id->get<int>());
                if (it == replies.end()) return;
                if (auto i = it->second.lock()) to.push_back(i);
                replies.erase(it);
            } else if (!session.empty()) {
                auto it = sessions.find(session);
                if (it == sessions.end()) return;
                if (auto i = it->second.lock()) to.push_back(i);
            } else {
                std::erase_if(browser, [](const std::weak_ptr<CdpInbox>& w) { return w.expired(); });
                for (auto& w : browser)
                    if (auto i = w.lock()) to.push_back(i);
                // A session that ended (its page closed or crashed, or it was let go) ends its inbox.
                if (text_member(message, "method") == "Target.detachedFromTarget") {
                    if (auto* params = &message["params"]; params->is_object()) {
                        auto ended = std::string(text_member(*params, "sessionId"));
                        // If frame session F is routed to the inbox of page session P, the end of
                        // F removes only its entry; the end of P closes the inbox.
                        if (auto it = sessions.find(ended); it != sessions.end()) {
                            // A session routed to another's inbox leaves that inbox open.
                            if (auto inbox = it->second.lock(); inbox && inbox->session_id() == ended) detached = inbox;
                            sessions.erase(it);
                        }
                    }
                }
            }
        }
        // Every receiver but the last gets a copy; the last takes the original, so the usual
        // single receiver costs no copy.
        for (std::size_t n = 0; n < to.size(); ++n) to[n]->push(n + 1 == to.size() ? std::move(message) : message);
        if (detached) detached->close();
    }

    // Splits what comes up at the NULs; each message is parsed with the bounded parser, and one
    // that is not JSON or is too deep is dropped (the request waiting for it times out).
    void read_all() {
        // Holds the unfinished tail between reads: after "ab", NUL, "cd", the first message is
        // dispatched and "cd" waits here for its own NUL.
        std::string buffer;
        bool skipping = false;  // inside a message longer than the limit
        std::string chunk(kReadChunk, '\0');
        for (;;) {
            pollfd fds[2] = {{from_browser, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Checked before the pipe, so a close from this side wins over data still unread. The
            // eventfd is never read, so it stays signalled.
            if (fds[1].revents) break;
            const auto n = ::read(from_browser, chunk.data(), chunk.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            std::string_view got(chunk.data(), static_cast<std::size_t>(n));
            while (!got.empty()) {
                const auto nul = got.find('\0');
                const auto part = got.substr(0, nul);
                if (!skipping) buffer.append(part);
                // A message of exactly message_max bytes passes. The size is tested after each
                // piece, so the buffer exceeds the limit by at most one read chunk before its
                // memory is released.
                if (buffer.size() > message_max) {
                    if (!skipping) core::log::warn(kPipeLog, "[browser] {} 路由的 CDP 消息超过 {} 字节，已丢弃", name, message_max);
                    skipping = true;
                    buffer.clear();
                    buffer.shrink_to_fit();
                }
                if (nul == std::string_view::npos) break;
                got.remove_prefix(nul + 1);
                // The NUL ends the oversized message, so the next byte starts a new one that is
                // read normally.
                if (skipping) {
                    skipping = false;
                    continue;
                }
                auto message = core::parse_json(buffer);
                buffer.clear();
                if (message.is_discarded()) {
                    core::log::warn(kPipeLog, "[browser] {} 路由的 CDP 消息无法解析，已丢弃", name);
                    continue;
                }
                dispatch(std::move(message));
            }
        }
        // However the loop ended, readers blocked on an inbox must be released, since nothing more
        // will be delivered.
        end();
    }

    Fallible<void> write(std::string text, Clock::time_point deadline) {
        text.push_back('\0');
        // Held for the whole message, because a partial write followed by another sender's bytes
        // would corrupt both messages.
        std::lock_guard lock(write_mu);
        std::string_view left = text;
        while (!left.empty()) {
            // Tested on each pass, so a sender that was queued behind a failed write gives up
            // without touching the stream.
            if (!alive) return std::unexpected(std::string("the browser's pipe is closed"));
            const auto n = ::write(to_browser, left.data(), left.size());
            if (n > 0) {
                left.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                const auto cause = std::string(std::strerror(errno));
                fail_writes();
                return std::unexpected(cause);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fd{to_browser, POLLOUT, 0};
            // One poll lasts at most 60,000 ms. With 90 s left, the first poll runs out after 60
            // s, the check below finds time remaining and the loop tries again. A remainder under
            // a millisecond counts as 0 and is retried the same way until the deadline passes.
            if (wait <= 0 || ::poll(&fd, 1, static_cast<int>(std::min<long long>(wait, 60'000))) == 0) {
                if (Clock::now() < deadline) continue;
                // Half a message is on the pipe: nothing after it could be read right.
                fail_writes();
                return std::unexpected(std::string("write timed out"));
            }
        }
        return {};
    }

    // Stops further writes at once and leaves closing the inboxes to the reader, which the eventfd
    // wakes. An eventfd takes writes of eight bytes, hence the 64-bit value.
    void fail_writes() {
        alive = false;
        std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

// The state owns both descriptors from here on. The writing end is made non-blocking so that a
// full pipe gives EAGAIN and write() can keep its deadline.
std::shared_ptr<CdpPipe> CdpPipe::start(int to_browser, int from_browser, std::string name, std::size_t message_max) {
    core::ignore_sigpipe_once();  // a browser gone while we write gives EPIPE, not the signal
    std::shared_ptr<CdpPipe> pipe(new CdpPipe());
    auto state = std::make_shared<State>();
    state->name = std::move(name);
    state->message_max = message_max;
    state->to_browser = to_browser;
    state->from_browser = from_browser;
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ::fcntl(to_browser, F_SETFL, ::fcntl(to_browser, F_GETFL) | O_NONBLOCK);
    // Screenshots and captures come up as messages of megabytes: a 1 MiB pipe instead of 64 KiB
    // takes them in a sixteenth of the wake-ups (a refusal leaves the default; nothing depends on it).
    (void)::fcntl(from_browser, F_SETPIPE_SZ, kPipeSize);
    pipe->state_ = state;
    // Without the eventfd the reader could not be stopped, so no thread starts and the caller gets
    // a pipe that already reports itself dead.
    if (state->wake < 0) {
        state->end();
        return pipe;
    }
    // The thread holds the state and not the pipe object; otherwise the destructor that tells it
    // to stop would never run.
    std::thread([state] {
        pthread_setname_np(pthread_self(), "cdp-pipe");
        state->read_all();
    }).detach();
    return pipe;
}

CdpPipe::~CdpPipe() { close(); }

std::shared_ptr<CdpInbox> CdpPipe::listen(const std::string& session_id) {
    auto inbox = std::make_shared<CdpInbox>(session_id);
    std::shared_ptr<CdpInbox> replaced;
    {
        std::lock_guard lock(state_->mu);
        // A dead pipe gives a closed inbox and not null, so callers can read from it and see the
        // end.
        if (!state_->alive) {
            inbox->close();
            return inbox;
        }
        if (session_id.empty()) {
            state_->browser.push_back(inbox);
        } else {
            replaced = state_->sessions[session_id].lock();
            state_->sessions[session_id] = inbox;
        }
    }
    // The older listener of the same session is closed so that its reader does not wait for
    // messages that now go elsewhere.
    if (replaced) replaced->close();
    return inbox;
}

void CdpPipe::forget(const std::shared_ptr<CdpInbox>& inbox) {
    if (!inbox) return;
    {
        std::lock_guard lock(state_->mu);
        if (inbox->session_id().empty()) {
            std::erase_if(state_->browser, [&](const std::weak_ptr<CdpInbox>& w) { return w.expired() || w.lock() == inbox; });
        } else {
            // Matched by inbox and not by session id, which also removes sessions routed here and
            // spares a newer inbox that took over the same id. Expired entries are swept out along
            // the way.
            std::erase_if(state_->sessions, [&](const auto& entry) { return entry.second.expired() || entry.second.lock() == inbox; });
        }
        std::erase_if(state_->replies, [&](const auto& entry) { return entry.second.expired() || entry.second.lock() == inbox; });
    }
    inbox->close();
}

void CdpPipe::route(const std::string& session_id, const std::shared_ptr<CdpInbox>& inbox) {
    std::lock_guard lock(state_->mu);
    // Checked under mu, so no entry can be added once end() has emptied the tables.
    if (state_->alive && !inbox->closed()) state_->sessions[session_id] = inbox;
}

void CdpPipe::unroute(const std::string& session_id, const std::shared_ptr<CdpInbox>& inbox) {
    std::lock_guard lock(state_->mu);
    // Removes the entry only if it still leads to this inbox; another listener may have taken the
    // session over.
    if (auto it = state_->sessions.find(session_id); it != state_->sessions.end() && it->second.lock() == inbox) state_->sessions.erase(it);
}

Fallible<int> CdpPipe::send(const std::shared_ptr<CdpInbox>& inbox, std::string_view method, const nlohmann::json& params,
                            Clock::time_point deadline, const std::function<void(int id)>& before_write) {
    return send_in(inbox ? std::string_view(inbox->session_id()) : std::string_view(), inbox, method, params, deadline, before_write);
}

Fallible<int> CdpPipe::send_in(std::string_view session_id, const std::shared_ptr<CdpInbox>& inbox, std::string_view method,
                               const nlohmann::json& params, Clock::time_point deadline, const std::function<void(int id)>& before_write) {
    // The counter is shared by all sessions, so an id alone identifies a request on this pipe.
    const int id = state_->next_id++;
    // Runs on the calling thread before anything is written, and also when the write then fails,
    // so an id recorded here may get no reply.
    if (before_write) before_write(id);
    nlohmann::ordered_json request;
    request["id"] = id;
    request["method"] = method;
    request["params"] = params.is_null() ? nlohmann::json::object() : params;
    if (!session_id.empty()) request["sessionId"] = session_id;
    // Registered before the write, because the reader thread may dispatch the reply before write()
    // has returned. Without an inbox there is no entry and the reply is dropped.
    if (inbox) {
        std::lock_guard lock(state_->mu);
        state_->replies[id] = inbox;
    }
    if (auto written = state_->write(core::dump_json(request, -1, core::JsonText::utf8_replaced), deadline); !written) {
        std::lock_guard lock(state_->mu);
        // No reply is expected now, so the entry must not linger in the table.
        state_->replies.erase(id);
        return std::unexpected(written.error());
    }
    return id;
}

bool CdpPipe::alive() const { return state_->alive; }

// Returns without waiting for the reader, so inboxes may close slightly later. Calling it again
// does no harm.
void CdpPipe::close() {
    if (!state_) return;
    state_->fail_writes();
}

}  // namespace tarnlex::browser
