/*
 * Converts in both directions between Messages and Responses JSON. For a request, the messages are
 * walked in order, system text being gathered into one instructions string while the rest is
 * appended to a flat list of input items. For an answer, final_response() picks one response
 * object out of the recorded event stream, and response_to_message() turns that object's output
 * items into content blocks. Tool call ids pass through unchanged both ways, which is what ties a
 * later tool result to its call.
 */
#include "proxies/claude/translate.h"

#include "core/json_utils.h"
#include "proxies/anthropic_wire.h"
#include "proxies/json_fields.h"
#include "proxies/sse_lines.h"

namespace tarnlex::proxies::claude {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Responses carries call arguments as a string holding JSON, so the input object is serialised; a
// tool_use without input gives "{}", which still parses as an object.
std::string compact_or_empty_object(const json* value) { return value ? compact_json(*value) : std::string("{}"); }

// The output of a tool_result: its text, the joined texts of an array, or any other value as JSON.
std::string tool_result_output(const json* content) {
    // A tool_result may have no content; its output is then an empty string, and the call still
    // gets its answer item.
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) {
        std::string out;
        for (const auto& part : *content) out += text_or(member(part, "text"));
        // Parts are joined with nothing between them: "a" and "b" give "ab".
        return out;
    }
    return compact_json(*content);
}

// Adds one message to the request being built. A single message can yield several input items,
// because tool calls and results are items of their own in Responses, not parts of a message.
void append_message(const json& message, std::string& instructions, ordered_json& input) {
    const std::string role = text_or(member(message, "role"), "user");
    const json* content = member(message, "content");
    if (role == "system") {
        if (!content) return;
        // Wrapped as a "system" member so that system_text() reads it the way it reads the
        // request's own system field.
        const std::string text = system_text(json{{"system", *content}}, SystemJoin::AfterText);
        // The newline goes in only between two non-empty texts, so an empty system message leaves
        // no blank line.
        if (!instructions.empty() && !text.empty()) instructions += '\n';
        instructions += text;
        return;
    }
    // Responses distinguishes text the model wrote from text it was given, so earlier assistant
    // turns are sent as output_text.
    const char* text_type = role == "assistant" ? "output_text" : "input_text";
    if (content && content->is_string()) {
        input.push_back({{"type", "message"}, {"role", role}, {"content", ordered_json::array({{{"type", text_type}, {"text", *content}}})}});
        return;
    }
    if (!content || !content->is_array()) return;
    // Collects consecutive text and image parts into one message. The blocks text A, tool_use,
    // text B become three items: message A, the function_call, message B.
    ordered_json pending = ordered_json::array();
    const auto flush = [&] {
        // Without this check a message made up of tool blocks alone would also produce messages
        // with empty content.
        if (pending.empty()) return;
        input.push_back({{"type", "message"}, {"role", role}, {"content", std::move(pending)}});
        // The array was moved out above, so it is made anew before further parts are added.
        pending = ordered_json::array();
    };
    for (const auto& block : *content) {
        const std::string type = text_or(member(block, "type"));
        if (type == "text") {
            if (const json* text = member(block, "text"); text && text->is_string())
                pending.push_back({{"type", text_type}, {"text", *text}});
        } else if (type == "image") {
            const json* source = member(block, "source");
            const std::string media = text_or(source ? member(*source, "media_type") : nullptr, "image/png");
            const std::string data = text_or(source ? member(*source, "data") : nullptr);
            // Image bytes travel inline as a data URL: media type image/jpeg with data AAAA gives
            // "data:image/jpeg;base64,AAAA".
            pending.push_back({{"type", "input_image"}, {"image_url", "data:" + media + ";base64," + data}});
        } else if (type == "tool_use") {
            // Text gathered so far must go in first, or it would end up after the call it
            // preceded.
            flush();
            input.push_back({{"type", "function_call"},
                             {"call_id", text_or(member(block, "id"))},
                             {"name", text_or(member(block, "name"))},
                             {"arguments", compact_or_empty_object(member(block, "input"))}});
        } else if (type == "tool_result") {
            // As for tool_use, this keeps the result in its place among the message's texts.
            flush();
            input.push_back({{"type", "function_call_output"},
                             {"call_id", text_or(member(block, "tool_use_id"))},
                             {"output", tool_result_output(member(block, "content"))}});
        }
    }
    // Writes the parts after the last tool block, or the whole message when it had none.
    flush();
}

}  // namespace

// One fallback covers a null response, a missing error object and an empty message. The live
// translator uses this too, so both paths give the same reason.
std::string failure_reason(const json* response) {
    const json* error = response ? member(*response, "error") : nullptr;
    std::string reason = text_or(error ? member(*error, "message") : nullptr);
    return reason.empty() ? std::string("上游响应失败") : reason;
}

namespace {

ordered_json tool_choice_of(const json& choice) {
    const std::string type = text_or(member(choice, "type"));
    // "any" obliges the model to call some tool of its choice, which Responses calls "required".
    if (type == "any") return "required";
    if (type == "tool") return {{"type", "function"}, {"name", text_or(member(choice, "name"))}};
    return "auto";
}

}  // namespace

