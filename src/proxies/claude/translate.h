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
// A request that enabled thinking asks for the reasoning's summary. Sampling limits, stop
// sequences, metadata and the thinking budget are not carried over.
nlohmann::ordered_json responses_request_body(const nlohmann::json& request, const std::string& model);

struct FinalResponse {
    nlohmann::json response;
    std::optional<std::string> failure;  // the upstream's reason, when it ended with response.failed
    bool incomplete = false;             // it ended with response.incomplete (cut at the output limit)
};
// The answer an event stream carried: the `response` of its first terminal event
// (completed/incomplete/failed), else the last `response` snapshot seen; none when neither.
std::optional<FinalResponse> final_response(std::string_view event_stream);

// The Messages reply of a final response: thinking (the reasoning's summary, when `thinking`), text
// and tool_use blocks in the order of the output; "max_tokens" for an incomplete response, else
// "tool_use" or "end_turn"; the usage with the cached input apart.
nlohmann::ordered_json response_to_message(const FinalResponse& final, const std::string& message_id, const std::string& model,
                                           bool thinking);

// The upstream's reason a response failed ("上游响应失败" when it gives none); `response` may be null.
std::string failure_reason(const nlohmann::json* response);

}  // namespace tarnlex::proxies::claude
