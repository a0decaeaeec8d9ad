/*
 * Carries on an exchange of requests, replies and events with a browser over a shared pipe, in one
 * attached page session or at browser level. open() attaches and obtains an inbox; requests go out
 * through the pipe, and the reading methods pop that inbox, telling events from replies to a
 * waiting call and replies to posted requests. A popped message is gone for other readers, so one
 * thread at a time should read, while the handler map has a lock because posting may happen on
 * another thread. Reading ends when the inbox closes.
 */
#include "browser/cdp_conversation.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "browser/cdp_channel.h"
#include "browser/limits.h"

namespace tarnlex::browser {
namespace {

// How long a request waits to be written when the caller gives no deadline of its own.
constexpr auto kWriteLimit = std::chrono::seconds(15);

// The readers below take a message with an empty method as a reply and one with a method as an
// event. The view points into message and must not outlive it.
std::string_view method_of(const nlohmann::json& message) {
    auto m = message.find("method");
    return m != message.end() && m->is_string() ? std::string_view(m->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

Fallible<std::unique_ptr<CdpConversation>> CdpConversation::open(const CdpTarget& target, Clock::time_point deadline) {
    if (!target.pipe || !target.pipe->alive()) return std::unexpected(std::string("连 CDP ws 失败: 浏览器未运行"));
    if (target.target_id.empty())
        return std::unique_ptr<CdpConversation>(new CdpConversation(target.pipe, target.pipe->listen("")));
    // The attach's reply comes to a listener of the browser's own.
    auto browser = target.pipe->listen("");
    auto id = target.pipe->send(browser, "Target.attachToTarget", {{"targetId", target.target_id}, {"flatten", true}}, deadline);
    if (!id) {
        target.pipe->forget(browser);
        return std::unexpected(fmt::format("连 CDP ws 失败: {}", id.error()));
    }
    // The temporary inbox also gets browser-level events, so the loop discards messages until one
    // carries the attach request's id.
    for (;;) {
        auto message = browser->pop(deadline);
        if (!message) {
            target.pipe->forget(browser);
            return std::unexpected(fmt::format("连 CDP ws 失败: {}", message.error() == CdpInbox::End::Timeout ? "attach timed out" : "the browser's pipe is closed"));
        }
        auto got = message->find("id");
        if (got == message->end() || !got->is_number_integer() || got->get<int>() != *id) continue;
        // Every path from here returns, so the temporary inbox is dropped once, ahead of the
        // checks.
        target.pipe->forget(browser);
        if (auto err = message->find("error"); err != message->end())
            return std::unexpected(fmt::format("连 CDP ws 失败: {}", compact(*err)));
        auto* session = json_at(*message, "/result/sessionId");
        if (!session || !session->is_string() || session->get<std::string>().empty())
            return std::unexpected(std::string("连 CDP ws 失败: no session id"));
        // If the pipe died after the reply, listen() returns an inbox that is already closed, and
        // the first read reports the end instead of hanging.
        return std::unique_ptr<CdpConversation>(new CdpConversation(target.pipe, target.pipe->listen(session->get<std::string>())));
    }
}

CdpConversation::~CdpConversation() { cancel(); }

void CdpConversation::detach() {
    // exchange() lets one caller through, so a cancel() after or alongside finish() sends no
    // second request. The request goes out with a null inbox, which puts it at browser level and
    // discards its reply.
    if (detached_.exchange(true) || inbox_->session_id().empty()) return;
    (void)pipe_->send(nullptr, "Target.detachFromTarget", {{"sessionId", inbox_->session_id()}}, Clock::now() + kWriteLimit);
}

void CdpConversation::cancel() {
    detach();
    // Closing the inbox wakes a blocked reader, which still gets the messages already queued
    // before it sees the end.
    pipe_->forget(inbox_);
}

// The closing time is set before detach(), whose write may block for up to kWriteLimit, so the end
// of reading does not hang on that write.
void CdpConversation::finish(Clock::time_point deadline) {
    // The browser's word that the session is gone closes the inbox (the pipe sees to that).
    inbox_->close_at(deadline);
    // No confirmation will come for the browser's own conversation, so its inbox closes now and
    // not at the deadline.
    if (inbox_->session_id().empty()) return pipe_->forget(inbox_);
    detach();
}

// The lambda runs inside send(), before the request is written, so capturing on_reply by reference
// is sound and the handler is stored before the reading thread can meet the reply.
void CdpConversation::post(std::string_view method, const nlohmann::json& params, ReplyHandler on_reply) {
    (void)pipe_->send(inbox_, method, params, Clock::now() + kWriteLimit, [&](int id) {
        if (!on_reply) return;
        std::lock_guard lock(replies_mu_);
        replies_[id] = std::move(on_reply);
    });
}

Fallible<int> CdpConversation::send(std::string_view method, const nlohmann::json& params) {
    auto id = pipe_->send(inbox_, method, params, Clock::now() + kWriteLimit);
    if (!id) return std::unexpected(fmt::format("发 CDP 命令失败: {}", id.error()));
    return *id;
}

Fallible<int> CdpConversation::send_in(std::string_view session, std::string_view method, const nlohmann::json& params,
                                       const std::function<void(int id)>& before_write) {
    // The reply comes to inbox_ whichever session is named, because the pipe matches replies by
    // request id.
    auto id = pipe_->send_in(session.empty() ? std::string_view(inbox_->session_id()) : session, inbox_, method, params,
                             Clock::now() + kWriteLimit, before_write);
    if (!id) return std::unexpected(fmt::format("发 CDP 命令失败: {}", id.error()));
    return *id;
}

Fallible<nlohmann::json> CdpConversation::call(std::string_view method, const nlohmann::json& params, Clock::time_point deadline) {
    const Request request{method, params};
    auto replies = TRY(call_all(std::span(&request, 1), deadline));
    return std::move(replies.front());
}

// Writes all requests first, then places replies by the position of their id. With ids 7, 8 and 9,
// a reply to 8 fills results[1] and missing goes from 3 to 2; a time-out then names the request
// with id 7. An empty row returns an empty vector without reading.
Fallible<std::vector<nlohmann::json>> CdpConversation::call_all(std::span<const Request> requests, Clock::time_point deadline) {
    std::vector<int> ids;
    for (const auto& [method, params] : requests) {
        auto id = TRY(send(method, params));
        ids.push_back(id);
    }
    // An unset optional means still waiting, which keeps it apart from an answered request whose
    // result is JSON null.
    std::vector<std::optional<nlohmann::json>> results(requests.size());
    size_t missing = requests.size();
    while (missing > 0) {
        // Named in a time-out: the first request still waiting for its reply.
        size_t first_waiting = 0;
        while (results[first_waiting]) ++first_waiting;
        const auto method = requests[first_waiting].first;
        auto msg = inbox_->pop(deadline);
        if (!msg) {
            if (msg.error() == CdpInbox::End::Timeout) return std::unexpected(fmt::format("[timeout] CDP {} 超时（未收到响应）", method));
            return std::unexpected(std::string("CDP ws 已关闭，未拿到响应"));
        }
        if (auto m = method_of(*msg); !m.empty()) {
            if (on_event_) on_event_(std::string(m), msg->value("params", nlohmann::json()));
            continue;
        }
        auto got = msg->find("id");
        if (got == msg->end() || !got->is_number_integer()) continue;
        auto at = std::find(ids.begin(), ids.end(), got->get<int>());
        if (at == ids.end()) {
            // A request posted from an event handler meanwhile: its reply is its handler's.
            take_posted(got->get<int>(), *msg);
            continue;
        }
        const auto index = static_cast<size_t>(at - ids.begin());
        // A repeated reply must not lower missing again, or the loop would end with a result
        // unset.
        if (results[index]) continue;
        // Replies to the rest of the row may still arrive after this return; a later call finds
        // their ids unknown and skips them.
        if (auto err = msg->find("error"); err != msg->end())
            return std::unexpected(fmt::format("CDP 命令 {} 出错: {}", requests[index].first, compact(*err)));
        auto result = msg->find("result");
        results[index] = result == msg->end() ? nlohmann::json(nullptr) : std::move(*result);
        --missing;
    }
    std::vector<nlohmann::json> out;
    out.reserve(results.size());
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
}

// The awaited event is returned and not shown to the handler. Replies to requests made with send()
// are discarded while this reads; those to posted requests still reach their handlers.
Fallible<nlohmann::json> CdpConversation::wait_event(std::string_view method, Clock::time_point deadline) {
    for (;;) {
        auto msg = inbox_->pop(deadline);
        if (!msg) {
            if (msg.error() == CdpInbox::End::Timeout) return std::unexpected(fmt::format("[timeout] 等 {} 事件超时", method));
            return std::unexpected(std::string("CDP ws 已关闭"));
        }
        auto m = method_of(*msg);
        if (m.empty()) {
            if (auto id = msg->find("id"); id != msg->end() && id->is_number_integer()) take_posted(id->get<int>(), *msg);
            continue;
        }
        if (m == method) return msg->value("params", nlohmann::json());
        if (on_event_) on_event_(std::string(m), msg->value("params", nlohmann::json()));
    }
}

void CdpConversation::run(const std::function<void(int id, const nlohmann::json& message)>& on_reply) {
    for (;;) {
        auto msg = inbox_->pop(std::nullopt);
        if (!msg) return;
        if (auto m = method_of(*msg); !m.empty()) {
            if (on_event_) on_event_(std::string(m), msg->value("params", nlohmann::json()));
        } else if (auto id = msg->find("id"); id != msg->end() && id->is_number_integer()) {
            // A posted request's own handler comes first; on_reply gets the replies that no
            // handler claims, such as those to send().
            if (!take_posted(id->get<int>(), *msg) && on_reply) on_reply(id->get<int>(), *msg);
        }
    }
}

bool CdpConversation::take_posted(int id, const nlohmann::json& message) {
    ReplyHandler posted;
    {
        std::lock_guard lock(replies_mu_);
        auto it = replies_.find(id);
        if (it == replies_.end()) return false;
        posted = std::move(it->second);
        replies_.erase(it);
    }
    // Called with the lock released, so the handler may itself call post(), which takes the same
    // mutex.
    posted(message);
    return true;
}

}  // namespace tarnlex::browser
