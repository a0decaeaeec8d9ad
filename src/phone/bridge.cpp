/*
 * Passes a phone's prompt, interrupt or activate request to the desktop page as an event. Prompt
 * and interrupt check the session, emit the event with a fresh request id and block until a result
 * event with that id arrives, the time runs out or the client hangs up. The result comes in
 * through a subscription callback that fills a slot shared with the waiting thread under a mutex
 * and wakes it. Activate emits its event and answers without waiting for the page.
 */
#include "phone/bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/cancel_signal.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "ipc/events.h"
#include "phone/audit.h"
#include "phone/limits.h"
#include "sessions/session_store.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kBridgeLogTarget = "tarnlex_lib::remote::sessions";
constexpr std::string_view kNoAnswer = "桌面端没有响应（窗口可能已关闭）";
constexpr std::string_view kDeclined = "桌面端没能处理这条请求";

std::atomic<std::size_t> live_listeners{0};


struct Ack {
    std::string req_id;
    bool ok = false;
    std::optional<std::string> detail;
};

// {req_id, ok, detail?} or [req_id, ok, detail?], also as JSON text; none for anything else.
std::optional<Ack> parse_ack(nlohmann::json payload) {
    // Text is parsed once only: a JSON string that holds another string is still no object or
    // array, and ends as none below.
    if (payload.is_string()) {
        try {
            payload = core::parse_json(payload.get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // These point into `payload`, the function's own copy, so they stay valid until the return.
    // For ["a1", true] `detail` stays null.
    const nlohmann::json *id = nullptr, *ok = nullptr, *detail = nullptr;
    if (payload.is_object()) {
        auto find = [&](const char* key) -> const nlohmann::json* {
            auto it = payload.find(key);
            return it == payload.end() ? nullptr : &*it;
        };
        id = find("req_id");
        ok = find("ok");
        detail = find("detail");
    } else if (payload.is_array() && (payload.size() == 2 || payload.size() == 3)) {
        id = &payload[0];
        ok = &payload[1];
        if (payload.size() == 3) detail = &payload[2];
    }
    if (!id || !id->is_string() || !ok || !ok->is_boolean()) return std::nullopt;
    // A null detail counts as absent; a number or an object there rejects the whole answer.
    if (detail && !detail->is_null() && !detail->is_string()) return std::nullopt;
    Ack ack{id->get<std::string>(), ok->get<bool>(), std::nullopt};
    if (detail && detail->is_string()) ack.detail = detail->get<std::string>();
    return ack;
}

// The request's row, or the answer that ends it (500 unaudited, 404 audited).
std::expected<void, http::ServerReply> require_session(const PhoneRequest& request, const std::string& id, std::string_view action) {
    auto* db = request.ctx.services.db.get();
    if (!db) return std::unexpected(no_database());
    // Two layers: no outer value means the read failed, an empty inner one that no such session
    // exists.
    auto row = sessions::get_session(*db, id);
    if (!row) return std::unexpected(sorted_json(500, {{"error", row.error().display()}}));
    if (!*row) {
        write_audit(db, {request.ip, std::string(action), id, "error", "session not found", std::nullopt});
        return std::unexpected(sorted_json(404, {{"error", "session not found"}}));
    }
    return {};
}

// Emits the request and answers by the page's reply: 200 with `done`, else 502 with the failure.
http::ServerReply bridge(const PhoneRequest& request, const std::string& id, std::string_view action, std::string_view event,
                         nlohmann::json payload, std::chrono::milliseconds timeout, nlohmann::json done) {
    auto req_id = core::new_uuid_v4();
    if (!req_id) return sorted_json(500, {{"error", req_id.error().display()}});
    // The page gets the id as `reqId` but must give it back as `req_id`, or as the first element
    // of an array.
    payload["reqId"] = *req_id;
    auto failure = await_bridge_reply(
        *req_id, timeout, [&] { ipc::emit(event, payload); }, request.http.hang_up.get());
    // Looked at before `failure`, so a wait cut short by the client is not recorded as a page that
    // did not answer; this way out writes no audit row.
    if (request.http.hang_up && request.http.hang_up->cancelled()) return sorted_json(502, {{"error", "client gone"}});
    auto* db = request.ctx.services.db.get();
    if (failure) {
        write_audit(db, {request.ip, std::string(action), id, "error", *failure, std::nullopt});
        return sorted_json(502, {{"error", *failure}});
    }
    write_audit(db, {request.ip, std::string(action), id, "ok", std::nullopt, std::nullopt});
    return sorted_json(200, done);
}

}  // namespace

std::size_t bridge_listeners() { return live_listeners.load(); }

std::optional<std::string> await_bridge_reply(const std::string& req_id, std::chrono::milliseconds timeout,
                                              const std::function<void()>& emit, const core::CancelSignal* hang_up) {
    // The slot: the first matching answer fills it, later ones find it filled.
    struct Slot {
        std::mutex mutex;
        std::condition_variable filled;
        // The outer value says that an answer came; the inner one is the failure text, empty for
        // an acknowledgement.
        std::optional<std::optional<std::string>> outcome;
    };
    // Shared, because the callback keeps its own reference and the slot must live as long as
    // either side uses it.
    auto slot = std::make_shared<Slot>();
    std::optional<std::string> result;
    {
        ++live_listeners;
        auto listener = ipc::subscribe([slot, req_id](const ipc::Event& event) {
            if (event.name != "remote:chat-bridge-result") return;
            auto ack = parse_ack(event.payload);
            // Each waiting request has its own listener and sees the results meant for others too,
            // so the id picks out the right one.
            if (!ack || ack->req_id != req_id) return;
            {
                std::lock_guard lock(slot->mutex);
                if (slot->outcome) return;
                // {ok: false} without a detail stores the `kDeclined` text; {ok: true} stores an
                // empty inner value and drops any detail.
                slot->outcome.emplace(ack->ok ? std::nullopt : std::optional<std::string>(ack->detail.value_or(std::string(kDeclined))));
            }
            slot->filled.notify_all();
        });
        // Runs before the slot's mutex is taken: an answer delivered on this thread during the
        // emit locks that mutex in the callback and would otherwise deadlock.
        emit();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(slot->mutex);
        // The outcome is tested before the deadline, so an answer that came during the emit is
        // returned without waiting, even with a timeout of zero. Testing it again after each
        // wake-up also covers spurious ones, and no wait goes past the deadline.
        while (!slot->outcome) {
            if (hang_up && hang_up->cancelled()) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // Woken by the answer; the slices only look at the client's hang-up.
            slot->filled.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, limits::kBridgeHangUpPoll));
        }
        result = slot->outcome ? *slot->outcome : std::optional<std::string>(std::string(kNoAnswer));
        // Released before the subscription ends, so a callback still running can take the mutex
        // and finish.
        lock.unlock();
        // `listener` goes here: the subscription is removed on every way out.
    }
    // Lowered only after the scope has removed the subscription, as it was raised before
    // subscribing: the count may briefly be too high but does not miss a live listener.
    --live_listeners;
    return result;
}

