/*
 * Answers Anthropic Messages requests by translating each one into a streaming request to the
 * Codex back end, paid for with the Codex login. ClaudeCodexProxy::start builds an Upstream and
 * publishes it through Shared; the routes set up by claude_frame take the current one, check the
 * caller's key, parse the body and pass the work to the blocking pool. There answer_messages
 * obtains tokens and runs an UpstreamCall, whose reply goes back through ClaudeLive when
 * streaming, or as one message otherwise. A request keeps the Upstream it began with, so a restart
 * with other options never changes it halfway.
 */
#include "proxies/claude/proxy.h"

#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "http/client.h"
#include "ipc/runtime.h"
#include "proxies/anthropic_wire.h"
#include "proxies/caller_key.h"
#include "proxies/claude/constants.h"
#include "proxies/claude/login.h"
#include "proxies/claude/stream.h"
#include "proxies/claude/translate.h"
#include "proxies/json_fields.h"
#include "proxies/limits.h"
#include "proxies/network_proxy.h"
#include "proxies/upstream_call.h"

namespace tarnlex::proxies::claude {

using nlohmann::json;

namespace {

// One complete configuration, filled in by start and read-only once published, which is why
// handlers read its fields without a lock. The default-built one has an empty access_key, so
// refused turns every caller away until start has run.
struct Upstream {
    std::string model = std::string(kDefaultModel);
    std::string responses_url;
    RefreshEndpoint refresh;
    std::optional<http::Proxy> proxy;
    std::shared_ptr<http::ConnectionPool> connections = std::make_shared<http::ConnectionPool>();
    std::string access_key;
};

// White space goes before slashes: "host/ " first loses its space and then its slash, whereas the
// other order would leave the slash in front of the appended path.
std::string trimmed_base(std::string_view url) {
    return std::string(core::trim_trailing_slashes(core::trim_unicode(url)));
}

}  // namespace

// Owned jointly by the proxy object and the route closures. The mutex guards only the pointer,
// since the Upstream behind it is const.
struct ClaudeCodexProxy::Shared {
    mutable std::shared_mutex mu;
    std::shared_ptr<const Upstream> upstream = std::make_shared<Upstream>();

