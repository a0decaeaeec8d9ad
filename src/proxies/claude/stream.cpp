#include "proxies/claude/stream.h"

#include "proxies/claude/translate.h"

#include <charconv>
#include <optional>

#include "core/json_utils.h"
#include "proxies/anthropic_wire.h"
#include "proxies/json_fields.h"
#include "core/json_scan.h"

namespace tarnlex::proxies::claude {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::uint64_t output_index(const json& upstream) {
    const json* index = member(upstream, "output_index");
    return index && index->is_number_unsigned() ? index->get<std::uint64_t>() : 0;
}

void read_count(const json* usage, const char* key, std::int64_t& into) {
    const json* value = usage ? member(*usage, key) : nullptr;
    if (value && value->is_number_integer()) into = value->get<std::int64_t>();
}

// A delta event written by hand, byte for byte as sse_event writes it (keys in order), without
// building a document: deltas are nearly every event of an answer.
// Appended piece by piece: a format string's parsing cost more than the rest of the event.
void delta_event(std::string& events, std::uint64_t index, std::string_view kind, std::string_view field, std::string_view text) {
    events += "event: content_block_delta\ndata: {\"delta\":{\"";
    events += field;
    events += "\":";
    core::append_json_string(events, text);
    events += ",\"type\":\"";
    events += kind;
    events += "\"},\"index\":";
    char digits[24];
    events.append(digits, std::to_chars(digits, digits + sizeof digits, index).ptr);
    events += ",\"type\":\"content_block_delta\"}\n\n";
}

// The top-level "type", "output_index" and "delta" of an event, read by the scan: nearly every
// event of an answer is a delta. Texts are views of the line, or decoded into the translator's
// storage when they hold an escape: no allocation per line.
struct DeltaPicker {
    enum class Slot : std::uint8_t { None, Top, Type, OutputIndex, Delta };
    std::string& type_storage;
    std::string& delta_storage;
    std::optional<std::string_view> type, delta;
    std::optional<std::uint64_t> output_index;

    bool member(Slot object, std::string_view key, Slot& child, unsigned& bit) {
        if (object != Slot::Top) return true;
        if (key == "type") child = Slot::Type, bit = 1;
        else if (key == "output_index") child = Slot::OutputIndex, bit = 2;
        else if (key == "delta") child = Slot::Delta, bit = 4;
        return true;
    }
    Slot element(Slot, bool) const { return Slot::None; }
    std::string_view* view(Slot slot) {
        if (slot == Slot::Type) return &type.emplace();
        if (slot == Slot::Delta) return &delta.emplace();
        return nullptr;
    }
    std::string* text(Slot slot) {
        if (slot == Slot::Type) return &type_storage;
        if (slot == Slot::Delta) return &delta_storage;
        return nullptr;
    }
    void count(Slot slot, std::uint64_t value) {
        if (slot == Slot::OutputIndex) output_index = value;
    }
};

}  // namespace

ClaudeStreamTranslator::ClaudeStreamTranslator(std::string message_id, std::string model)
    : message_id_(std::move(message_id)), model_(std::move(model)) {}

void ClaudeStreamTranslator::feed(std::string_view bytes, std::string& events) {
    lines_.feed(bytes, [&](std::string_view payload) {
        if (payload.empty() || payload == "[DONE]") return true;
        DeltaPicker picked{type_storage_, delta_storage_};
        switch (core::scan_json(payload, picked)) {
            case core::JsonScan::NotAnObject: return true;
            case core::JsonScan::Picked:
                if (!picked.type) return true;
                if (*picked.type == "response.output_text.delta" || *picked.type == "response.function_call_arguments.delta") {
                    if (picked.delta) delta(*picked.type, picked.output_index.value_or(0), *picked.delta, events);
                    return true;
                }
                break;
            case core::JsonScan::NeedsFullParse: break;
        }
        const json upstream = core::parse_json(payload);
        if (!upstream.is_discarded()) event(upstream, events);
        return true;
    });
}