ordered_json responses_request_body(const json& request, const std::string& model) {
    // The request's own system field comes first; append_message() then adds system messages in
    // the order they occur.
    std::string instructions = system_text(request, SystemJoin::AfterText);
    ordered_json input = ordered_json::array();
    if (const json* messages = member(request, "messages"); messages && messages->is_array())
        for (const auto& message : *messages) append_message(message, instructions, input);

    ordered_json tools = ordered_json::array();
    if (const json* given = member(request, "tools"); given && given->is_array()) {
        for (const auto& tool : *given) {
            const json* name = member(tool, "name");
            // A function tool is addressed by its name, so an entry without a string name is left
            // out and the others are kept.
            if (!name || !name->is_string()) continue;
            ordered_json out{{"type", "function"}, {"name", *name}};
            if (const json* description = member(tool, "description")) out["description"] = *description;
            // The schema itself is copied as given; only its key changes, from input_schema to
            // parameters.
            if (const json* schema = member(tool, "input_schema")) out["parameters"] = *schema;
            tools.push_back(std::move(out));
        }
    }

    ordered_json body{{"model", model}, {"stream", true}, {"store", false}};
    // Instructions and tools are left out when empty, not sent as empty values.
    if (!instructions.empty()) body["instructions"] = instructions;
    body["input"] = std::move(input);
    if (!tools.empty()) body["tools"] = std::move(tools);
    if (const json* choice = member(request, "tool_choice")) body["tool_choice"] = tool_choice_of(*choice);
    if (thinking_enabled(request)) body["reasoning"] = {{"summary", "auto"}};
    return body;
}

std::optional<FinalResponse> final_response(std::string_view event_stream) {
    SseDataLines lines;
    std::optional<json> snapshot;
    std::optional<FinalResponse> terminal;
    // Returning false ends the reading, so events after the first usable terminal one are not
    // looked at.
    const auto read = [&](std::string_view payload) {
        if (payload.empty() || payload == "[DONE]") return true;
        json event = core::parse_json(payload);
        if (event.is_discarded()) return true;
        const json* response = member(event, "response");
        const std::string type = text_or(member(event, "type"));
        if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
            // A terminal event without a response object cannot be the answer; reading goes on,
            // and an earlier snapshot may still serve.
            if (!response) return true;
            terminal = FinalResponse{*response, std::nullopt, type == "response.incomplete"};
            if (type == "response.failed") terminal->failure = failure_reason(response);
            return false;
        }
        // Each snapshot replaces the one before, so the latest state is what remains if no
        // terminal event comes.
        if (response) snapshot = *response;
        return true;
    };
    // A last line without its newline would stay waiting in the splitter; the added newline
    // completes it. This is skipped when a terminal event already stopped the reading.
    if (lines.feed(event_stream, read) && !event_stream.ends_with('\n')) lines.feed("\n", read);
    if (terminal) return terminal;
    // Here neither failure nor incomplete is set, so response_to_message() also looks at the
    // status inside the response.
    if (snapshot) return FinalResponse{std::move(*snapshot), std::nullopt};
    return std::nullopt;
}

ordered_json response_to_message(const FinalResponse& final, const std::string& message_id, const std::string& model, bool thinking) {
    const json& response = final.response;
    ordered_json content = ordered_json::array();
    bool tool_use = false;
    const auto joined = [](const json* parts, std::string_view separator) {
        std::string text;
        if (parts && parts->is_array())
            for (const auto& part : *parts) {
                const std::string piece = text_or(member(part, "text"));
                // The separator goes between non-empty pieces only: "A", "" and "B" joined by a
                // blank line give A, one blank line, B.
                if (!text.empty() && !piece.empty()) text += separator;
                text += piece;
            }
        return text;
    };
    if (const json* output = member(response, "output"); output && output->is_array()) {
        for (const auto& item : *output) {
            const std::string type = text_or(member(item, "type"));
            if (type == "message") {
                std::string text = joined(member(item, "content"), "");
                // An item with no text gives no block, so the reply holds no empty text blocks.
                if (!text.empty()) content.push_back({{"type", "text"}, {"text", std::move(text)}});
            } else if (type == "reasoning" && thinking) {
                // The summary's parts are paragraphs of one thought.
                std::string text = joined(member(item, "summary"), "\n\n");
                if (!text.empty()) content.push_back({{"type", "thinking"}, {"thinking", std::move(text)}, {"signature", ""}});
            } else if (type == "function_call") {
                // The arguments arrive as a string and must become a JSON value again. Missing
                // arguments, or ones that do not parse, give an empty object, so the call keeps
                // its id and name.
                json input = core::parse_json(text_or(member(item, "arguments"), "{}"));
                if (input.is_discarded()) input = json::object();
                content.push_back({{"type", "tool_use"},
                                   {"id", text_or(member(item, "call_id"))},
                                   {"name", text_or(member(item, "name"))},
                                   {"input", std::move(input)}});
                tool_use = true;
            }
        }
    }
    // A missing usage object, key or integer value counts as 0, so the reply has its usage numbers
    // even when the upstream sent none.
    const auto count = [&](const json* usage, const char* key) -> std::int64_t {
        const json* value = usage ? member(*usage, key) : nullptr;
        return value && value->is_number_integer() ? value->get<std::int64_t>() : 0;
    };
    const json* usage = member(response, "usage");
    // Either sign is enough: the terminal event's type, or the response's own status when the
    // answer came from a snapshot. It outranks a tool call in the stop reason below, as in the
    // live stream.
    const bool incomplete = final.incomplete || text_or(member(response, "status")) == "incomplete";
    return {{"id", message_id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", std::move(content)},
            {"stop_reason", incomplete ? "max_tokens" : tool_use ? "tool_use" : "end_turn"},
            {"stop_sequence", nullptr},
            {"usage", anthropic_usage(count(usage, "input_tokens"), count(usage, "output_tokens"),
                                      count(usage ? member(*usage, "input_tokens_details") : nullptr, "cached_tokens"))}};
}

}  // namespace tarnlex::proxies::claude