    // Copies the pointer under the lock; the copy keeps that Upstream alive for its holder even
    // after start has replaced it.
    std::shared_ptr<const Upstream> current() const {
        std::shared_lock lock(mu);
        return upstream;
    }
};

namespace {

using Shared = ClaudeCodexProxy::Shared;

class ClaudeLive final : public LiveTranslation {
public:
    ClaudeLive(std::string message_id, std::string model, bool thinking) : translator_(std::move(message_id), std::move(model), thinking) {}
    std::string opening() override { return {}; }
    bool feed(std::string_view bytes, std::string& events) override {
        translator_.feed(bytes, events);
        return true;
    }
    // A translator that has finished already sent its ending. Otherwise the reason depends on the
    // read: a clean end means the upstream stopped too early, an error gives its cause, and the
    // client receives the translator's closing events instead of a silent cut.
    void closing(const std::expected<long, http::Error>& read, const std::function<bool(std::string_view)>& send) override {
        if (translator_.finished()) return;
        const std::string why = read ? std::string("上游流在完成前结束") : "上游流中断: " + read.error().cause();
        core::log::warn(kServerLogTarget, "{} {}", kTag, why);
        (void)send(translator_.abandon(why));
    }

private:
    ClaudeStreamTranslator translator_;
};

// A fresh hyphenated lower-case UUID per request.
std::string session_id() {
    if (auto id = core::new_uuid_v4()) return *id;
    std::string hex = new_prefixed_id("");
    // Inserting from the back keeps the smaller offsets valid: 32 characters become groups of
    // 8-4-4-4-12. The text needs at least 20 characters, or insert throws.
    for (std::size_t at : {20u, 16u, 12u, 8u}) hex.insert(at, 1, '-');
    return hex;
}

// Runs on the blocking pool: the tokens may need a refresh, which waits for the token endpoint.
void answer_messages(const std::shared_ptr<const Upstream>& upstream, json body, bool stream, http::ReplySender responder) {
    auto tokens = obtain_tokens(upstream->refresh);
    if (!tokens) return std::move(responder).send(claude_error(401, tokens.error()));
    // Tokens can load successfully without an access token, so this is checked apart from the load
    // error; otherwise an empty Bearer header would go upstream.
    if (tokens->access_token.empty())
        return std::move(responder).send(claude_error(401, "auth.json 缺 access_token（当前不是 ChatGPT OAuth 登录？）"));

    const std::string model = upstream->model;
    // Id, model and thinking flag are fixed once here, so the streamed and the whole reply are
    // built from the same values.
    const std::string message_id = new_prefixed_id("msg_");
    const bool thinking = thinking_enabled(body);
    auto request_text = std::make_shared<std::string>(compact_json(responses_request_body(body, model)));
    const std::size_t request_bytes = request_text->size();
    UpstreamCall call{std::move(responder), {}, stream};
    call.live = [message_id, model, thinking] { return std::make_unique<ClaudeLive>(message_id, model, thinking); };
    // For a caller that did not ask for a stream: the final response is picked out of the
    // collected upstream text. None found, or one reporting failure, becomes a 502.
    call.whole_text = [message_id, model, thinking](std::string_view text) {
        const auto final = final_response(text);
        if (!final) return claude_error(502, "未能从 ChatGPT 后端响应中解析出结果");
        if (final->failure) return claude_error(502, "ChatGPT 后端返回失败: " + *final->failure);
        return http::ServerReply::json(200, response_to_message(*final, message_id, model, thinking));
    };
    call.whole = [](const json&) { return claude_error(502, "未能从 ChatGPT 后端响应中解析出结果"); };
    call.error = claude_error;
    call.head_timeout = limits::kClaudeHeadTimeout;
    // The 120s is plain text, not derived from kClaudeHeadTimeout, so both must be changed
    // together.
    call.timeout_message = "ChatGPT 后端 120s 内无响应";
    call.status_prefix = "ChatGPT 后端返回";
    // The request carries the user's conversation: only its size goes to the log.
    call.on_error_status = [request_bytes](long status) {
        core::log::warn(kServerLogTarget, "{} 上游 {} (请求体 {} 字节)", kTag, status, request_bytes);
    };
    call.request.method = "POST";
    call.request.url = upstream->responses_url;
    call.request.headers = {{"Content-Type", "application/json"},
                            {"Authorization", "Bearer " + tokens->access_token},
                            {"Accept", "text/event-stream"},
                            {"OpenAI-Beta", "responses=experimental"},
                            {"originator", "codex_cli_rs"},
                            {"session_id", session_id()}};
    // An account id that is not plain header text is left out, and the request still goes ahead
    // without that header.
    if (tokens->account_id && plain_header_text(*tokens->account_id))
        call.request.headers.emplace_back("chatgpt-account-id", *tokens->account_id);
    call.request.body = *request_text;
    call.request.connect_timeout = limits::kUpstreamConnectTimeout;
    call.request.proxy = upstream->proxy;
    call.request.connections = upstream->connections;
    std::move(call).run();
}

bool refused(const Upstream& upstream, const http::ServerRequest& request) {
    // The empty key is tested first, so a blank configured key can never be matched by a blank one
    // from a caller.
    return upstream.access_key.empty() || !caller_holds_key(request, upstream.access_key);
}

constexpr std::string_view kRefusal = "Claude 代理拒绝了请求：访问令牌缺失或不符";

void handle_messages(const std::shared_ptr<Shared>& shared, http::ServerRequest request, http::ReplySender responder) {
    auto upstream = shared->current();
    // The key is checked before the body is parsed, so a refused caller costs no parsing and never
    // reaches the login.
    if (refused(*upstream, request)) return std::move(responder).send(claude_error(401, kRefusal));
    json body;
    try {
        body = core::parse_json_or_throw(request.body);
    } catch (const json::exception& e) {
        return std::move(responder).send(claude_error(400, fmt::format("请求体不是合法 JSON: {}", e.what())));
    }
    if (!body.is_object()) return std::move(responder).send(claude_error(400, "请求体不是合法 JSON: 顶层不是对象"));
    const json* stream_flag = member(body, "stream");
    // Absent means one JSON message, as the Messages API answers: the upstream streams either way.
    const bool stream = stream_flag && stream_flag->is_boolean() && stream_flag->get<bool>();
    // The lambda is mutable because the body and the responder are moved out of it again when it
    // runs.
    ipc::spawn_blocking([upstream = std::move(upstream), body = std::move(body), stream, responder = std::move(responder)]() mutable {
        answer_messages(upstream, std::move(body), stream, std::move(responder));
    });
}

FrameConfig claude_frame(const std::shared_ptr<Shared>& shared) {
    FrameConfig config;
    config.label = core::say("proxies.label.claude", "Claude 代理");
    config.tag = std::string(kTag);
    config.log_target = std::string(kLogTarget);
    config.base_port = limits::kClaudeProxyBasePort;
    config.routes = {
        {"POST", "/v1/messages",
         [shared](http::ServerRequest request, http::ReplySender reply) { handle_messages(shared, std::move(request), std::move(reply)); }},
        {"POST", "/v1/messages/count_tokens",
         [shared](http::ServerRequest request, http::ReplySender reply) {
             // Counting needs the same key, but it is given only the request body, neither tokens
             // nor the Upstream.
             if (refused(*shared->current(), request)) return std::move(reply).send(claude_error(401, kRefusal));
             std::move(reply).send(count_tokens_response(request.body, SystemJoin::AfterText));
         }},
    };
    config.error = claude_error;
    return config;
}

std::mutex g_claude_proxy_mu;
// Lives for the whole process: nothing stops the proxy at exit.
ClaudeCodexProxy* g_claude_proxy = nullptr;

}  // namespace

http::ServerReply claude_error(int status, std::string_view message) {
    return anthropic_error_response(status, message, kTag, kServerLogTarget);
}

nlohmann::ordered_json to_json(const ClaudeProxyStatus& status) { return core::record_json(status); }
core::RecordType record_type(const ClaudeProxyStatus*) { return core::record_type_of<ClaudeProxyStatus>("ClaudeProxyStatus"); }

ClaudeCodexProxy::ClaudeCodexProxy(std::uint32_t port_offset)
    : shared_(std::make_shared<Shared>()), server_(std::make_unique<ProxyServer>(claude_frame(shared_), port_offset)) {}

ClaudeCodexProxy::~ClaudeCodexProxy() = default;

Fallible<std::uint16_t> ClaudeCodexProxy::start(ClaudeProxyOptions options) {
    auto upstream = std::make_shared<Upstream>();
    if (std::string model = core::trim_unicode(options.model); !model.empty()) upstream->model = std::move(model);
    if (options.outbound_proxy) {
        if (const std::string url = core::trim_unicode(*options.outbound_proxy); !url.empty()) {
            // An unusable proxy address does not fail the start: it is logged, and upstream->proxy
            // stays empty.
            if (auto proxy = build_proxy(url)) upstream->proxy = std::move(*proxy);
            else core::log::warn(kLogTarget, "{} 代理地址无效，将直连: {}", kTag, proxy.error());
        }
    }
    upstream->responses_url = trimmed_base(options.backend_url) + std::string(kResponsesPath);
    // Token refreshes use the same outbound proxy and connection pool as the messages, so this
    // must follow the proxy set-up above.
    upstream->refresh = {trimmed_base(options.auth_url) + std::string(kTokenPath), upstream->proxy, upstream->connections};
    upstream->access_key = std::move(options.access_key);
    {
        // Published before the server starts, so the first request accepted already sees the new
        // key and hosts. The lock ends with this block and is not held while the server starts.
        std::unique_lock lock(shared_->mu);
        shared_->upstream = std::move(upstream);
    }
    return server_->start();
}

// The Upstream stays in place, so status still reports the last model after a stop.
Fallible<void> ClaudeCodexProxy::stop() { return server_->stop(); }

ClaudeProxyStatus ClaudeCodexProxy::status() const { return {server_->running(), server_->port(), shared_->current()->model}; }

std::uint16_t ClaudeCodexProxy::port() const { return server_->port(); }

void init_instance(std::uint32_t port_offset) {
    std::lock_guard lock(g_claude_proxy_mu);
    // Has no effect once an instance exists: if instance() ran first, the offset remains 0.
    if (!g_claude_proxy) g_claude_proxy = new ClaudeCodexProxy(port_offset);
}

ClaudeCodexProxy& instance() {
    std::lock_guard lock(g_claude_proxy_mu);
    if (!g_claude_proxy) g_claude_proxy = new ClaudeCodexProxy(0);
    // The reference outlives the lock safely because the pointer is set once and the object is
    // never deleted.
    return *g_claude_proxy;
}

}  // namespace tarnlex::proxies::claude