void ClaudeStreamTranslator::delta(std::string_view type, std::uint64_t index, std::string_view text, std::string& events) {
    const bool is_text = type == "response.output_text.delta";
    delta_event(events, index, is_text ? "text_delta" : "input_json_delta", is_text ? "text" : "partial_json", text);
}

void ClaudeStreamTranslator::message_start(std::string& events) {
    if (started_) return;
    started_ = true;
    events += sse_event("message_start",
                        ordered_json{{"type", "message_start"},
                                     {"message",
                                      {{"id", message_id_},
                                       {"type", "message"},
                                       {"role", "assistant"},
                                       {"model", model_},
                                       {"content", ordered_json::array()},
                                       {"stop_reason", nullptr},
                                       {"stop_sequence", nullptr},
                                       {"usage", {{"input_tokens", input_tokens_}, {"output_tokens", 0}}}}}});
}

void ClaudeStreamTranslator::message_end(std::string_view stop_reason, std::string& events) {
    if (finished_) return;
    finished_ = true;
    for (const auto& [index, tool] : open_blocks_)
        events += sse_event("content_block_stop", ordered_json{{"type", "content_block_stop"}, {"index", index}});
    open_blocks_.clear();
    events += sse_event("message_delta", ordered_json{{"type", "message_delta"},
                                                      {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                                      {"usage", {{"output_tokens", output_tokens_}}}});
    events += sse_event("message_stop", ordered_json{{"type", "message_stop"}});
}

void ClaudeStreamTranslator::event(const json& upstream, std::string& events) {
    const std::string type = text_or(member(upstream, "type"));
    if (type == "response.output_text.delta" || type == "response.function_call_arguments.delta") {
        if (const json* text = member(upstream, "delta"); text && text->is_string())
            delta(type, output_index(upstream), text->get_ref<const std::string&>(), events);
    } else if (type == "response.created" || type == "response.in_progress") {
        const json* response = member(upstream, "response");
        if (model_.empty()) model_ = text_or(response ? member(*response, "model") : nullptr);
        message_start(events);
    } else if (type == "response.output_item.added") {
        message_start(events);
        const std::uint64_t index = output_index(upstream);
        const json* item = member(upstream, "item");
        const std::string item_type = text_or(item ? member(*item, "type") : nullptr);
        if (item_type == "message") {
            open_blocks_[index] = false;
            events += sse_event("content_block_start", ordered_json{{"type", "content_block_start"},
                                                                    {"index", index},
                                                                    {"content_block", {{"type", "text"}, {"text", ""}}}});
        } else if (item_type == "function_call") {
            tool_use_ = true;
            open_blocks_[index] = true;
            events += sse_event("content_block_start",
                                ordered_json{{"type", "content_block_start"},
                                             {"index", index},
                                             {"content_block",
                                              {{"type", "tool_use"},
                                               {"id", text_or(member(*item, "call_id"))},
                                               {"name", text_or(member(*item, "name"))},
                                               {"input", ordered_json::object()}}}});
        }
    } else if (type == "response.output_item.done") {
        const std::uint64_t index = output_index(upstream);
        if (open_blocks_.erase(index) == 0) return;
        events += sse_event("content_block_stop", ordered_json{{"type", "content_block_stop"}, {"index", index}});
    } else if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
        const json* response = member(upstream, "response");
        const json* usage = response ? member(*response, "usage") : nullptr;
        read_count(usage, "input_tokens", input_tokens_);
        read_count(usage, "output_tokens", output_tokens_);
        if (type == "response.failed") {
            if (finished_) return;
            finished_ = true;
            events += sse_event("error", anthropic_error_body("ChatGPT 后端返回失败: " + failure_reason(response)));
            return;
        }
        message_end(type == "response.incomplete" ? "max_tokens" : tool_use_ ? "tool_use" : "end_turn", events);
    }
}

std::string ClaudeStreamTranslator::abandon(std::string_view cause) {
    if (finished_) return {};
    finished_ = true;
    return sse_event("error", anthropic_error_body(cause));
}

}  // namespace tarnlex::proxies::claude
