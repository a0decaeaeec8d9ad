#pragma once
// The chat-webhook senders: DingTalk, WeCom, Feishu, Slack and a generic JSON endpoint. Bodies
// are compact JSON with sorted keys and raw UTF-8; messages name the webhook's host only, since
// its path and query hold the token.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/client.h"
#include "notification/channels.h"
#include "notification/payload.h"

namespace tarnlex::notification {

// HMAC-SHA256(key, message) in standard Base64 with its padding.
std::string hmac_sha256(std::string_view key, std::string_view message);
// UTC as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that are exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// The request for one webhook provider (URL, body, headers); `secret` is the opened secret.
Result<http::Request> webhook_request(std::string_view provider, const std::string& webhook_url, std::string_view secret,
                                      const std::string& text, const NotificationPayload& payload,
                                      std::chrono::system_clock::time_point now);
// The verdict on a webhook's answer: the status, or the refusal with up to 200 characters of it.
Result<std::uint16_t> evaluate_answer(long status, std::string_view body);
// Sends the request and judges the answer; a transport failure names the host only.
Result<std::uint16_t> post_webhook(const http::Request& request);

}  // namespace tarnlex::notification
