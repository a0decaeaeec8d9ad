/*
 * Builds a signed HTTP POST for one provider and turns the answer into a status or an error.
 * `webhook_request` picks the body's shape by provider, adds that provider's signature and sends
 * nothing; `post_webhook` sends the finished request and hands the answer to `evaluate_answer`.
 * The caller supplies the opened secret and the time. With an empty secret the request goes out
 * unsigned, and for Slack and WeCom the secret is not used at all.
 */
#include "notification/webhook.h"

#include <fmt/format.h>

#include <span>

#include "core/json_utils.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "http/probe_text.h"
#include "notification/limits.h"
#include "secrets/digest.h"

namespace tarnlex::notification {
namespace {

std::string lower_hex(std::string_view bytes) {
    // The loop variable is an unsigned char so that bytes from 0x80 up index this table correctly;
    // a signed char would give a negative index. The byte 0xAF becomes "af".
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0f];
    }
    return out;
}

std::int64_t since_epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The text of a refused request: libcurl's cause, or for a URL refused before any connection a
// message naming its host.
std::string transport_text(const http::Error& e, const std::string& url) {
    if (!e.reason.empty()) return e.reason;
    const std::string host = http::url_host(url);
    switch (e.kind) {
        case http::ErrorKind::InvalidUrl: return fmt::format("无效的地址（主机 {}）", host.empty() ? "未知" : host);
        case http::ErrorKind::Insecure: return fmt::format("只允许 https 地址（回环地址除外），主机 {}", host);
        default: return fmt::format("请求主机 {} 失败", host);
    }
}

}  // namespace

// Wraps the raw digest of the function of the same name in `secrets`. The qualifier in the call
// matters: without it this function would call itself. The generic provider skips this wrapper
// because its signature is hex.
std::string hmac_sha256(std::string_view key, std::string_view message) {
    const std::string mac = secrets::hmac_sha256(key, message);
    return core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(mac.data()), mac.size()));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
    // second is borrowed to keep the fraction positive: -1 ns gives secs 0 and frac -1, then secs
    // -1 and frac 999999999, which prints as 23:59:59.999999999 of the day before the epoch.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The coarsest unit that divides the fraction exactly wins. 500000000 ns prints ".500", 250000
    // ns prints ".000250", 1500 ns needs all nine digits as ".000001500", and a whole second
    // prints no fraction.
    if (frac == 0) {
    } else if (frac % 1'000'000 == 0) {
        out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
        out += fmt::format(".{:06}", frac / 1'000);
    } else {
        out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

Result<http::Request> webhook_request(std::string_view provider, const std::string& webhook_url, std::string_view secret,
                                      const std::string& text, const NotificationPayload& p,
                                      std::chrono::system_clock::time_point now) {
    http::Request request;
    request.method = "POST";
    request.url = webhook_url;
    // A token travels in the URL: plain http only to this machine.
    request.require_https = true;
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    // nlohmann's objects keep their keys sorted by byte, which is the order the bodies need.
    nlohmann::json body;
    if (provider == "dingtalk" || provider == "wework") {
        body = {{"msgtype", "text"}, {"text", {{"content", text}}}};
        if (provider == "dingtalk" && !secret.empty()) {
            const std::string ms = std::to_string(since_epoch_ms(now));
            // The secret is both the HMAC key and the second line of the signed message. The
            // Base64 result may hold "+", "/" and "=", which would change meaning in a query,
            // hence the percent encoding. The same `ms` text must go into the signature and the
            // URL, or the two would disagree.
            const std::string sign = http::percent_encode(hmac_sha256(secret, ms + "\n" + std::string(secret)));
            // A URL that already has a query, such as one ending in "?access_token=x", is extended
            // with "&"; a bare one starts its query with "?".
            request.url += fmt::format("{}timestamp={}&sign={}", webhook_url.find('?') == std::string::npos ? "?" : "&", ms, sign);
        }
    } else if (provider == "feishu") {
        body = {{"msg_type", "text"}, {"content", {{"text", text}}}};
        if (!secret.empty()) {
            // Whole seconds here, where DingTalk gets milliseconds: a clock at 1700000000123 ms
            // gives "1700000000". The timestamp is sent as a JSON string, in the same spelling
            // that goes into the signature.
            const std::string secs = std::to_string(since_epoch_ms(now) / 1000);
            body["timestamp"] = secs;
            // The roles differ from DingTalk's: timestamp and secret together form the key, and
            // the message is empty.
            body["sign"] = hmac_sha256(secs + "\n" + std::string(secret), "");
        }
    } else if (provider == "slack") {
        body = {{"text", text}};
    } else if (provider == "generic") {
        body = {{"event", p.event},
                {"provider", p.provider},
                {"session_title", p.session_title},
                {"project_path", p.project_path},
                {"elapsed", p.elapsed},
                {"message_preview", p.message_preview},
                {"text", text},
                {"timestamp", rfc3339_utc(now)}};
    } else {
        return std::unexpected(AppError::custom(core::say("notification.unknown_provider", "未知的 provider: {provider}", {provider})));
    }
    try {
        request.body = core::dump_json(body);
    } catch (const std::exception& e) {
        return std::unexpected(AppError::custom(core::say("notification.webhook_unbuilt", "构造请求失败: {reason}", {e.what()})));
    }
    // Signs the exact bytes that are sent, so this has to follow serialisation, and the body must
    // not change afterwards.
    if (provider == "generic" && !secret.empty())
        request.headers.emplace_back("X-Signature", "sha256=" + lower_hex(secrets::hmac_sha256(secret, request.body)));
    return request;
}

Result<std::uint16_t> evaluate_answer(long status, std::string_view body) {
    // Copied into a string because both error paths below put it into their text.
    const std::string excerpt(core::utf8_prefix(body, limits::kAnswerExcerptChars));
    if (status < 200 || status > 299) return std::unexpected(AppError::custom(fmt::format("HTTP {}: {}", status, excerpt)));
    // A chat service that refuses in a 200 answer says so with a non-zero errcode.
    if (body.find("\"errcode\"") != std::string_view::npos && body.find("\"errcode\":0") == std::string_view::npos)
        return std::unexpected(AppError::custom(core::say("notification.im_error", "IM 返回错误: {reason}", {excerpt})));
    // The range check above leaves 200 to 299, so the narrowing loses nothing.
    return static_cast<std::uint16_t>(status);
}

Result<std::uint16_t> post_webhook(const http::Request& request) {
    auto answer = http::send(request);
    if (!answer) return std::unexpected(AppError::custom(core::say("notification.request_failed", "HTTP 请求失败: {reason}", {transport_text(answer.error(), request.url)})));
    // The answer may hold bytes that are not UTF-8; they are converted first because the excerpt
    // can end up in an error text.
    return evaluate_answer(answer->status, core::lossy_utf8(answer->body));
}

}  // namespace tarnlex::notification
