#pragma once
// One upstream call of a local proxy, on the blocking pool: the upstream's answer head within the
// time limit, then either a live translation of its event stream, sent to the client as it comes,
// or its whole JSON answer turned into the client's answer. The failures every proxy answers the
// same way (transport failure, no head in time, an error status, an answer that is not JSON) go
// out through the proxy's own error reply.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/server.h"
#include "proxies/limits.h"

namespace tarnlex::proxies {

// The live translation of one streamed answer.
class LiveTranslation {
public:
    virtual ~LiveTranslation() = default;
    // The events sent before anything is read upstream.
    virtual std::string opening() = 0;
    // One piece of the upstream body: appends the events it completes to `events`; false once the
    // stream has ended (nothing more is read).
    virtual bool feed(std::string_view bytes, std::string& events) = 0;
    // Sends the last events, once reading stopped (`read` is how the upstream body ended), in as
    // many pieces as the translation likes; `send` turns false once the client has gone.
    virtual void closing(const std::expected<long, http::Error>& read, const std::function<bool(std::string_view)>& send) = 0;
};

struct UpstreamCall {
    http::ReplySender responder;
    http::Request request;  // connections, connect time-out and body set by the proxy
    bool stream = true;     // the client asked for an event stream
    // The translator of an upstream event stream (2xx, text/event-stream, to a streamed request).
    std::function<std::unique_ptr<LiveTranslation>()> live;
    // The answer to a whole JSON upstream answer: the translated object, or its replay as events.
    std::function<http::ServerReply(const nlohmann::json& answer)> whole;
    // The proxy's error answer (logged there).
    std::function<http::ServerReply(int status, std::string_view message)> error;
    // Set: the answer to an upstream error status, which also sees the upstream's body (a proxy
    // whose upstream speaks its client's protocol keeps the error's type and code); else `error`.
    std::function<http::ServerReply(int status, std::string_view message, std::string_view body)> status_error;
    // Set: a 2xx answer to a streamed request is translated live whatever its Content-Type, and a
    // whole one is handed over as text instead of being parsed as JSON (an upstream that always
    // streams, read whole for a client that asked for one object).
    std::function<http::ServerReply(std::string_view text)> whole_text;
    // How long the answer head may take, and what the client is told when it does not come.
    std::chrono::milliseconds head_timeout = limits::kUpstreamHeadTimeout;
    std::string timeout_message = "上游 300s 内无响应（base_url 不可达 / 服务未启动 / 模型加载异常慢）";
    // The error status message: "{status_prefix} {status}: {upstream text}".
    std::string status_prefix = "上游返回";
    // Called with the status before an error status is answered (a proxy's own log line).
    std::function<void(long status)> on_error_status;

    // Blocks until the answer is sent: call it on the blocking pool.
    void run() &&;
};

// 200 with text/event-stream and no-cache: the head of every streamed answer (and a replay's body).
http::ServerReply event_stream_reply(std::string body = {});

// The prefix and the 32 lower-case hex digits of a new version-4 UUID ("msg_…", "resp_…").
std::string new_prefixed_id(std::string_view prefix);

// Visible ASCII, spaces and tabs: what may go out again as a header value.
bool plain_header_text(std::string_view value);

// The upstream's advice on when to try again, forwarded with its error so the client waits as
// long as the server asked instead of its own back-off: its retry-after and retry-after-ms
// headers, else the seconds a back end's usage limit names (error.resets_in_seconds) as
// retry-after.
http::Headers retry_advice(const http::Headers& head, std::string_view body);

// Upstream text as a message keeps it: invalid UTF-8 replaced, at most 800 characters, then "…".
std::string cut_upstream_text(std::string_view text);

}  // namespace tarnlex::proxies
