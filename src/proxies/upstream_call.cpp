/*
 * Makes one upstream request and answers the client exactly once, on one of two paths chosen when
 * the answer head arrives. On the live path the responder becomes a stream and each body read goes
 * through the translator; otherwise the body is collected in memory and answered after the read
 * ends. The helpers build reply heads, ids, error text and retry headers.
 */
#include "proxies/upstream_call.h"

#include <fmt/format.h>
#include <random>

#include "core/json_utils.h"
#include "core/text.h"
#include "http/limits.h"
#include "proxies/limits.h"

namespace tarnlex::proxies {

http::ServerReply event_stream_reply(std::string body) {
    return {200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, std::move(body)};
}

std::string new_prefixed_id(std::string_view prefix) {
    // One generator per thread needs no lock; two draws fill the upper and lower halves of its
    // 64-bit seed.
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    std::uint64_t high = rng(), low = rng();
    // These masks set the UUID version digit to 4 and the top two bits of the second half to 10,
    // so the 17th hex digit is 8, 9, a or b.
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return fmt::format("{}{:016x}{:016x}", prefix, high, low);
}

// Carriage returns and line feeds fail, so a passed value cannot begin another header line. An
// empty value passes.
bool plain_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7e)) return false;
    return true;
}

std::string cut_upstream_text(std::string_view body) {
    std::string text = core::lossy_utf8(body);
    // The limit counts characters, not bytes, so the cut does not split a multi-byte character.
    if (core::utf8_length(text) <= limits::kUpstreamErrorChars) return text;
    return std::string(core::utf8_prefix(text, limits::kUpstreamErrorChars)) + "…";
}

http::Headers retry_advice(const http::Headers& head, std::string_view body) {
    http::Headers advice;
    for (const auto& [name, value] : head)
        if ((name == "retry-after" || name == "retry-after-ms") && plain_header_text(value)) advice.emplace_back(name, value);
    if (!advice.empty()) return advice;
    const nlohmann::json answer = core::parse_json(body);
    // The field may sit under "error" or at the top level: {"error":{"resets_in_seconds":120}} and
    // {"resets_in_seconds":120} both give retry-after 120, while {"error":"busy"} gives no advice.
    const nlohmann::json* error = answer.is_object() ? &answer : nullptr;
    if (error && error->contains("error")) error = &(*error)["error"];
    if (!error || !error->is_object()) return advice;
    const auto seconds = error->find("resets_in_seconds");
    if (seconds != error->end() && seconds->is_number_integer() && seconds->get<std::int64_t>() >= 0)
        advice.emplace_back("retry-after", std::to_string(seconds->get<std::int64_t>()));
    return advice;
}

void UpstreamCall::run() && {
    std::optional<http::ReplyStream> sink;
    std::unique_ptr<LiveTranslation> translator;
    // The handlers set these by reference during http::stream, and the code after it picks the
    // answer from them.
    bool head = false, too_big = false, client_gone = false, more = true;
    long status = 0;
    std::string collected;
    http::Headers error_head;  // an error answer's head, for its retry advice
    http::StreamHandlers handlers;
    handlers.on_head = [&](long code, const http::Headers& headers) {
        head = true;
        status = code;
        std::string type;
        for (const auto& [name, value] : headers)
            if (name == "content-type") type = core::ascii_lower(value);
        // An error body is collected even for a streamed request, because its text goes into the
        // error message.
        if (code < 200 || code > 299) {
            error_head = headers;
            return true;
        }
        if (!stream) return true;
        // A streamed request can still get a plain JSON answer; without a translator it is
        // collected and passed to whole.
        if (!whole_text && type.find("text/event-stream") == std::string::npos) return true;
        // This spends the responder and commits the client to status 200, so a later upstream
        // failure can only be reported by the translator's closing events.
        sink.emplace(std::move(responder).send_streamed(event_stream_reply()));
        translator = live();
        client_gone = !sink->push(translator->opening());
        return !client_gone;
    };
    handlers.on_body = [&](std::string_view bytes) {
        if (translator) {
            // The events of one network read go to the client together: they are all here now, so
            // nothing waits, and the writer is woken once per read instead of once per event.
            std::string events = sink->buffer();
            more = translator->feed(bytes, events);
            // Events are pushed even when feed has just reported the end, so the last read's
            // events are not lost.
            if (!events.empty()) client_gone = !sink->push(std::move(events));
            return more && !client_gone;
        }
        // Checked before appending, so the collected body never exceeds the bound.
        if (collected.size() + bytes.size() > http::limits::kMaxMemoryBody) {
            too_big = true;
            return false;
        }
        collected.append(bytes);
        return true;
    };
    http::StreamControl control;
    control.head_timeout = head_timeout;
    control.read_bytes = limits::kUpstreamReadBytes;
    const auto result = http::stream(request, control, handlers);

    if (translator) {
        // Each piece goes out in the storage of a chunk already written: the closing events of a
        // long answer repeat its whole text.
        if (!client_gone)
            translator->closing(result, [&](std::string_view piece) {
                std::string chunk = sink->buffer();
                chunk.append(piece);
                return sink->push(std::move(chunk));
            });
        return;  // ending the sink ends the body
    }
    // Without a head there is no upstream status to pass on: a timeout becomes 504, any other
    // failure 502.
    if (!head) {
        if (!result && result.error().kind == http::ErrorKind::Timeout)
            return std::move(responder).send(error(504, timeout_message));
        return std::move(responder).send(error(502, "上游请求失败: " + (result ? std::string("无响应") : result.error().cause())));
    }
    // A body that broke off or grew too big is dropped whole. An error status is then still
    // reported, with empty upstream text; a 2xx bound for JSON parsing ends as 502.
    const std::string text = result && !too_big ? std::move(collected) : std::string();
    if (status < 200 || status > 299) {
        // A status outside three digits, such as 1000, is answered as 502, while the message keeps
        // the original number.
        const int answered = status >= 100 && status <= 999 ? static_cast<int>(status) : 502;
        if (on_error_status) on_error_status(status);
        const std::string message = fmt::format("{} {}: {}", status_prefix, status, cut_upstream_text(text));
        http::ServerReply reply = status_error ? status_error(answered, message, text) : error(answered, message);
        // Added after the reply is built, so both status_error and error replies carry the advice.
        for (auto& header : retry_advice(error_head, text)) reply.headers.push_back(std::move(header));
        return std::move(responder).send(std::move(reply));
    }
    if (whole_text) return std::move(responder).send(whole_text(text));
    nlohmann::json answer;
    try {
        answer = core::parse_json_or_throw(text);
    } catch (const nlohmann::json::exception& e) {
        return std::move(responder).send(error(502, fmt::format("上游响应不是合法 JSON: {}", e.what())));
    }
    std::move(responder).send(whole(answer));
}

}  // namespace tarnlex::proxies
