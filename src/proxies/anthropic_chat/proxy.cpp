/*
 * Serves Anthropic Messages requests by sending each one to the configured Chat Completions
 * upstream and translating the answer back. A request passes the key check, is parsed, and becomes
 * an UpstreamCall whose callbacks cover a live stream, a whole JSON answer and an error. The
 * routes and the proxy object hold the same Shared, so a new upstream takes effect without a
 * restart of the server. Until configure_and_start has stored an upstream, a well-formed message
 * request is answered with 503.
 */
#include "proxies/anthropic_chat/proxy.h"

#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>

#include "api_config/limits.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "http/client.h"
#include "ipc/runtime.h"
#include "proxies/anthropic_chat/stream.h"
#include "proxies/anthropic_wire.h"
#include "proxies/caller_key.h"
#include "proxies/json_fields.h"
#include "proxies/limits.h"
#include "proxies/upstream_call.h"
#include "secrets/aes_gcm.h"

namespace tarnlex::proxies::anthropic_chat {

using nlohmann::json;

struct AnthropicChatProxy::Shared {
    // One client for every upstream call: its kept-alive connections serve the next request.
    std::shared_ptr<http::ConnectionPool> connections = std::make_shared<http::ConnectionPool>();
    // Guards upstream alone. access_key is written once, in the constructor, before start() can be
    // called, and is read without the lock.
    mutable std::shared_mutex mu;
    std::optional<ChatUpstream> upstream;
    std::string access_key;

