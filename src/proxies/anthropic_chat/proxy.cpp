#include "proxies/anthropic_chat/proxy.h"

#include <fmt/format.h>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "api_config/limits.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "http/client.h"
#include "http/limits.h"
#include "ipc/runtime.h"
#include "proxies/anthropic_chat/stream.h"
#include "proxies/anthropic_wire.h"
#include "proxies/json_fields.h"
#include "proxies/limits.h"

namespace tarnlex::proxies::anthropic_chat {

using nlohmann::json;

struct AnthropicChatProxy::Shared {
    // One client for every upstream call: its kept-alive connections serve the next request.
    std::shared_ptr<http::ConnectionPool> connections = std::make_shared<http::ConnectionPool>();
    mutable std::shared_mutex mu;
    std::optional<ChatUpstream> upstream;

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

// Visible ASCII, spaces and tabs: what may go out again as a header value.
bool plain_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7e)) return false;
    return true;
}

// Compares every byte whatever the first difference, so the time taken tells nothing of where
// two keys part.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned diff = a.size() != b.size() ? 1u : 0u;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

// True when the caller presents the configured key, as x-api-key or as a Bearer token.
bool caller_holds_key(const http::ServerRequest& request, const std::string& key) {
    bool held = false;
    if (const std::string* given = request.header("x-api-key")) held |= same_secret(*given, key);
    if (const std::string* auth = request.header("authorization");
        auth && auth->size() > 7 && core::ascii_lower(std::string_view(*auth).substr(0, 7)) == "bearer ")
        held |= same_secret(core::trim(std::string_view(*auth).substr(7)), key);
    return held;
}

std::optional<std::string> upstream_authorization(const ChatUpstream& upstream, const http::ServerRequest& request) {
    if (upstream.api_key && !upstream.api_key->empty()) return "Bearer " + *upstream.api_key;
    if (const std::string* auth = request.header("authorization"); auth && plain_header_text(*auth)) return *auth;
    if (const std::string* key = request.header("x-api-key"); key && !key->empty() && plain_header_text(*key)) return "Bearer " + *key;
    return std::nullopt;
}

// "msg_" and a version-4 UUID as 32 lower-case hex digits.
std::string new_message_id() {
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    std::uint64_t high = rng(), low = rng();
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return fmt::format("msg_{:016x}{:016x}", high, low);
}

std::string cut_error_body(std::string_view body) {
    std::string text = core::lossy_utf8(body);
    if (core::utf8_length(text) <= limits::kUpstreamErrorChars) return text;
    return std::string(core::utf8_prefix(text, limits::kUpstreamErrorChars)) + "…";
}

http::ServerReply event_stream_reply(std::string body = {}) {
    return {200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, std::move(body)};
}

// One upstream call, on the blocking pool: the answer goes to the responder, streamed as it comes
// when the upstream streams.
struct UpstreamCall {
    http::ReplySender responder;
    http::Request request;
    std::string message_id;
    std::string model;
    bool stream = true;

    void run() && {
        std::optional<http::ReplyStream> sink;
        std::optional<ChatStreamTranslator> translator;
        auto ending = ChatStreamTranslator::Feed::More;
        bool head = false, too_big = false, client_gone = false;
        long status = 0;
        std::string collected;
        http::StreamHandlers handlers;
        handlers.on_head = [&](long code, const http::Headers& headers) {
            head = true;
            status = code;
            std::string type;
            for (const auto& [name, value] : headers)
                if (name == "content-type") type = core::ascii_lower(value);
            if (code < 200 || code > 299 || !stream || type.find("text/event-stream") == std::string::npos) return true;
            sink.emplace(std::move(responder).send_streamed(event_stream_reply()));
            translator.emplace(message_id, model);
            client_gone = !sink->push(translator->opening());
            return !client_gone;
        };
        handlers.on_body = [&](std::string_view bytes) {
            if (translator) {
                // The events of one network read go to the client together: they are all here
                // now, so nothing waits, and the writer is woken once per read instead of once
                // per event.
                std::string events = sink->buffer();
                ending = translator->feed(bytes, events);
                if (!events.empty()) client_gone = !sink->push(std::move(events));
                return ending == ChatStreamTranslator::Feed::More && !client_gone;
            }
            if (collected.size() + bytes.size() > http::limits::kMaxMemoryBody) {
                too_big = true;
                return false;
            }
            collected.append(bytes);
            return true;
        };
        const auto result = http::stream(request, limits::kUpstreamHeadTimeout, handlers);

        if (translator) {
            if (!client_gone) finish_stream(*sink, *translator, ending, result);
            return;  // ending the sink ends the body
        }
        if (!head) {
            if (!result && result.error().kind == http::ErrorKind::Timeout)
                return std::move(responder).send(
                    chat_error(504, "上游 300s 内无响应（base_url 不可达 / 服务未启动 / 模型加载异常慢）"));
            return std::move(responder).send(chat_error(502, "上游请求失败: " + (result ? std::string("无响应") : result.error().cause())));
        }
        const std::string text = result && !too_big ? std::move(collected) : std::string();
        if (status < 200 || status > 299)
            return std::move(responder).send(chat_error(static_cast<int>(status), fmt::format("上游返回 {}: {}", status, cut_error_body(text))));
        json answer;
        try {
            answer = core::parse_json_or_throw(text);
        } catch (const json::exception& e) {
            return std::move(responder).send(chat_error(502, fmt::format("上游响应不是合法 JSON: {}", e.what())));
        }
        const json message = chat_to_message(answer, message_id, model);
        if (stream)
            return std::move(responder).send(event_stream_reply(replay_message_stream(message, message_id, model)));
        std::move(responder).send(http::ServerReply::json(200, message));
    }

