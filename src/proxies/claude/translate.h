#pragma once
// The Claude proxy's translations between Anthropic Messages and OpenAI Responses: the upstream
// request of a Messages request, the final Responses object read out of a whole event stream,
// and that object as one Messages reply. Pure: no I/O, no clock.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::proxies::claude {

// The Responses request: model, stream and store fixed, the gathered system text as
// instructions, the messages as input items, named tools as function tools, the tool choice.
// Sampling limits, stop sequences, metadata and thinking settings are not carried over.
nlohmann::ordered_json responses_request_body(const nlohmann::json& request, const std::string& model);

struct FinalResponse {
    nlohmann::json response;
    std::optional<std::string> failure;  // the upstream's reason, when it ended with response.failed
};
// The answer an event stream carried: the `response` of its first terminal event
// (completed/incomplete/failed), else the last `response` snapshot seen; none when neither.
std::optional<FinalResponse> final_response(std::string_view event_stream);

// The Messages reply of a final response: text and tool_use blocks, "tool_use" or "end_turn".
nlohmann::ordered_json response_to_message(const nlohmann::json& response, const std::string& message_id,
                                           const std::string& model);

// The upstream's reason a response failed ("上游响应失败" when it gives none); `response` may be null.
std::string failure_reason(const nlohmann::json* response);

}  // namespace tarnlex::proxies::claude
