#include "browser/cdp_conversation.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "browser/cdp_channel.h"

namespace tarnlex::browser {

Fallible<std::unique_ptr<CdpConversation>> CdpConversation::open(std::string_view address, Clock::time_point deadline) {
    auto socket = CdpSocket::open(address, deadline);
    if (!socket) return std::unexpected(fmt::format("连 CDP ws 失败: {}", socket.error().message));
    return std::unique_ptr<CdpConversation>(new CdpConversation(std::move(*socket)));
}

namespace {

std::string request_text(int id, std::string_view method, const nlohmann::json& params) {
    nlohmann::ordered_json request;
    request["id"] = id;
    request["method"] = method;
    request["params"] = params.is_null() ? nlohmann::json::object() : params;
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void CdpConversation::post(std::string_view method, const nlohmann::json& params, ReplyHandler on_reply) {
    int id = next_id_++;
    if (on_reply) {
        std::lock_guard lock(replies_mu_);
        replies_[id] = std::move(on_reply);
    }
    socket_->post_text(request_text(id, method, params));
}

Fallible<int> CdpConversation::send(std::string_view method, const nlohmann::json& params) {
    int id = next_id_++;
    auto sent = socket_->send_text(request_text(id, method, params), Clock::now() + std::chrono::seconds(15));
    if (!sent) return std::unexpected(fmt::format("发 CDP 命令失败: {}", sent.error().message));
    return id;
}

Fallible<nlohmann::json> CdpConversation::call(std::string_view method, const nlohmann::json& params, Clock::time_point deadline) {
    const Request request{method, params};
    auto replies = call_all(std::span(&request, 1), deadline);
    if (!replies) return std::unexpected(replies.error());
    return std::move(replies->front());
}

Fallible<std::vector<nlohmann::json>> CdpConversation::call_all(std::span<const Request> requests, Clock::time_point deadline) {
    std::vector<int> ids;
    for (const auto& [method, params] : requests) {
        auto id = send(method, params);
        if (!id) return std::unexpected(id.error());
        ids.push_back(*id);
    }
    std::vector<std::optional<nlohmann::json>> results(requests.size());
    size_t missing = requests.size();
    while (missing > 0) {
        // Named in a time-out: the first request still waiting for its reply.
        size_t first_waiting = 0;
        while (results[first_waiting]) ++first_waiting;
        const auto method = requests[first_waiting].first;
        auto frame = socket_->read(deadline);
        if (!frame) {
            if (frame.error().kind == SocketFailure::Timeout)
                return std::unexpected(fmt::format("[timeout] CDP {} 超时（未收到响应）", method));
            if (frame.error().kind == SocketFailure::Closed) return std::unexpected(std::string("CDP ws 已关闭，未拿到响应"));
            return std::unexpected(fmt::format("读 CDP 响应失败: {}", frame.error().message));
        }
        if (frame->kind != FrameKind::Text) continue;
        nlohmann::json msg = nlohmann::json::parse(frame->data, nullptr, false);
        if (!msg.is_object()) continue;
        if (auto m = msg.find("method"); m != msg.end() && m->is_string()) {
            if (on_event_) on_event_(m->get<std::string>(), msg.value("params", nlohmann::json()));
            continue;
        }
        auto got = msg.find("id");
        if (got == msg.end() || !got->is_number_integer()) continue;
        auto at = std::find(ids.begin(), ids.end(), got->get<int>());
        if (at == ids.end()) {
            // A request posted from an event handler meanwhile: its reply is its handler's.
            take_posted(got->get<int>(), msg);
            continue;
        }
        const auto index = static_cast<size_t>(at - ids.begin());
        if (results[index]) continue;
        if (auto err = msg.find("error"); err != msg.end())
            return std::unexpected(fmt::format("CDP 命令 {} 出错: {}", requests[index].first, compact(*err)));
        auto result = msg.find("result");
        results[index] = result == msg.end() ? nlohmann::json(nullptr) : std::move(*result);
        --missing;
    }
    std::vector<nlohmann::json> out;
    out.reserve(results.size());
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
}

Fallible<nlohmann::json> CdpConversation::wait_event(std::string_view method, Clock::time_point deadline) {
    for (;;) {
        auto frame = socket_->read(deadline);
        if (!frame) {
            if (frame.error().kind == SocketFailure::Timeout) return std::unexpected(fmt::format("[timeout] 等 {} 事件超时", method));
            if (frame.error().kind == SocketFailure::Closed) return std::unexpected(std::string("CDP ws 已关闭"));
            return std::unexpected(fmt::format("读事件失败: {}", frame.error().message));
        }
        if (frame->kind != FrameKind::Text) continue;
        nlohmann::json msg = nlohmann::json::parse(frame->data, nullptr, false);
        if (!msg.is_object()) continue;
        auto m = msg.find("method");
        if (m == msg.end() || !m->is_string()) continue;
        if (*m == method) return msg.value("params", nlohmann::json());
        if (on_event_) on_event_(m->get<std::string>(), msg.value("params", nlohmann::json()));
    }
}

void CdpConversation::run(const std::function<void(int id, const nlohmann::json& message)>& on_reply) {
    for (;;) {
        auto frame = socket_->read(std::nullopt);
        if (!frame) return;
        if (frame->kind != FrameKind::Text) continue;
        nlohmann::json msg = nlohmann::json::parse(frame->data, nullptr, false);
        if (!msg.is_object()) continue;
        if (auto m = msg.find("method"); m != msg.end() && m->is_string()) {
            if (on_event_) on_event_(m->get<std::string>(), msg.value("params", nlohmann::json()));
        } else if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
            if (!take_posted(id->get<int>(), msg) && on_reply) on_reply(id->get<int>(), msg);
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
    posted(message);
    return true;
}

}  // namespace tarnlex::browser
