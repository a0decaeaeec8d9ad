#pragma once
// A DevTools session kept for several requests and the events in between (the tab keeper, the
// per-tab session, actions that need a row of requests): a page session attached over its
// browser's pipe, or the browser's own. One thread drives it; post() and cancel() may come from
// any thread.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/cdp_pipe.h"
#include "core/error.h"

namespace tarnlex::browser {

// A page of a route's browser (target_id), or the browser itself (empty target_id).
struct CdpTarget {
    std::shared_ptr<CdpPipe> pipe;
    std::string target_id;
};

class CdpConversation {
public:
    using EventHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;

    // Attaches a session to the page (none for the browser). Failure: "连 CDP ws 失败: " with the cause.
    static Fallible<std::unique_ptr<CdpConversation>> open(const CdpTarget& target, Clock::time_point deadline);
    // Lets the session go.
    ~CdpConversation();
    CdpConversation(const CdpConversation&) = delete;
    CdpConversation& operator=(const CdpConversation&) = delete;

    void on_event(EventHandler handler) { on_event_ = std::move(handler); }

    // Sends a request without waiting for its reply; its id, or the failure text.
    Fallible<int> send(std::string_view method, const nlohmann::json& params);
    // The session's id (empty for the browser's own).
    const std::string& session_id() const { return inbox_->session_id(); }
    // The messages of a session attached inside this one (a frame's or worker's) are read here
    // too, until released or this session ends.
    void adopt(const std::string& child) { pipe_->route(child, inbox_); }
    void release(const std::string& child) { pipe_->unroute(child, inbox_); }
    // send() in this session (empty) or an adopted one; before_write is told the id first, so
    // the reply can be matched however soon it comes.
    Fallible<int> send_in(std::string_view session, std::string_view method, const nlohmann::json& params,
                          const std::function<void(int id)>& before_write);
    // Sends a request and reads until its reply, handing events to the handler meanwhile.
    Fallible<nlohmann::json> call(std::string_view method, const nlohmann::json& params, Clock::time_point deadline);
    using Request = std::pair<std::string_view, nlohmann::json>;
    // Sends the requests at once (DevTools runs them in order) and reads until every reply is in:
    // their results in the same order. One round trip instead of one per request. The first error
    // reply, or the deadline, fails the whole row with call()'s texts for that request.
    Fallible<std::vector<nlohmann::json>> call_all(std::span<const Request> requests, Clock::time_point deadline);
    // Reads until the first event of this method (its params) or the deadline; other events go
    // to the handler. Failures: "[timeout]" at the deadline, "CDP ws 已关闭" at the session's end.
    Fallible<nlohmann::json> wait_event(std::string_view method, Clock::time_point deadline);
    // Reads until the session ends, handing events to the handler and replies to on_reply.
    void run(const std::function<void(int id, const nlohmann::json& message)>& on_reply);
    // The next message of the session (counted by readers that bound how many they read); none
    // waits until the session's end.
    std::expected<nlohmann::json, CdpInbox::End> next(std::optional<Clock::time_point> deadline) { return inbox_->pop(deadline); }
    // Ends the session at once: waits end, and the browser is told to let it go.
    void cancel();
    // Lets the session go and ends reading once the browser confirms it dropped the session (its
    // overrides gone with it), or at the deadline.
    void finish(Clock::time_point deadline);

    using ReplyHandler = std::function<void(const nlohmann::json& message)>;
    // From any thread while run() reads: the reply is handed to on_reply on the reading thread
    // (never when the session ends first).
    void post(std::string_view method, const nlohmann::json& params, ReplyHandler on_reply);

private:
    CdpConversation(std::shared_ptr<CdpPipe> pipe, std::shared_ptr<CdpInbox> inbox) : pipe_(std::move(pipe)), inbox_(std::move(inbox)) {}
    // Hands a reply to the handler its request was posted with; false when none waits for it.
    bool take_posted(int id, const nlohmann::json& message);
    // Asks the browser to drop the session, once.
    void detach();
    std::shared_ptr<CdpPipe> pipe_;
    std::shared_ptr<CdpInbox> inbox_;
    EventHandler on_event_;
    std::atomic<bool> detached_{false};
    std::mutex replies_mu_;
    std::map<int, ReplyHandler> replies_;
};

}  // namespace tarnlex::browser
