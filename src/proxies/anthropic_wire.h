#pragma once
// What the two local proxies that answer Anthropic Messages requests share: the error body, one
// server-sent event, the system text of a request and the local token estimate of
// `POST /v1/messages/count_tokens`.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/server.h"

namespace tarnlex::proxies {

// {"error":{"message":m,"type":"api_error"},"type":"error"}
nlohmann::json anthropic_error_body(std::string_view message);
// The error answer: the status and the body above as JSON; logs "{tag} {message}" as a warning.
http::ServerReply anthropic_error_response(int status, std::string_view message, std::string_view tag,
                                           std::string_view log_target);

// "event: {name}\ndata: {compact json}\n\n" ("{}" for data that cannot be serialised).
std::string sse_event(std::string_view name, const nlohmann::json& data);

// How the texts of a `system` array are joined with "\n": between every two (the chat proxy), or
// only once some text has been gathered (the Claude proxy).
enum class SystemJoin { Always, AfterText };
// A text `system`, or the `text` strings of the array's elements in order, joined; else "".
std::string system_text(const nlohmann::json& request, SystemJoin join);

// The estimate count_tokens answers: UTF-8 bytes of the system text, each message's text content
// (or the compact JSON of any other content) and the compact JSON of `tools`, divided by 4, at
// least 1. A body that is not JSON counts as an empty object.
std::int64_t estimate_input_tokens(std::string_view body, SystemJoin join);
// The count_tokens answer: 200 and {"input_tokens": n}.
http::ServerReply count_tokens_response(std::string_view body, SystemJoin join);

// True when the caller presents `key` as x-api-key or as a Bearer token, compared in constant
// time, so the time taken tells nothing of where a wrong key parts from the right one.
bool caller_holds_key(const http::ServerRequest& request, std::string_view key);

}  // namespace tarnlex::proxies