// Checks go from the body's shape to blank text to the session, so a malformed body gets 422 even
// for an unknown id. The route must define an `id` parameter, since `at` throws without one.
http::ServerReply session_prompt(const PhoneRequest& request) {
    const std::string& id = request.params.at("id");
    auto body = json_value(request.http);
    if (!body) return body.error();
    auto refuse = [](std::string why) {
        return http::ServerReply::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", why));
    };
    // The body is an object or an array: {"text": "hi"} and ["hi"] both submit, ["hi", false] does
    // not. An explicit null for the flag is not the default; it fails the boolean check below.
    nlohmann::json text, submit = true;
    if (body->is_object()) {
        if (!body->contains("text")) return refuse("missing field `text`");
        text = (*body)["text"];
        if (body->contains("append_newline")) submit = (*body)["append_newline"];
    } else if (body->is_array()) {
        if (body->empty() || body->size() > 2)
            return refuse(fmt::format("invalid length {}, expected struct SessionPromptInput with 2 elements", body->size()));
        text = (*body)[0];
        if (body->size() == 2) submit = (*body)[1];
    } else {
        return refuse("invalid type: expected struct SessionPromptInput");
    }
    if (!text.is_string()) return refuse(fmt::format("invalid type: {}, expected a string for `text`", text.type_name()));
    if (!submit.is_boolean()) return refuse(fmt::format("invalid type: {}, expected a boolean for `append_newline`", submit.type_name()));
    // Trimming serves this test only: the page gets the text as it was sent, with its outer
    // blanks. Blank text leaves an audit row, the 422 refusals above do not.
    if (core::trim(text.get<std::string>()).empty()) {
        write_audit(request.ctx.services.db.get(), {request.ip, "session_prompt", id, "error", "empty text", std::nullopt});
        return sorted_json(400, {{"error", "text 不能为空"}});
    }
    if (auto found = require_session(request, id, "session_prompt"); !found) return found.error();
    return bridge(request, id, "session_prompt", "remote:chat-bridge-send", {{"sessionId", id}, {"text", text}, {"submit", submit}},
                  request.ctx.services.bridge_prompt_wait, {{"delivered", true}, {"session_id", id}});
}

// Reads no body; the session id from the route is all the page needs.
http::ServerReply session_interrupt(const PhoneRequest& request) {
    const std::string& id = request.params.at("id");
    if (auto found = require_session(request, id, "session_interrupt"); !found) return found.error();
    return bridge(request, id, "session_interrupt", "remote:chat-bridge-interrupt", {{"sessionId", id}},
                  request.ctx.services.bridge_interrupt_wait, {{"interrupted", true}, {"session_id", id}});
}

http::ServerReply activate_session(const PhoneRequest& request) {
    const std::string& id = request.params.at("id");
    if (auto found = require_session(request, id, "activate_session"); !found) return found.error();
    ipc::emit("remote:activate-session", id);
    core::log::info(kBridgeLogTarget, "[remote] 已请求激活会话 {}", id);
    // "ok" records that the event was emitted, not that the page opened the session.
    write_audit(request.ctx.services.db.get(), {request.ip, "activate_session", id, "ok", std::nullopt, std::nullopt});
    return sorted_json(200, {{"action", "activate-requested"}, {"session_id", id}});
}

}  // namespace tarnlex::phone
