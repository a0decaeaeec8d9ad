/*
 * Translates between the Responses and the Chat Completions formats, without state of its own.
 * chat_request_body() turns a request into the upstream's body, chat_to_response() turns a
 * complete answer back, and stream_state_events() replays a finished response as an event stream.
 * The usage, shell, finish-reason and framing helpers are also used by the live stream translator,
 * so a change to them shows in streamed and plain answers alike. Event numbers come from a counter
 * the caller owns and sse_frame() advances.
 */
#include "proxies/codex/translate.h"

#include "proxies/json_fields.h"
#include "proxies/upstream_call.h"

namespace tarnlex::proxies::codex {

using nlohmann::json;

namespace {

// Reads a token count or time leniently: a missing value, a string, a fraction or a negative
// number gives 0, so -5 becomes 0.
std::uint64_t unsigned_or_zero(const json* value) {
    if (!value || !value->is_number_integer()) return 0;
    // Unsigned values are taken first, because one above the signed 64-bit range would turn
    // negative in the conversion below and end up as 0.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto n = value->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The text of a message item's content: a string, or the parts' "text" strings (or string parts)
// joined without separator.
std::string message_text(const json* content) {
    // Missing content becomes an empty string, so the message still has a "content" field.
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    std::string text;
    if (content->is_array())
        for (const auto& part : *content) {
            // Parts without a text string, such as images, add nothing:
            // [{"text":"a"},"b",{"type":"input_image"}] gives ab.
            if (part.is_string()) text += part.get_ref<const std::string&>();
            else if (const json* t = member(part, "text"); t && t->is_string()) text += t->get_ref<const std::string&>();
        }
    return text;
}

// Turns one Responses input item into one chat message. A null result means the item has no chat
// counterpart, and chat_request_body() leaves it out. An item without a type is read as a message,
// and one without a role as the user's.
json input_item_message(const json& item) {
    const std::string type = text_or(member(item, "type"), "message");
    if (type == "message") {
        std::string role = text_or(member(item, "role"), "user");
        // Chat servers that do not know the "developer" role still accept "system", so its text
        // keeps its standing as an instruction.
        if (role == "developer") role = "system";
        return {{"role", role}, {"content", message_text(member(item, "content"))}};
    }
    if (type == "function_call") {
        // The call_id comes first because the matching function_call_output refers to it below;
        // the item's own id serves only when there is no call_id.
        const json* id = member(item, "call_id");
        if (!id) id = member(item, "id");
        json call = {{"id", text_or(id)},
                     {"type", "function"},
                     {"function", {{"name", text_or(member(item, "name"))}, {"arguments", text_or(member(item, "arguments"), "{}")}}}};
        // Each call becomes an assistant message of its own, without text. Two calls in a row give
        // two such messages, not one with two entries.
        return {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({std::move(call)})}};
    }
    if (type == "function_call_output") {
        const json* output = member(item, "output");
        // A chat tool message carries text, so an output that is an object or array is written out
        // as JSON: {"ok":true} becomes that very string.
        std::string text = !output ? std::string() : output->is_string() ? output->get<std::string>() : compact_json(*output);
        return {{"role", "tool"}, {"tool_call_id", text_or(member(item, "call_id"))}, {"content", std::move(text)}};
    }
    return nullptr;
}

// Responses tools are flat while chat tools nest under "function": {"type":"function","name":"ls"}
// becomes {"type":"function","function":{"name":"ls"}}. The result may be empty, and the caller
// then leaves "tools" out.
json chat_tools(const json& tools) {
    json out = json::array();
    if (!tools.is_array()) return out;
    for (const auto& tool : tools) {
        // A tool without a type counts as a function; tools of other types are dropped, as they
        // have no function to declare.
        if (text_or(member(tool, "type"), "function") != "function") continue;
        // Already in the chat form, so it passes through unchanged.
        if (member(tool, "function")) {
            out.push_back(tool);
            continue;
        }
        const json* name = member(tool, "name");
        if (!name) continue;
        json function = {{"name", *name}};
        // Copied only when present, so the upstream gets no null fields the request did not have.
        if (const json* d = member(tool, "description")) function["description"] = *d;
        if (const json* p = member(tool, "parameters")) function["parameters"] = *p;
        out.push_back({{"type", "function"}, {"function", std::move(function)}});
    }
    return out;
}

// Nests a named function the way chat_tools() does. Strings such as "auto" and choices already in
// the chat form, which have no top-level name, come back unchanged.
json chat_tool_choice(const json& choice) {
    if (const json* type = member(choice, "type"); type && type->is_string() && *type == "function")
        if (const json* name = member(choice, "name")) return {{"type", "function"}, {"function", {{"name", *name}}}};
    return choice;
}

}  // namespace

// Builds a fresh body from the fields read here; other request fields do not reach the upstream.
// The instructions come first as a system message, followed by the input in its own order, since a
// chat server reads the messages as the course of the conversation.
json chat_request_body(const json& request, bool stream) {
    json messages = json::array();
    if (const json* instructions = member(request, "instructions"); instructions && instructions->is_string() && !instructions->get_ref<const std::string&>().empty())
        messages.push_back({{"role", "system"}, {"content", *instructions}});
    if (const json* input = member(request, "input")) {
        // A plain string is short for a single user message. Input that is neither a string nor an
        // array adds no messages.
        if (input->is_string()) {
            messages.push_back({{"role", "user"}, {"content", *input}});
        } else if (input->is_array()) {
            for (const auto& item : *input)
                if (json message = input_item_message(item); !message.is_null()) messages.push_back(std::move(message));
        }
    }
    json body = json::object();
    if (const json* model = member(request, "model")) body["model"] = *model;
    body["messages"] = std::move(messages);
    body["stream"] = stream;
    // A Chat server reports usage in a stream only when asked to. Without this the translator
    // would find none and close with zeros.
    if (stream) body["stream_options"] = {{"include_usage", true}};
    if (const json* tools = member(request, "tools"))
        if (json translated = chat_tools(*tools); !translated.empty()) body["tools"] = std::move(translated);
    if (const json* choice = member(request, "tool_choice")) body["tool_choice"] = chat_tool_choice(*choice);
    // Only the token limit changes its name: max_output_tokens 500 goes out as max_tokens 500. A
    // field the request lacks stays out, which leaves the upstream's default in force.
    for (const auto& [from, to] : {std::pair{"temperature", "temperature"}, std::pair{"top_p", "top_p"},
                                   std::pair{"max_output_tokens", "max_tokens"}, std::pair{"parallel_tool_calls", "parallel_tool_calls"}})
        if (const json* value = member(request, from)) body[to] = *value;
    return body;
}

// Always returns the full set of counters, with 0 for what is unknown. A null pointer is allowed,
// and the stream translator passes one when no usage arrived.
json map_usage(const json* usage) {
    // Stands in for missing usage so that the lookups below need no null checks. It has to outlive
    // the reference `u`, which may point to it.
    const json none;
    const json& u = usage ? *usage : none;
    const std::uint64_t input = unsigned_or_zero(member(u, "prompt_tokens"));
    const std::uint64_t output = unsigned_or_zero(member(u, "completion_tokens"));
    const json* total = member(u, "total_tokens");
    // The upstream's own total wins when it is an integer. Otherwise the two counts are added, so
    // 12 prompt and 30 completion tokens give 42.
    const std::uint64_t sum = total && total->is_number_integer() ? unsigned_or_zero(total) : input + output;
    const json* prompt_details = member(u, "prompt_tokens_details");
    const json* completion_details = member(u, "completion_tokens_details");
    return {{"input_tokens", input},
            {"input_tokens_details", {{"cached_tokens", prompt_details ? unsigned_or_zero(member(*prompt_details, "cached_tokens")) : 0}}},
            {"output_tokens", output},
            {"output_tokens_details",
             {{"reasoning_tokens", completion_details ? unsigned_or_zero(member(*completion_details, "reasoning_tokens")) : 0}}},
            {"total_tokens", sum}};
}

// No value means the answer counts as complete, which covers "stop", "tool_calls" and an absent
// reason. A value is both the sign of a cut answer and the reason reported in incomplete_details.
std::optional<std::string> incomplete_reason(const std::optional<std::string>& finish_reason) {
    if (finish_reason == "length") return "max_output_tokens";
    if (finish_reason == "content_filter") return "content_filter";
    return std::nullopt;
}

// The common base of every response object. The output starts as an empty array, so callers can
// append to it or replace it.
json response_shell(const std::string& response_id, std::uint64_t created_at, const std::string& model, std::string_view status) {
    return {{"id", response_id}, {"object", "response"}, {"created_at", created_at}, {"status", status}, {"model", model}, {"output", json::array()}};
}

// Builds the whole response from a non-streamed answer. Items are listed as reasoning, message,
// then tool calls, and each part the answer lacks is left out.
json chat_to_response(const json& answer, const std::string& requested_model, const std::string& response_id, std::uint64_t created_at) {
    json output = json::array();
    const json* choices = member(answer, "choices");
    const json* choice = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
    const json* message = choice ? member(*choice, "message") : nullptr;
    const json* finish = choice ? member(*choice, "finish_reason") : nullptr;
    // A finish_reason that is null or no string is treated as absent, so the response counts as
    // completed.
    const auto cut = incomplete_reason(finish && finish->is_string() ? std::optional<std::string>(finish->get<std::string>()) : std::nullopt);
    if (message) {
        // Servers name this field differently. The loop stops at the first one with text, so a
        // server that fills both does not get its reasoning listed twice.
        for (const char* key : {"reasoning_content", "reasoning"})
            if (const json* text = member(*message, key); text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
                output.push_back({{"type", "reasoning"},
                                  {"id", new_prefixed_id("rs_")},
                                  {"summary", json::array({{{"type", "summary_text"}, {"text", *text}}})}});
                break;
            }
        // Content that is null or empty, as is common beside tool calls, makes no message item.
        if (const json* content = member(*message, "content"); content && content->is_string() && !content->get_ref<const std::string&>().empty())
            output.push_back({{"type", "message"},
                              {"id", new_prefixed_id("msg_")},
                              {"status", cut ? "incomplete" : "completed"},
                              {"role", "assistant"},
                              {"content", json::array({{{"type", "output_text"}, {"text", *content}, {"annotations", json::array()}}})}});
        if (const json* calls = member(*message, "tool_calls"); calls && calls->is_array())
            for (const auto& call : *calls) {
                const json* function = member(call, "function");
                // The item gets a new id, while the upstream's id is kept as call_id: the client
                // sends it back with the tool's result, and the upstream matches the two by it.
                output.push_back({{"type", "function_call"},
                                  {"id", new_prefixed_id("fc_")},
                                  {"call_id", text_or(member(call, "id"))},
                                  {"name", function ? text_or(member(*function, "name")) : std::string()},
                                  {"arguments", function ? text_or(member(*function, "arguments"), "{}") : std::string("{}")},
                                  {"status", "completed"}});
            }
    }
    // The model the upstream names takes precedence over the one requested, which is used when the
    // answer names none.
    json response = response_shell(response_id, created_at, text_or(member(answer, "model"), requested_model), cut ? "incomplete" : "completed");
    response["output"] = std::move(output);
    if (cut) response["incomplete_details"] = {{"reason", *cut}};
    response["usage"] = map_usage(member(answer, "usage"));
    response["parallel_tool_calls"] = true;
    response["tool_choice"] = "auto";
    response["tools"] = json::array();
    return response;
}

// Appends one event and advances the counter. The type is written on the event line and inside the
// data, and both come from the same argument: with `sequence` at 4 the data says
// "sequence_number":4 and the next event gets 5. The value is taken by value, so adding the two
// fields leaves the caller's copy as it was.
void sse_frame(std::string& out, std::uint64_t& sequence, std::string_view type, json value) {
    if (value.is_object()) {
        value["type"] = type;
        value["sequence_number"] = sequence;
    }
    ++sequence;
    out += "event: ";
    out += type;
    out += "\ndata: ";
    // Must stay on one line, since a line break would end the data field. Breaks inside strings
    // are escaped by the JSON writer.
    out += compact_json(value);
    out += "\n\n";
}

// Replays a finished response as the events a live stream would have sent, each text or argument
// string in a single delta. The numbering starts at 0 and is its own.
std::string stream_state_events(const json& source) {
    std::string out;
    std::uint64_t sequence = 0;
    // The opening events show the response still in progress with no output, as the items are
    // announced one by one afterwards.
    json r0 = response_shell(text_or(member(source, "id"), "resp_0"), unsigned_or_zero(member(source, "created_at")),
                             text_or(member(source, "model")), "in_progress");
    sse_frame(out, sequence, "response.created", {{"response", r0}});
    sse_frame(out, sequence, "response.in_progress", {{"response", std::move(r0)}});
    const json* output = member(source, "output");
    std::uint64_t index = 0;
    // The conditional yields a copy of the array, which the loop keeps alive until it ends.
    // Without an output array the loop has nothing to do and only the opening and closing events
    // are sent.
    for (const auto& item : output && output->is_array() ? *output : json::array()) {
        const std::string type = text_or(member(item, "type"));
        const std::string id = text_or(member(item, "id"), "item_0");
        if (type == "message") {
            sse_frame(out, sequence, "response.output_item.added",
                      {{"output_index", index},
                       {"item", {{"type", "message"}, {"id", id}, {"status", "in_progress"}, {"role", "assistant"}, {"content", json::array()}}}});
            const json* content = member(item, "content");
            // The part events carry the text of the first content part, which is the only one
            // chat_to_response() creates; output_item.done repeats the item in full.
            const std::string text = content && content->is_array() && !content->empty() ? text_or(member((*content)[0], "text")) : std::string();
            // These fields say which part an event belongs to. Each of the four events starts from
            // a copy, so none can point elsewhere.
            const json part_at = {{"item_id", id}, {"output_index", index}, {"content_index", 0}};
            json added = part_at, delta = part_at, done = part_at, part_done = part_at;
            added["part"] = {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}};
            delta["delta"] = text;
            done["text"] = text;
            part_done["part"] = {{"type", "output_text"}, {"text", text}, {"annotations", json::array()}};
            sse_frame(out, sequence, "response.content_part.added", std::move(added));
            sse_frame(out, sequence, "response.output_text.delta", std::move(delta));
            sse_frame(out, sequence, "response.output_text.done", std::move(done));
            sse_frame(out, sequence, "response.content_part.done", std::move(part_done));
        } else if (type == "function_call") {
            const std::string arguments = text_or(member(item, "arguments"));
            // Announced with empty arguments, because a client that appends the delta to them
            // would otherwise hold them twice.
            sse_frame(out, sequence, "response.output_item.added",
                      {{"output_index", index},
                       {"item",
                        {{"type", "function_call"},
                         {"id", id},
                         {"call_id", text_or(member(item, "call_id"))},
                         {"name", text_or(member(item, "name"))},
                         {"arguments", ""},
                         {"status", "in_progress"}}}});
            sse_frame(out, sequence, "response.function_call_arguments.delta", {{"item_id", id}, {"output_index", index}, {"delta", arguments}});
            sse_frame(out, sequence, "response.function_call_arguments.done", {{"item_id", id}, {"output_index", index}, {"arguments", arguments}});
        } else if (type == "reasoning") {
            const json* summary = member(item, "summary");
            const std::string text = summary && summary->is_array() && !summary->empty() ? text_or(member((*summary)[0], "text")) : std::string();
            sse_frame(out, sequence, "response.output_item.added",
                      {{"output_index", index}, {"item", {{"type", "reasoning"}, {"id", id}, {"summary", json::array()}}}});
            // Reasoning parts are located by summary_index where message parts use content_index;
            // the four events otherwise follow the same course.
            const json part_at = {{"item_id", id}, {"output_index", index}, {"summary_index", 0}};
            json added = part_at, delta = part_at, done = part_at, part_done = part_at;
            added["part"] = {{"type", "summary_text"}, {"text", ""}};
            delta["delta"] = text;
            done["text"] = text;
            part_done["part"] = {{"type", "summary_text"}, {"text", text}};
            sse_frame(out, sequence, "response.reasoning_summary_part.added", std::move(added));
            sse_frame(out, sequence, "response.reasoning_summary_text.delta", std::move(delta));
            sse_frame(out, sequence, "response.reasoning_summary_text.done", std::move(done));
            sse_frame(out, sequence, "response.reasoning_summary_part.done", std::move(part_done));
        } else {
            // Item types without part events are announced whole, then finished by the shared done
            // event below.
            sse_frame(out, sequence, "response.output_item.added", {{"output_index", index}, {"item", item}});
        }
        sse_frame(out, sequence, "response.output_item.done", {{"output_index", index}, {"item", item}});
        // Advances for every item whatever its type, so output_index equals the item's place in
        // the source's output array.
        ++index;
    }
    // The last event carries the source unchanged, with its usage and full output, so a client
    // that reads only this event still gets the entire answer.
    sse_frame(out, sequence, text_or(member(source, "status")) == "incomplete" ? "response.incomplete" : "response.completed", {{"response", source}});
    return out;
}

}  // namespace tarnlex::proxies::codex
