/*
 * Converts JSON values between the two wire formats in both directions. chat_request_body turns an
 * Anthropic request into a chat body, passing each message through translate_message, which may
 * append several chat messages or none for one source message. chat_to_message goes the other way
 * with a complete answer, and replay_message_stream spells such a message out as event text for a
 * client that asked for a stream. No function keeps state between calls, and absent or wrongly
 * typed fields are mostly left out or given a default instead of failing the call.
 */
#include "proxies/anthropic_chat/translate.h"

#include <limits>

#include "core/json_utils.h"
#include "core/text.h"
#include "proxies/anthropic_wire.h"
#include "proxies/json_fields.h"

namespace tarnlex::proxies::anthropic_chat {

using nlohmann::json;

namespace {

// The text of a message's content: a text, or its text blocks joined with "\n".
std::string message_text(const json* content) {
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& block : *content) {
        // Blocks of other types are passed over here; translate_message picks up the tool_use and
        // tool_result blocks itself.
        if (text_or(member(block, "type")) != "text") continue;
        const json* text = member(block, "text");
        if (!text || !text->is_string()) continue;
        // The flag, not the length of `out`, decides on the separator, so an empty first text
        // still counts: "" and "a" give "\na".
        if (!first) out += '\n';
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

// A tool result's content as the text of a "tool" message.
std::string tool_result_text(const json* content) {
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    // A content that is neither text nor array still reaches the model, as its JSON text.
    if (!content->is_array()) return compact_json(*content);
    std::string out;
    bool first = true;
    for (const auto& element : *content) {
        if (!first) out += '\n';
        const json* text = member(element, "text");
        // Unlike message_text, this drops no element: one without a string `text` goes in as
        // compact JSON, so the model sees that the tool returned something there.
        out += text && text->is_string() ? text->get<std::string>() : compact_json(element);
        first = false;
    }
    return out;
}

// Appends to `out` what one Anthropic message becomes. An assistant message gives exactly one chat
// message, its tool_use blocks gathered in `tool_calls`. Any other role is handled as a user: one
// "tool" message per tool_result block, then one "user" message if there is text, so a message
// with neither adds nothing.
void translate_message(const json& message, json& out) {
    const std::string role = text_or(member(message, "role"), "user");
    const json* content = member(message, "content");
    const std::string text = message_text(content);
    const bool blocks = content && content->is_array();
    if (role == "assistant") {
        json calls = json::array();
        if (blocks) {
            for (const auto& block : *content) {
                if (text_or(member(block, "type")) != "tool_use") continue;
                // Chat Completions carries arguments as a string holding JSON, not as an object,
                // so an input {"a":1} is sent as the text "{\"a\":1}". chat_to_message parses it
                // back on the return path.
                const json* input = member(block, "input");
                calls.push_back({{"id", text_or(member(block, "id"))},
                                 {"type", "function"},
                                 {"function", {{"name", text_or(member(block, "name"))}, {"arguments", input ? compact_json(*input) : "{}"}}}});
            }
        }
        if (calls.empty()) {
            out.push_back({{"role", "assistant"}, {"content", text}});
        } else {
            // Beside tool calls an empty text becomes a null content; the branch above, without
            // calls, keeps the empty string.
            out.push_back({{"role", "assistant"}, {"content", text.empty() ? json(nullptr) : json(text)}, {"tool_calls", std::move(calls)}});
        }
        return;
    }
    // Tool results must come before the user's text: a chat server expects the "tool" messages
    // directly after the assistant message whose calls they answer, and a "user" message in
    // between would break that pairing.
    if (blocks) {
        for (const auto& block : *content) {
            if (text_or(member(block, "type")) != "tool_result") continue;
            out.push_back({{"role", "tool"},
                           {"tool_call_id", text_or(member(block, "tool_use_id"))},
                           {"content", tool_result_text(member(block, "content"))}});
        }
    }
    if (!text.empty()) out.push_back({{"role", "user"}, {"content", text}});
}

// The result is none for a missing or unknown choice, and the caller then leaves `tool_choice` out
// of the body, which leaves the decision to the server's default. "any" is spelled "required" on
// the chat side; "tool" needs a string name to become a function choice.
std::optional<json> chat_tool_choice(const json* choice) {
    const json* type = choice ? member(*choice, "type") : nullptr;
    if (!type || !type->is_string()) return std::nullopt;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "auto") return json("auto");
    if (t == "any") return json("required");
    if (t == "none") return json("none");
    if (t == "tool") {
        const json* name = member(*choice, "name");
        if (!name || !name->is_string()) return std::nullopt;
        return json{{"type", "function"}, {"function", {{"name", *name}}}};
    }
    return std::nullopt;
}

// An integer that fits in 64 bits signed; none for anything else (1024.0 included).
std::optional<std::int64_t> as_int64(const json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    // The JSON library can hold integers above the signed range as unsigned, and get<std::int64_t>
    // would turn them negative. So 9223372036854775807 passes and 9223372036854775808 gives none.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value->get<std::int64_t>();
}

}  // namespace

std::string normalize_base_url(std::string_view base_url) {
    std::string base(core::trim_trailing_slashes(core::trim_unicode(base_url)));
    if (base.empty()) return base;
    const auto scheme = base.find("://");
    // The search starts three characters on, past "://", so that the scheme's own slashes are not
    // taken for a path.
    if (scheme != std::string::npos && base.find('/', scheme + 3) == std::string::npos) base += "/v1";
    return base;
}

std::optional<json> tool_to_chat_function(const json& tool) {
    const json* name = member(tool, "name");
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
    const json* schema = member(tool, "input_schema");
    // A tool without a schema is declared as taking an object with no properties, so `parameters`
    // is present for every tool.
    json parameters = schema ? *schema : json{{"type", "object"}, {"properties", json::object()}};
    return json{{"type", "function"},
                {"function", {{"name", *name}, {"description", text_or(member(tool, "description"))}, {"parameters", std::move(parameters)}}}};
}

json chat_request_body(const json& request, const std::string& configured_model, bool stream) {
    json messages = json::array();
    // The system text has its own field in an Anthropic request but is the first message of a chat
    // request, so it is pushed before the conversation; an empty one adds no message.
    if (std::string system = system_text(request, SystemJoin::Always); !system.empty())
        messages.push_back({{"role", "system"}, {"content", std::move(system)}});
    if (const json* list = member(request, "messages"); list && list->is_array())
        for (const auto& message : *list) translate_message(message, messages);

    json body = json::object();
    // The trimmed copy serves only to test for a blank model; a configured model that is not blank
    // is sent as given.
    const std::string trimmed = core::trim_unicode(configured_model);
    body["model"] = !trimmed.empty() ? configured_model : text_or(member(request, "model"));
    body["stream"] = stream;
    // Without it a Chat server sends no usage in a stream.
    if (stream) body["stream_options"] = {{"include_usage", true}};
    body["messages"] = std::move(messages);
    // A limit that is fractional, not a number or too large is left out rather than rounded or
    // clamped.
    if (auto max = as_int64(member(request, "max_tokens"))) body["max_tokens"] = *max;
    for (const char* key : {"temperature", "top_p"})
        if (const json* value = member(request, key); value && value->is_number()) body[key] = value->get<double>();
    if (const json* stop = member(request, "stop_sequences"); stop && stop->is_array() && !stop->empty()) body["stop"] = *stop;
    if (const json* tools = member(request, "tools"); tools && tools->is_array()) {
        // Tools that tool_to_chat_function refuses drop out one by one; if none is left, the key
        // is omitted rather than sent as an empty array.
        json kept = json::array();
        for (const auto& tool : *tools)
            if (auto function = tool_to_chat_function(tool)) kept.push_back(std::move(*function));
        if (!kept.empty()) body["tools"] = std::move(kept);
    }
    if (auto choice = chat_tool_choice(member(request, "tool_choice"))) body["tool_choice"] = std::move(*choice);
    return body;
}

// An empty optional equals none of the strings, so a missing reason falls through to the last
// line, as "stop" does. There the calls actually seen decide, which covers servers that end a tool
// call with "stop".
std::string stop_reason(const std::optional<std::string>& finish_reason, bool tool_calls_seen) {
    if (finish_reason == "tool_calls") return "tool_use";
    if (finish_reason == "length") return "max_tokens";
    if (finish_reason == "content_filter") return "end_turn";
    return tool_calls_seen ? "tool_use" : "end_turn";
}

json chat_to_message(const json& answer, const std::string& message_id, const std::string& model, bool thinking) {
    const json* source = nullptr;
    std::optional<std::string> finish;
    // Only the first choice is used. Without one, `source` stays null and the result is still a
    // complete message, with one empty text block and the stop reason "end_turn".
    if (const json* choices = member(answer, "choices"); choices && choices->is_array() && !choices->empty()) {
        source = member((*choices)[0], "message");
        if (const json* reason = member((*choices)[0], "finish_reason"); reason && reason->is_string()) finish = reason->get<std::string>();
    }
    json content = json::array();
    bool tools_seen = false;
    if (source) {
        // Servers name this field differently. The first non-empty one wins, and the break keeps
        // the reasoning from appearing twice when both are filled.
        if (thinking)
            for (const char* key : {"reasoning_content", "reasoning"})
                if (const json* text = member(*source, key); text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
                    content.push_back({{"type", "thinking"}, {"thinking", *text}, {"signature", ""}});
                    break;
                }
        if (const json* text = member(*source, "content"); text && text->is_string() && !text->get_ref<const std::string&>().empty())
            content.push_back({{"type", "text"}, {"text", *text}});
        if (const json* calls = member(*source, "tool_calls"); calls && calls->is_array()) {
            std::size_t position = 0;
            for (const auto& call : *calls) {
                // Counts every call, with or without an id, so a made-up id shows the call's
                // place: if only the second of two lacks one, it becomes "toolu_2".
                ++position;
                const json* function = member(call, "function");
                const std::string arguments = text_or(function ? member(*function, "arguments") : nullptr, "{}");
                json input = core::parse_json(arguments);
                // Arguments that do not parse, such as a text cut off midway, become an empty
                // object, so one bad call does not lose the rest of the answer.
                if (input.is_discarded()) input = json::object();
                std::string id = text_or(member(call, "id"));
                if (id.empty()) id = "toolu_" + std::to_string(position);
                content.push_back({{"type", "tool_use"},
                                   {"id", std::move(id)},
                                   {"name", text_or(function ? member(*function, "name") : nullptr)},
                                   {"input", std::move(input)}});
                tools_seen = true;
            }
        }
    }
    // Keeps `content` from ever being an empty array, whatever the upstream left out.
    if (content.empty()) content.push_back({{"type", "text"}, {"text", ""}});
    const json* usage = member(answer, "usage");
    const json* details = usage ? member(*usage, "prompt_tokens_details") : nullptr;
    // The upstream's id is preferred and `message_id` only fills in for a missing one, whereas the
    // model is always the caller's, not the one the answer names. Token counts that are missing or
    // not integers become 0.
    return json{{"id", text_or(member(answer, "id"), message_id)},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", std::move(content)},
                {"stop_reason", stop_reason(finish, tools_seen)},
                {"stop_sequence", nullptr},
                {"usage", anthropic_usage(as_int64(usage ? member(*usage, "prompt_tokens") : nullptr).value_or(0),
                                          as_int64(usage ? member(*usage, "completion_tokens") : nullptr).value_or(0),
                                          as_int64(details ? member(*details, "cached_tokens") : nullptr).value_or(0))}};
}

std::string message_start_events(const std::string& message_id, const std::string& model) {
    json start = {{"type", "message_start"},
                  {"message",
                   {{"id", message_id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model},
                    {"content", json::array()},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}}};
    return sse_event("message_start", start);
}

// The id and model come from the arguments, not from `message`, whose content, stop reason and
// usage are all that is read.
std::string replay_message_stream(const json& message, const std::string& message_id, const std::string& model) {
    std::string out = message_start_events(message_id, model);
    const json* content = member(message, "content");
    int index = 0;
    // The conditional yields a temporary array, which the range-for keeps alive for the whole
    // loop; anything but an array gives no blocks.
    for (const auto& block : content && content->is_array() ? *content : json::array()) {
        const std::string type = text_or(member(block, "type"));
        json start, delta;
        if (type == "text") {
            // Each block starts empty and gets its content only through the delta. Clients append
            // deltas to the starting block, so text placed in both would appear twice.
            start = {{"type", "text"}, {"text", ""}};
            delta = {{"type", "text_delta"}, {"text", text_or(member(block, "text"))}};
        } else if (type == "thinking") {
            start = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
            delta = {{"type", "thinking_delta"}, {"thinking", text_or(member(block, "thinking"))}};
        } else if (type == "tool_use") {
            const json* input = member(block, "input");
            start = {{"type", "tool_use"}, {"id", member(block, "id") ? *member(block, "id") : json(nullptr)},
                     {"name", member(block, "name") ? *member(block, "name") : json(nullptr)}, {"input", json::object()}};
            // Tool input streams as pieces of JSON text that the client joins and parses at the
            // block's stop; here the whole text is a single piece.
            delta = {{"type", "input_json_delta"}, {"partial_json", input ? compact_json(*input) : "null"}};
        } else {
            // Skips before `index` moves on, so the blocks written stay numbered without gaps:
            // text, an unknown type, tool_use come out as 0 and 1.
            continue;
        }
        out += sse_event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(start)}});
        out += sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
        out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    const json* usage = member(message, "usage");
    const json* reason = member(message, "stop_reason");
    out += sse_event("message_delta", {{"type", "message_delta"},
                                       {"delta", {{"stop_reason", reason ? *reason : json(nullptr)}, {"stop_sequence", nullptr}}},
                                       {"usage", usage ? *usage : json::object()}});
    out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return out;
}

}  // namespace tarnlex::proxies::anthropic_chat