    // Hands out a copy, so a request keeps one URL, model and key to its end even if the upstream
    // is replaced meanwhile, and no lock is held during the call.
    std::optional<ChatUpstream> copy_upstream() const {
        std::shared_lock lock(mu);
        return upstream;
    }
};

namespace {

using Shared = AnthropicChatProxy::Shared;

http::ServerReply chat_error(int status, std::string_view message) {
    return anthropic_error_response(status, message, kTag, kServerLogTarget);
}

// The profile's key, else the caller's own credential; never this run's access key, which the
// upstream has no use for.
std::optional<std::string> upstream_authorization(const ChatUpstream& upstream, const http::ServerRequest& request,
                                                  std::string_view access_key) {
    if (upstream.api_key && !upstream.api_key->empty()) return "Bearer " + *upstream.api_key;
    // A caller that identified itself with the access key, under a profile without a key, is sent
    // on with no Authorization header at all.
    if (!access_key.empty() && caller_holds_key(request, access_key)) return std::nullopt;
    // The caller's Authorization header goes on as it stands, scheme included, while an x-api-key
    // of abc becomes "Bearer abc". Text that fails plain_header_text is not forwarded.
    if (const std::string* auth = request.header("authorization"); auth && plain_header_text(*auth)) return *auth;
    if (const std::string* key = request.header("x-api-key"); key && !key->empty() && plain_header_text(*key)) return "Bearer " + *key;
    return std::nullopt;
}

// The live stream: text as it comes; the closing events after "[DONE]", and an Anthropic error
// event when the upstream sent an error, stopped early or was cut off, so the client does not take
// the part it got for the whole answer.
class ChatLive final : public LiveTranslation {
public:
    ChatLive(std::string message_id, std::string model, bool thinking) : translator_(std::move(message_id), std::move(model), thinking) {}
    std::string opening() override { return translator_.opening(); }
    // The outcome is kept for closing(), which picks the last events by it; false tells the caller
    // to read no further.
    bool feed(std::string_view bytes, std::string& events) override {
        ending_ = translator_.feed(bytes, events);
        return ending_ == ChatStreamTranslator::Feed::More;
    }
    // The result of the read counts only while the outcome is still More. After "[DONE]" the
    // answer is complete, and a connection error that follows does not turn it into a failure.
    void closing(const std::expected<long, http::Error>& read, const std::function<bool(std::string_view)>& send) override {
        using Feed = ChatStreamTranslator::Feed;
        switch (ending_) {
            case Feed::Done: (void)send(translator_.closing()); return;
            case Feed::UpstreamError:
                core::log::warn(kServerLogTarget, "{} 上游在流中返回错误: {}", kTag, translator_.upstream_error());
                (void)send(ChatStreamTranslator::error_event("上游返回错误: " + translator_.upstream_error()));
                return;
            case Feed::More: break;
        }
        // Reached when the bytes ended before "[DONE]", or when none came, since ending_ starts as
        // More. A read without an error means the upstream closed early; otherwise the cause is
        // added.
        const std::string why = read ? std::string("上游流未以 [DONE] 结束") : "上游流中断: " + read.error().cause();
        core::log::warn(kServerLogTarget, "{} {}", kTag, why);
        (void)send(ChatStreamTranslator::error_event(why));
    }

private:
    ChatStreamTranslator translator_;
    ChatStreamTranslator::Feed ending_ = ChatStreamTranslator::Feed::More;
};

// The order of the checks decides the answer: a wrong key gives 401 before the body is parsed, and
// a malformed body gives 400 even when no upstream is set. Up to the 503 test, upstream may be
// empty and has to be tested before use.
void handle_messages(const std::shared_ptr<Shared>& shared, http::ServerRequest request, http::ReplySender responder) {
    const auto upstream = shared->copy_upstream();
    // A configured key is spent only for a caller that holds this run's access key (what
    // settings.json carries) or the key itself: not for another local user, not for a page.
    if (upstream && upstream->api_key && !upstream->api_key->empty() &&
        !(!shared->access_key.empty() && caller_holds_key(request, shared->access_key)) && !caller_holds_key(request, *upstream->api_key))
        return std::move(responder).send(chat_error(401, "协议转换代理拒绝了请求：API 密钥与当前档案不符"));
    json body;
    try {
        body = core::parse_json_or_throw(request.body);
    } catch (const json::exception& e) {
        return std::move(responder).send(chat_error(400, fmt::format("请求体不是合法 JSON: {}", e.what())));
    }
    // Only a JSON true asks for a stream; the string "true" or the number 1 counts as false.
    const json* stream_flag = member(body, "stream");
    // Absent means one JSON message, as the Messages API answers.
    const bool stream = stream_flag && stream_flag->is_boolean() && stream_flag->get<bool>();
    const bool thinking = thinking_enabled(body);
    if (!upstream) return std::move(responder).send(chat_error(503, "协议转换代理未配置上游"));

    const std::string message_id = new_prefixed_id("msg_");
    // The reply carries the model name the client asked for, while the request body below is built
    // with the profile's model.
    const std::string model = text_or(member(body, "model"), upstream->model);
    UpstreamCall call{std::move(responder), {}, stream};
    // The callbacks capture by value, because they run after this handler has returned.
    call.live = [message_id, model, thinking] { return std::make_unique<ChatLive>(message_id, model, thinking); };
    // Covers an upstream that answers with one JSON document. A client that asked for a stream
    // still gets events, replayed from the finished message.
    call.whole = [message_id, model, stream, thinking](const json& answer) {
        const json message = chat_to_message(answer, message_id, model, thinking);
        if (stream) return event_stream_reply(replay_message_stream(message, message_id, model));
        return http::ServerReply::json(200, message);
    };
    call.error = chat_error;
    call.request.method = "POST";
    call.request.url = upstream->base_url + "/chat/completions";
    call.request.headers = {{"Content-Type", "application/json"}};
    if (auto auth = upstream_authorization(*upstream, request, shared->access_key))
        call.request.headers.emplace_back("Authorization", std::move(*auth));
    call.request.body = compact_json(chat_request_body(body, upstream->model, stream));
    call.request.connect_timeout = limits::kUpstreamConnectTimeout;
    call.request.connections = shared->connections;
    // The call owns the responder and everything it reads, so the reply is sent from that task and
    // nothing here has to outlive this function.
    ipc::spawn_blocking([call = std::move(call)]() mutable { std::move(call).run(); });
}

// The messages route captures the shared_ptr, so Shared stays alive for a handler even if the
// proxy object goes first. Token counting works from the request body alone and needs neither
// Shared nor an upstream.
FrameConfig chat_frame(const std::shared_ptr<Shared>& shared) {
    FrameConfig config;
    config.label = core::say("proxies.label.chat", "协议转换代理");
    config.tag = std::string(kTag);
    config.log_target = std::string(kLogTarget);
    config.base_port = api_config::limits::kChatProxyBasePort;
    config.routes = {
        {"POST", "/v1/messages",
         [shared](http::ServerRequest request, http::ReplySender reply) { handle_messages(shared, std::move(request), std::move(reply)); }},
        {"POST", "/v1/messages/count_tokens",
         [](http::ServerRequest request, http::ReplySender reply) {
             std::move(reply).send(count_tokens_response(request.body, SystemJoin::Always));
         }},
    };
    config.error = chat_error;
    return config;
}

// Creation tests and sets the pointer under this lock, so two first callers cannot build two
// proxies. The object is not deleted, which keeps the references from instance() valid after the
// lock is released.
std::mutex g_chat_proxy_mu;
// Lives for the whole process: nothing stops the proxy at exit.
AnthropicChatProxy* g_chat_proxy = nullptr;

}  // namespace

nlohmann::ordered_json to_json(const ChatProxyStatus& status) { return core::record_json(status); }
core::RecordType record_type(const ChatProxyStatus*) { return core::record_type_of<ChatProxyStatus>("ChatProxyStatus"); }

// shared_ has to be declared before server_ in the class: members are initialised in that order,
// and chat_frame copies shared_ into the route.
AnthropicChatProxy::AnthropicChatProxy(std::uint32_t port_offset)
    : shared_(std::make_shared<Shared>()), server_(std::make_unique<ProxyServer>(chat_frame(shared_), port_offset)) {
    // 32 random bytes; a key that cannot be made leaves the proxy refusing everyone.
    if (auto bytes = secrets::random_bytes(32)) shared_->access_key = "sk-tarnlex-" + core::base64::encode_url(*bytes);
}

AnthropicChatProxy::~AnthropicChatProxy() = default;

Fallible<std::uint16_t> AnthropicChatProxy::configure_and_start(std::string_view base_url, std::string_view model,
                                                                std::string_view api_key) {
    {
        // The inner scope releases the lock before start(), so requests copying the upstream do
        // not wait for the server to come up.
        std::unique_lock lock(shared_->mu);
        // Replaced as one value, so no request can pair the new URL with the old key.
        shared_->upstream = ChatUpstream{normalize_base_url(base_url), core::trim_unicode(model),
                                         api_key.empty() ? std::nullopt : std::optional<std::string>(api_key)};
    }
    return start();
}

Fallible<std::uint16_t> AnthropicChatProxy::start() { return server_->start(); }

Fallible<void> AnthropicChatProxy::stop() { return server_->stop(); }

std::optional<ChatUpstream> AnthropicChatProxy::current_upstream() const { return shared_->copy_upstream(); }

// The fields are read one after another, not as one snapshot, so a start or stop in between may
// show in some of them. The upstream is reported while stopped too, and its API key is left out.
ChatProxyStatus AnthropicChatProxy::status() const {
    ChatProxyStatus out;
    out.running = server_->running();
    out.port = server_->port();
    if (auto upstream = current_upstream()) {
        out.upstream = upstream->base_url;
        out.model = upstream->model;
    }
    return out;
}

std::uint16_t AnthropicChatProxy::port() const { return server_->port(); }

// The reference is good for as long as the proxy lives, and the key does not change after
// construction.
const std::string& AnthropicChatProxy::access_key() const { return shared_->access_key; }

// The offset is fixed by whoever creates the proxy: after an earlier instance(), init_instance(3)
// leaves offset 0 in force.
void init_instance(std::uint32_t port_offset) {
    std::lock_guard lock(g_chat_proxy_mu);
    if (!g_chat_proxy) g_chat_proxy = new AnthropicChatProxy(port_offset);
}

AnthropicChatProxy& instance() {
    std::lock_guard lock(g_chat_proxy_mu);
    if (!g_chat_proxy) g_chat_proxy = new AnthropicChatProxy(0);
    return *g_chat_proxy;
}

}  // namespace tarnlex::proxies::anthropic_chat
