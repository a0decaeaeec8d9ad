#include "proxies/codex/proxy.h"

#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "http/client.h"
#include "ipc/runtime.h"
#include "proxies/caller_key.h"
#include "proxies/codex/stream.h"
#include "proxies/codex/translate.h"
#include "proxies/json_fields.h"
#include "proxies/limits.h"
#include "proxies/upstream_call.h"
#include "secrets/aes_gcm.h"

namespace tarnlex::proxies::codex {

using nlohmann::json;

struct CodexChatProxy::Shared {
    // One client for every upstream call: its kept-alive connections serve the next request.
    std::shared_ptr<http::ConnectionPool> connections = std::make_shared<http::ConnectionPool>();
    // The upstream and its key, read together: a key never goes to another profile's address.
    struct Upstream {
        std::string base_url;
        std::string api_key;
    };
    mutable std::shared_mutex mu;
    std::optional<Upstream> upstream;
    std::string access_key;

    std::optional<Upstream> copy_upstream() const {
        std::shared_lock lock(mu);
        return upstream;
    }
};

namespace {

using Shared = CodexChatProxy::Shared;

// The live stream; the closing events after "[DONE]", response.failed when the upstream sent an
// error, stopped early or was cut off.
class CodexLive final : public LiveTranslation {
public:
    CodexLive(std::string response_id, std::uint64_t created_at, std::string model)
        : translator_(std::move(response_id), created_at, std::move(model)) {}
    std::string opening() override { return translator_.opening(); }
    bool feed(std::string_view bytes, std::string& events) override {
        ending_ = translator_.feed(bytes, events);
        return ending_ == CodexStreamTranslator::Feed::More;
    }
    void closing(const std::expected<long, http::Error>& read, const std::function<bool(std::string_view)>& send) override {
        using Feed = CodexStreamTranslator::Feed;
        std::string why;
        switch (ending_) {
            case Feed::Done: translator_.closing(send); return;
            case Feed::UpstreamError: why = "上游返回错误: " + translator_.upstream_error(); break;
            case Feed::More: why = read ? std::string("上游流未以 [DONE] 结束") : "上游流中断: " + read.error().cause(); break;
        }
        core::log::warn(kServerLogTarget, "{} {}", kTag, why);
        (void)send(translator_.failed(why));
    }

private:
    CodexStreamTranslator translator_;
    CodexStreamTranslator::Feed ending_ = CodexStreamTranslator::Feed::More;
};

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The profile's key, else the caller's own credential; never this run's access key, which the
// upstream has no use for.
std::optional<std::string> upstream_authorization(const std::string& api_key, const http::ServerRequest& request,
                                                  std::string_view access_key) {
    if (!api_key.empty()) return "Bearer " + api_key;
    if (!access_key.empty() && caller_holds_key(request, access_key)) return std::nullopt;
    if (const std::string* auth = request.header("authorization"); auth && plain_header_text(*auth)) return *auth;
    return std::nullopt;
}

void handle_responses(const std::shared_ptr<Shared>& shared, http::ServerRequest request, http::ReplySender responder) {
    const auto upstream = shared->copy_upstream();
    if (!upstream) return std::move(responder).send(codex_error(503, "Codex 代理未配置上游"));
    // A configured key is spent only for a caller that holds this run's access key (what
    // auth.json carries) or the key itself: not for another local user, not for a page.
    if (!upstream->api_key.empty() && !(!shared->access_key.empty() && caller_holds_key(request, shared->access_key)) &&
        !caller_holds_key(request, upstream->api_key))
        return std::move(responder).send(codex_error(401, "Codex 代理拒绝了请求：API 密钥与当前档案不符"));
    json body;
    try {
        body = core::parse_json_or_throw(request.body);
    } catch (const json::exception& e) {
        return std::move(responder).send(codex_error(400, fmt::format("请求体不是合法 JSON: {}", e.what())));
    }
    const json* stream_flag = member(body, "stream");
    // Absent means one JSON object, as the Responses API answers (Codex itself always asks for a stream).
    const bool stream = stream_flag && stream_flag->is_boolean() && stream_flag->get<bool>();
    const std::string model = text_or(member(body, "model"));

    const std::string response_id = new_prefixed_id("resp_");
    const std::uint64_t created_at = unix_seconds();
    UpstreamCall call{std::move(responder), {}, stream};
    call.live = [response_id, created_at, model] { return std::make_unique<CodexLive>(response_id, created_at, model); };
    call.whole = [response_id, created_at, model, stream](const json& answer) {
        const json response = chat_to_response(answer, model, response_id, created_at);
        if (stream) return event_stream_reply(stream_state_events(response));
        return http::ServerReply::json(200, response);
    };
    call.error = [](int status, std::string_view message) { return codex_error(status, message); };
    call.status_error = codex_error;
    call.request.method = "POST";
    call.request.url = upstream->base_url + "/chat/completions";
    call.request.headers = {{"Content-Type", "application/json"}};
    if (auto auth = upstream_authorization(upstream->api_key, request, shared->access_key))
        call.request.headers.emplace_back("Authorization", std::move(*auth));
    call.request.body = compact_json(chat_request_body(body, stream));
    call.request.connect_timeout = limits::kUpstreamConnectTimeout;
    call.request.connections = shared->connections;
    ipc::spawn_blocking([call = std::move(call)]() mutable { std::move(call).run(); });
}

FrameConfig codex_frame(const std::shared_ptr<Shared>& shared) {
    FrameConfig config;
    config.label = core::say("proxies.label.codex", "Codex 代理");
    config.tag = std::string(kTag);
    config.log_target = std::string(kLogTarget);
    config.base_port = limits::kCodexProxyBasePort;
    config.routes = {
        {"POST", "/v1/responses",
         [shared](http::ServerRequest request, http::ReplySender reply) { handle_responses(shared, std::move(request), std::move(reply)); }},
    };
    config.error = [](int status, std::string_view message) { return codex_error(status, message); };
    return config;
}

std::mutex g_codex_proxy_mu;
// Lives for the whole process: nothing stops the proxy at exit.
CodexChatProxy* g_codex_proxy = nullptr;

}  // namespace

http::ServerReply codex_error(int status, std::string_view message, std::string_view upstream_body) {
    core::log::warn(kServerLogTarget, "{} {}", kTag, message);
    // As the OpenAI API types its errors; an upstream that speaks it keeps its own type and code
    // (a client tells a full context window or a spent quota by them).
    json error = {{"message", message},
                  {"type", status == 429 ? "requests" : status >= 500 ? "server_error" : "invalid_request_error"},
                  {"param", nullptr},
                  {"code", status == 429 ? json("rate_limit_exceeded") : status == 401 ? json("invalid_api_key") : json(nullptr)}};
    const json upstream = core::parse_json(upstream_body);
    if (const json* given = member(upstream, "error"); given && given->is_object())
        for (const char* key : {"type", "code", "param"})
            if (const json* value = member(*given, key); value && (value->is_string() || value->is_null())) error[key] = *value;
    return http::ServerReply::json(status, {{"error", std::move(error)}});
}

nlohmann::ordered_json to_json(const CodexProxyStatus& status) { return core::record_json(status); }
core::RecordType record_type(const CodexProxyStatus*) { return core::record_type_of<CodexProxyStatus>("CodexProxyStatus"); }

CodexChatProxy::CodexChatProxy(std::uint32_t port_offset)
    : shared_(std::make_shared<Shared>()), server_(std::make_unique<ProxyServer>(codex_frame(shared_), port_offset)) {
    // 32 random bytes; a key that cannot be made leaves auth.json with the profile's own key.
    if (auto bytes = secrets::random_bytes(32)) shared_->access_key = "sk-tarnlex-" + core::base64::encode_url(*bytes);
}

CodexChatProxy::~CodexChatProxy() = default;

Fallible<std::uint16_t> CodexChatProxy::configure_and_start(std::string_view base_url, std::string_view api_key) {
    std::string base(core::trim_trailing_slashes(core::trim_unicode(base_url)));
    {
        std::unique_lock lock(shared_->mu);
        shared_->upstream = Shared::Upstream{std::move(base), core::trim(api_key)};
    }
    return start();
}

Fallible<std::uint16_t> CodexChatProxy::start() { return server_->start(); }

Fallible<void> CodexChatProxy::stop() { return server_->stop(); }

CodexProxyStatus CodexChatProxy::status() const {
    const auto upstream = shared_->copy_upstream();
    return {server_->running(), server_->port(), upstream ? std::optional(upstream->base_url) : std::nullopt};
}

std::uint16_t CodexChatProxy::port() const { return server_->port(); }

const std::string& CodexChatProxy::access_key() const { return shared_->access_key; }

void init_instance(std::uint32_t port_offset) {
    std::lock_guard lock(g_codex_proxy_mu);
    if (!g_codex_proxy) g_codex_proxy = new CodexChatProxy(port_offset);
}

CodexChatProxy& instance() {
    std::lock_guard lock(g_codex_proxy_mu);
    if (!g_codex_proxy) g_codex_proxy = new CodexChatProxy(0);
    return *g_codex_proxy;
}

}  // namespace tarnlex::proxies::codex
