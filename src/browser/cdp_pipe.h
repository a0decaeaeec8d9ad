#pragma once
// The one DevTools connection of a route's Chromium: the pipe it inherited (requests down, replies
// and events up, each message JSON text ended by a NUL byte). Page sessions attached with
// `flatten` share it; this sorts what comes up into inboxes, one per session and any number for
// the browser itself. A reader thread per pipe reads until the browser ends.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::browser {

using Clock = std::chrono::steady_clock;

// Messages for one listener, in arrival order: replies to its requests and the events of its
// session (for the browser's listeners, the events without a session).
class CdpInbox {
public:
    explicit CdpInbox(std::string session_id) : session_id_(std::move(session_id)) {}
    const std::string& session_id() const { return session_id_; }

    enum class End { Timeout, Closed };
    // The next message; none as deadline waits until a message or the end. What arrived before
    // the end is still handed out.
    std::expected<nlohmann::json, End> pop(std::optional<Clock::time_point> deadline);
    void push(nlohmann::json message);
    // No more messages are taken; waits end once the queue is empty.
    void close();
    // The inbox closes by itself at this time if nothing closed it before.
    void close_at(Clock::time_point when);
    bool closed() const;

private:
    const std::string session_id_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> queue_;
    bool closed_ = false;
    std::optional<Clock::time_point> close_at_;
};

class CdpPipe : public std::enable_shared_from_this<CdpPipe> {
public:
    // Takes both descriptors and starts reading. name is for logs ("direct", "tunnel-1").
    // message_max: longer messages are skipped whole (kMessageMax unless a test needs less).
    static std::shared_ptr<CdpPipe> start(int to_browser, int from_browser, std::string name,
                                          std::size_t message_max = kMessageMax);
    ~CdpPipe();
    CdpPipe(const CdpPipe&) = delete;
    CdpPipe& operator=(const CdpPipe&) = delete;

    // An inbox for a session ("" for the browser itself). A session has one inbox; a newer one
    // takes its place.
    std::shared_ptr<CdpInbox> listen(const std::string& session_id);
    // Stops delivering to the inbox (its own session's and the sessions routed to it) and closes it.
    void forget(const std::shared_ptr<CdpInbox>& inbox);
    // The messages of another session (one attached inside the inbox's own) go to the inbox too,
    // until unroute(), the session's end, or forget().
    void route(const std::string& session_id, const std::shared_ptr<CdpInbox>& inbox);
    void unroute(const std::string& session_id, const std::shared_ptr<CdpInbox>& inbox);

    // Writes {"id","method","params"} (with the inbox's "sessionId" when it has one) before the
    // deadline; the reply goes to the inbox (none: the reply is dropped). before_write is told the
    // id first, so whoever waits for the reply knows it before the reply can come. The id, or the
    // cause.
    Fallible<int> send(const std::shared_ptr<CdpInbox>& inbox, std::string_view method, const nlohmann::json& params,
                       Clock::time_point deadline, const std::function<void(int id)>& before_write = nullptr);
    // The same in a session routed to the inbox (session_id), its reply to the inbox.
    Fallible<int> send_in(std::string_view session_id, const std::shared_ptr<CdpInbox>& inbox, std::string_view method,
                          const nlohmann::json& params, Clock::time_point deadline, const std::function<void(int id)>& before_write);

    // False once the browser's end closed or a write failed.
    bool alive() const;
    // Ends the conversation from this side: the reader stops and every inbox closes.
    void close();

    // Messages longer than this are skipped whole (a screenshot of a huge page): 64 MiB.
    static constexpr std::size_t kMessageMax = 64 * 1024 * 1024;

    struct State;

private:
    CdpPipe() = default;
    std::shared_ptr<State> state_;
};

}  // namespace tarnlex::browser
