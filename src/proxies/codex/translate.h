#pragma once
// The Codex proxy's translation: a Responses request to a Chat Completions request, a Chat
// Completions answer to a Responses object, and the Responses event frames with the replay of a
// whole object as an event stream. Pure functions of JSON values.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::proxies::codex {

// The body sent to {upstream}/chat/completions for a Responses request.
nlohmann::json chat_request_body(const nlohmann::json& request, bool stream);

// The Responses usage of a Chat usage object (absent or null: zeros; no total: input plus
// output): {"input_tokens", "input_tokens_details": {"cached_tokens"}, "output_tokens",
// "output_tokens_details": {"reasoning_tokens"}, "total_tokens"}.
nlohmann::json map_usage(const nlohmann::json* usage);

// Why an answer that ended with this Chat finish reason is incomplete: "max_output_tokens" for
// "length", "content_filter" for "content_filter"; none for any other (a complete answer).
std::optional<std::string> incomplete_reason(const std::optional<std::string>& finish_reason);

// R0: {"id","object":"response","created_at","status","model","output":[]}.
nlohmann::json response_shell(const std::string& response_id, std::uint64_t created_at, const std::string& model,
                              std::string_view status);

// The Responses object of a Chat Completions answer (the first choice; the answer's model, else
// the requested one): its reasoning as a reasoning item first, the message, the calls; status
// "incomplete" with incomplete_details when the choice stopped at a limit.
nlohmann::json chat_to_response(const nlohmann::json& answer, const std::string& requested_model,
                                const std::string& response_id, std::uint64_t created_at);

// Appends "event: {type}\ndata: {json}\n\n" with "type" and "sequence_number" set in an object
// value, and counts the event.
void sse_frame(std::string& out, std::uint64_t& sequence, std::string_view type, nlohmann::json value);

// A whole Responses object as the event stream of a streamed answer, ended with
// response.incomplete for an incomplete one.
std::string stream_state_events(const nlohmann::json& response);

}  // namespace tarnlex::proxies::codex
