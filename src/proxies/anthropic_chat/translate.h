#pragma once
// The Anthropic-chat proxy's translation: an Anthropic Messages request to a Chat Completions
// request, a Chat Completions answer to an Anthropic message, stop reasons, and a whole message
// written out as an Anthropic event stream. Pure functions of JSON values; every object written
// has its keys in ascending byte order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnlex::proxies::anthropic_chat {

// The upstream a profile configured: base URL normalised, model trimmed, key as given (none when
// the profile's key is empty).
struct ChatUpstream {
    std::string base_url;
    std::string model;
    std::optional<std::string> api_key;
};

// Surrounding white space and trailing '/' removed; a "scheme://host[:port]" without a path gets
// "/v1"; a text without "://" is kept as it is.
std::string normalize_base_url(std::string_view base_url);

// The Chat Completions function of an Anthropic tool; none for a tool without a text name.
std::optional<nlohmann::json> tool_to_chat_function(const nlohmann::json& tool);

// The body sent upstream for the request (model: the configured one unless blank, else the
// request's); a stream asks for the usage.
nlohmann::json chat_request_body(const nlohmann::json& request, const std::string& configured_model, bool stream);

// "tool_use" for "tool_calls", "max_tokens" for "length", "end_turn" for "content_filter"; any
// other reason or none: "tool_use" when tool calls were seen, else "end_turn".
std::string stop_reason(const std::optional<std::string>& finish_reason, bool tool_calls_seen);

// The Anthropic message of a Chat Completions answer: its reasoning as a thinking block first (when
// `thinking`), then text and tool_use blocks; the usage with the cached input apart.
nlohmann::json chat_to_message(const nlohmann::json& answer, const std::string& message_id, const std::string& model,
                               bool thinking = false);

// message_start (input and output tokens 0: the counts come with message_delta).
std::string message_start_events(const std::string& message_id, const std::string& model);

// A converted message as the whole event stream of a streamed answer: each block in its order
// with its whole text in one delta, then message_delta with the stop reason and the usage.
std::string replay_message_stream(const nlohmann::json& message, const std::string& message_id, const std::string& model);

}  // namespace tarnlex::proxies::anthropic_chat