    // The end of a live stream: the closing events after "[DONE]"; an Anthropic error event when
    // the upstream sent an error, stopped early or was cut off, so the client does not take the
    // part it got for the whole answer.
    static void finish_stream(http::ReplyStream& sink, ChatStreamTranslator& translator, ChatStreamTranslator::Feed ending,
                              const std::expected<long, http::Error>& result) {
        using Feed = ChatStreamTranslator::Feed;
        switch (ending) {
            case Feed::Done: (void)sink.push(translator.closing()); return;
            case Feed::UpstreamError:
                core::log::warn(kServerLogTarget, "{} 上游在流中返回错误: {}", kTag, translator.upstream_error());
                (void)sink.push(ChatStreamTranslator::error_event("上游返回错误: " + translator.upstream_error()));
                return;
            case Feed::More: {
                const std::string why = result ? std::string("上游流未以 [DONE] 结束") : "上游流中断: " + result.error().cause();
                core::log::warn(kServerLogTarget, "{} {}", kTag, why);
                (void)sink.push(ChatStreamTranslator::error_event(why));
                return;
            }
        }
    }
};

void handle_messages(const std::shared_ptr<Shared>& shared, http::ServerRequest request, http::ReplySender responder) {
    const auto upstream = shared->copy_upstream();
    // A configured key is spent only for a caller that holds it: not for another local user, not
    // for a page.
    if (upstream && upstream->api_key && !upstream->api_key->empty() && !caller_holds_key(request, *upstream->api_key))
        return std::move(responder).send(chat_error(401, "协议转换代理拒绝了请求：API 密钥与当前档案不符"));
    json body;
    try {
        body = core::parse_json_or_throw(request.body);
    } catch (const json::exception& e) {
        return std::move(responder).send(chat_error(400, fmt::format("请求体不是合法 JSON: {}", e.what())));
    }
    const json* stream_flag = member(body, "stream");
    const bool stream = stream_flag && stream_flag->is_boolean() ? stream_flag->get<bool>() : true;
    if (!upstream) return std::move(responder).send(chat_error(503, "协议转换代理未配置上游"));

    UpstreamCall call{std::move(responder), {}, new_message_id(), text_or(member(body, "model"), upstream->model), stream};
    call.request.method = "POST";
    call.request.url = upstream->base_url + "/chat/completions";
    call.request.headers = {{"Content-Type", "application/json"}};
    if (auto auth = upstream_authorization(*upstream, request)) call.request.headers.emplace_back("Authorization", std::move(*auth));
    call.request.body = compact_json(chat_request_body(body, upstream->model, stream));
    call.request.connect_timeout = limits::kUpstreamConnectTimeout;
    call.request.connections = shared->connections;
    ipc::spawn_blocking([call = std::move(call)]() mutable { std::move(call).run(); });
}

FrameConfig chat_frame(const std::shared_ptr<Shared>& shared) {
    FrameConfig config;
    config.label = "协议转换代理";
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
    return config;
}

std::mutex g_chat_proxy_mu;
// Lives for the whole process: nothing stops the proxy at exit.
AnthropicChatProxy* g_chat_proxy = nullptr;

}  // namespace

nlohmann::ordered_json to_json(const ChatProxyStatus& status) {
    return {{"running", status.running},
            {"port", status.port},
            {"upstream", status.upstream ? nlohmann::ordered_json(*status.upstream) : nlohmann::ordered_json(nullptr)},
            {"model", status.model ? nlohmann::ordered_json(*status.model) : nlohmann::ordered_json(nullptr)}};
}

AnthropicChatProxy::AnthropicChatProxy(std::uint32_t port_offset)
    : shared_(std::make_shared<Shared>()), server_(std::make_unique<ProxyServer>(chat_frame(shared_), port_offset)) {}

AnthropicChatProxy::~AnthropicChatProxy() = default;

Fallible<std::uint16_t> AnthropicChatProxy::configure_and_start(std::string_view base_url, std::string_view model,
                                                                std::string_view api_key) {
    {
        std::unique_lock lock(shared_->mu);
        shared_->upstream = ChatUpstream{normalize_base_url(base_url), core::trim_unicode(model),
                                         api_key.empty() ? std::nullopt : std::optional<std::string>(api_key)};
    }
    return start();
}

Fallible<std::uint16_t> AnthropicChatProxy::start() { return server_->start(); }

Fallible<void> AnthropicChatProxy::stop() { return server_->stop(); }

std::optional<ChatUpstream> AnthropicChatProxy::current_upstream() const { return shared_->copy_upstream(); }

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
