// A request and its reply as a handler sees them, and the senders that hand a verdict or a reply
// from any thread to the connection's strand, exactly once.
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "http/server_frame.h"

namespace tarnlex::http {

// A sender destroyed unused, for example when the check throws, still delivers a refusal;
// otherwise the connection would go on waiting for a verdict. After send, pending_ is null and
// nothing happens here.
HeadSender::~HeadSender() {
    if (!pending_) return;
    core::log::error(kServerLogTarget, "a request head was dropped without a verdict");
    HeadVerdict refused;
    refused.refusal = ServerReply::text(500, "internal error: the request was not judged");
    std::move(*this).send(std::move(refused));
}

void HeadSender::send(HeadVerdict verdict) && {
    // Emptying the sender first makes a second send do nothing.
    auto pending = std::exchange(pending_, nullptr);
    if (!pending) return;
    {
        // The verdict is stored before the wake-up, because the waiting coroutine looks for it
        // again after each signal.
        std::lock_guard lock(pending->mutex);
        pending->verdict = std::move(verdict);
    }
    (void)pending->wake.try_send(beast::error_code{});
}

// Names compare without regard to ASCII case and the first match wins. The pointer refers into
// `headers`, so it lasts only as long as that entry; null means no such header.
const std::string* ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (core::ascii_lower(key) == core::ascii_lower(name)) return &value;
    return nullptr;
}

ServerReply ServerReply::json(int status, const nlohmann::json& body) {
    return {status, {{"content-type", "application/json"}}, core::dump_json(body, -1, core::JsonText::utf8_replaced)};
}

ServerReply ServerReply::text(int status, std::string body) {
    return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

ReplySender::~ReplySender() {
    if (!pending_) return;
    core::log::error(kServerLogTarget, "a request was dropped without a reply");
    std::move(*this).send(ServerReply::text(500, "internal error: the request was not answered"));
}

void ReplySender::send(ServerReply reply) && {
    auto pending = std::exchange(pending_, nullptr);
    if (!pending) return;
    {
        std::lock_guard lock(pending->mutex);
        pending->reply = std::move(reply);
    }
    (void)pending->wake.try_send(beast::error_code{});
}

// Hands over the head alone, since the body follows as chunks pushed into the returned stream.
ReplyStream ReplySender::send_streamed(ServerReply head) && {
    auto stream = std::make_shared<ReplyStream::State>();
    auto pending = std::exchange(pending_, nullptr);
    head.body.clear();
    if (!pending) {
        stream->gone = true;  // nobody will read this body: the producer stops at its first push
        return ReplyStream(std::move(stream));
    }
    {
        // The connection sets `abandoned` under this same mutex when it closes while waiting. So
        // either it finds the stream stored here and drains it, or the producer learns at once
        // that nobody reads.
        std::lock_guard lock(pending->mutex);
        if (pending->abandoned) {
            stream->gone = true;
            return ReplyStream(std::move(stream));
        }
        // Reply and stream are stored under one lock, as the connection takes both as soon as it
        // sees a reply.
        pending->reply = std::move(head);
        pending->stream = stream;
    }
    (void)pending->wake.try_send(beast::error_code{});
    return ReplyStream(std::move(stream));
}

void ReplySender::upgrade(std::shared_ptr<WebSocketSource> source) && {
    auto pending = std::exchange(pending_, nullptr);
    if (!pending) return;
    {
        std::lock_guard lock(pending->mutex);
        // The 101 marks the answer as present, which ends the connection's wait; if the request
        // was no upgrade, the server replaces it with a 400.
        pending->reply = ServerReply{101, {}, {}};
        pending->upgrade = std::move(source);
    }
    (void)pending->wake.try_send(beast::error_code{});
}

}  // namespace tarnlex::http
