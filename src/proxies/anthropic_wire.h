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

// The Messages API's error type of an HTTP status, by which the official clients tell a bad
// request from a rate limit or an overloaded server: 400 "invalid_request_error", 401
// "authentication_error", 402 "billing_error", 403 "permission_error", 404 "not_found_error", 413
// "request_too_large", 429 "rate_limit_error", 503 and 529 "overloaded_error", 504
// "timeout_error"; any other 4xx "invalid_request_error", anything else "api_error".
std::string_view anthropic_error_type(int status);
// {"error":{"message":m,"type":type},"type":"error"}; an error in a stream has no status: "api_error".
nlohmann::json anthropic_error_body(std::string_view message, std::string_view type = "api_error");
// The error answer: the status and the body above with the status's type; logs "{tag} {message}"
// as a warning.
http::ServerReply anthropic_error_response(int status, std::string_view message, std::string_view tag,
                                           std::string_view log_target);

// A Messages usage object of counts an OpenAI upstream gave: its input counts the cached tokens,
// which Messages counts apart, so {"cache_read_input_tokens": cached, "input_tokens": input less
// cached (at least 0), "output_tokens": output}.
nlohmann::json anthropic_usage(std::int64_t input, std::int64_t output, std::int64_t cached);

// "event: {name}\ndata: {compact json}\n\n" ("{}" for data that cannot be serialised).
std::string sse_event(std::string_view name, const nlohmann::json& data);

// How the texts of a `system` array are joined with "\n": between every two (the chat proxy), or
// only once some text has been gathered (the Claude proxy).
enum class SystemJoin { Always, AfterText };
// The request asks for the model's thinking: a `thinking` object whose type is not "disabled".
bool thinking_enabled(const nlohmann::json& request);

// A text `system`, or the `text` strings of the array's elements in order, joined; else "".
std::string system_text(const nlohmann::json& request, SystemJoin join);

// The estimate count_tokens answers: UTF-8 bytes of the system text, each message's text content
// (or the compact JSON of any other content) and the compact JSON of `tools`, divided by 4, at
// least 1. A body that is not JSON counts as an empty object.
std::int64_t estimate_input_tokens(std::string_view body, SystemJoin join);
// The count_tokens answer: 200 and {"input_tokens": n}.
http::ServerReply count_tokens_response(std::string_view body, SystemJoin join);

}  // namespace tarnlex::proxies
