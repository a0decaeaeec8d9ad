#pragma once
// A DevTools socket kept open for several requests and the events in between (the tab keeper,
// the per-tab session, actions that need a row of requests). Ids count per connection. One
// thread drives it; cancel() may come from any thread.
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

#include "browser/cdp_socket.h"
#include "core/error.h"

namespace tarnlex::browser {

class CdpConversation {
public:
    using EventHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;

    // Failure: "连 CDP ws 失败: " with the cause.
    static Fallible<std::unique_ptr<CdpConversation>> open(std::string_view address, Clock::time_point deadline);

    void on_event(EventHandler handler) { on_event_ = std::move(handler); }

    // Sends a request without waiting for its reply; its id, or the failure text.
    Fallible<int> send(std::string_view method, const nlohmann::json& params);
    // Sends a request and reads until its reply, handing events to the handler meanwhile.
    Fallible<nlohmann::json> call(std::string_view method, const nlohmann::json& params, Clock::time_point deadline);
    using Request = std::pair<std::string_view, nlohmann::json>;
    // Sends the requests at once (DevTools runs them in order) and reads until every reply is in:
    // their results in the same order. One round trip instead of one per request. The first error
    // reply, or the deadline, fails the whole row with call()'s texts for that request.
    Fallible<std::vector<nlohmann::json>> call_all(std::span<const Request> requests, Clock::time_point deadline);
    // Reads until the first event of this method (its params) or the deadline; other events go
    // to the handler. Failures: "[timeout]" at the deadline, "CDP ws 已关闭" at the socket's end.
    Fallible<nlohmann::json> wait_event(std::string_view method, Clock::time_point deadline);
    // Reads until the socket ends, handing events to the handler and replies to on_reply.
    void run(const std::function<void(int id, const nlohmann::json& message)>& on_reply);
    void cancel() { socket_->cancel(); }

    using ReplyHandler = std::function<void(const nlohmann::json& message)>;
    // From any thread while run() reads: the request is written by the reading thread and its
    // reply handed to on_reply there (never when the socket ends first).
    void post(std::string_view method, const nlohmann::json& params, ReplyHandler on_reply);

private:
    explicit CdpConversation(std::unique_ptr<CdpSocket> socket) : socket_(std::move(socket)) {}
    // Hands a reply to the handler its request was posted with; false when none waits for it.
    bool take_posted(int id, const nlohmann::json& message);
    std::unique_ptr<CdpSocket> socket_;
    EventHandler on_event_;
    std::atomic<int> next_id_{1};
    std::mutex replies_mu_;
    std::map<int, ReplyHandler> replies_;
};

}  // namespace tarnlex::browser
