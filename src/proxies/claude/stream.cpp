/*
 * Feeds upstream stream bytes through a line splitter and answers with Messages events appended to
 * the caller's string. The two frequent delta types are recognised by a scan that builds no
 * document and go straight to the block lookup in delta(); other events are parsed whole and
 * dispatched by type in event(). Both paths share the block map, keyed by upstream output index,
 * whose entries stay after a block closes so that late or repeated events for that item can be
 * recognised. The finished flag is set by whichever ending comes first, and the ending paths check
 * it before they write.
 */
#include "proxies/claude/stream.h"

#include "proxies/claude/translate.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "core/json_utils.h"
#include "proxies/anthropic_wire.h"
#include "proxies/json_fields.h"
#include "core/json_scan.h"

namespace tarnlex::proxies::claude {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A missing, negative or non-integer index counts as 0, the same fallback feed() uses on its
// scanned path, so both paths look up the same block.
std::uint64_t output_index(const json& upstream) {
    const json* index = member(upstream, "output_index");
    return index && index->is_number_unsigned() ? index->get<std::uint64_t>() : 0;
}

// Leaves `into` as it was when the usage object, the key or an integer value is missing, so a
// terminal event without usage keeps the earlier count.
void read_count(const json* usage, const char* key, std::int64_t& into) {
    const json* value = usage ? member(*usage, key) : nullptr;
    if (value && value->is_number_integer()) into = value->get<std::int64_t>();
}

// A delta event written by hand, byte for byte as sse_event writes it (keys in order), without
// building a document: deltas are nearly every event of an answer.
// Appended piece by piece: a format string's parsing cost more than the rest of the event.
void delta_event(std::string& events, std::uint64_t index, std::string_view kind, std::string_view field, std::string_view text) {
    // With index 2 and text Hi the data line reads
    // {"delta":{"text":"Hi","type":"text_delta"},"index":2,"type":"content_block_delta"}. Only
    // `text` is escaped; `field` and `kind` are copied raw, so they must be plain literals like
    // those delta() passes.
    events += "event: content_block_delta\ndata: {\"delta\":{\"";
    events += field;
    events += "\":";
    core::append_json_string(events, text);
    events += ",\"type\":\"";
    events += kind;
    events += "\"},\"index\":";
    // The largest 64-bit index has 20 digits, so 24 characters hold any value and the to_chars
    // error code needs no check.
    char digits[24];
    events.append(digits, std::to_chars(digits, digits + sizeof digits, index).ptr);
    events += ",\"type\":\"content_block_delta\"}\n\n";
}

// The top-level "type", "output_index" and "delta" of an event, read by the scan: nearly every
// event of an answer is a delta. Texts are views of the line, or decoded into the translator's
// storage when they hold an escape: no allocation per line.
struct DeltaPicker {
    // Where a value sits in the event: Top is the outer object, None a place whose content is not
    // picked.
    enum class Slot : std::uint8_t { None, Top, Type, OutputIndex, Delta };
    // References to the translator's strings: a picked view may point into them, so it must be
    // used before they are written for the next line.
    std::string& type_storage;
    std::string& delta_storage;
    std::optional<std::string_view> type, delta;
    std::optional<std::uint64_t> output_index;

    // Keys are matched in the top object alone, so a "type" nested inside an item is not mistaken
    // for the event's own type. Each picked key has its own bit.
    bool member(Slot object, std::string_view key, Slot& child, unsigned& bit) {
        if (object != Slot::Top) return true;
        if (key == "type") child = Slot::Type, bit = 1;
        else if (key == "output_index") child = Slot::OutputIndex, bit = 2;
        else if (key == "delta") child = Slot::Delta, bit = 4;
        return true;
    }
    // Array elements get None, so objects inside an array are not read as the top one.
    Slot element(Slot, bool) const { return Slot::None; }
    // Emplacing marks the text as present before it is filled in through the pointer; feed() then
    // tells a missing delta from an empty one by the optional.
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

ClaudeStreamTranslator::ClaudeStreamTranslator(std::string message_id, std::string model, bool thinking)
    : message_id_(std::move(message_id)), model_(std::move(model)), thinking_(thinking) {}

void ClaudeStreamTranslator::feed(std::string_view bytes, std::string& events) {
    // The callback returns true on every path: a line that cannot be used is skipped and the ones
    // after it are still read.
    lines_.feed(bytes, [&](std::string_view payload) {
        if (payload.empty() || payload == "[DONE]") return true;
        DeltaPicker picked{type_storage_, delta_storage_};
        switch (core::scan_json(payload, picked)) {
            case core::JsonScan::NotAnObject: return true;
            case core::JsonScan::Picked:
                // An event without a type picked cannot be dispatched, so it is dropped without a
                // full parse.
                if (!picked.type) return true;
                if (*picked.type == "response.output_text.delta" || *picked.type == "response.function_call_arguments.delta") {
                    // These two types end here with or without a delta; a full parse would find
                    // nothing more to send.
                    if (picked.delta)
                        delta(*picked.type == "response.output_text.delta" ? Kind::Text : Kind::Tool, picked.output_index.value_or(0),
                              *picked.delta, events);
                    return true;
                }
                // Other event types need fields the scan does not collect, such as item, response
                // or usage, and so take the full parse below.
                break;
            case core::JsonScan::NeedsFullParse: break;
        }
        // A payload that does not parse gives a discarded value, not an exception, and costs just
        // that line.
        const json upstream = core::parse_json(payload);
        if (!upstream.is_discarded()) event(upstream, events);
        return true;
    });
}

ClaudeStreamTranslator::Block& ClaudeStreamTranslator::open_block(std::uint64_t output_index, Kind kind, const json* item,
                                                                  std::string& events) {
    // The client must see message_start before any block, and a text delta can open a block before
    // response.created has been seen.
    message_start(events);
    // Numbers come from a counter, not from the upstream index: if item 0 is reasoning with
    // thinking off, item 1 becomes block 0 and item 2 block 1. The returned reference stays valid
    // because a std::map does not move its entries on later inserts.
    Block& block = blocks_[output_index] = Block{next_block_++, kind, true, 0};
    ordered_json content;
    switch (kind) {
        case Kind::Text: content = {{"type", "text"}, {"text", ""}}; break;
        case Kind::Thinking: content = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}; break;
        case Kind::Tool:
            // Remembered for the whole message, since message_end() picks "tool_use" as the stop
            // reason long after this block has closed.
            tool_use_ = true;
            // The input starts as an empty object; the arguments follow as input_json_delta pieces
            // that the client joins.
            content = {{"type", "tool_use"},
                       {"id", text_or(item ? member(*item, "call_id") : nullptr)},
                       {"name", text_or(item ? member(*item, "name") : nullptr)},
                       {"input", ordered_json::object()}};
            break;
    }
    events += sse_event("content_block_start",
                        ordered_json{{"type", "content_block_start"}, {"index", block.index}, {"content_block", std::move(content)}});
    return block;
}

void ClaudeStreamTranslator::delta(Kind kind, std::uint64_t output_index, std::string_view text, std::string& events) {
    const auto found = blocks_.find(output_index);
    if (found == blocks_.end() && kind != Kind::Text) return;  // arguments without their call's name and id go nowhere
    // Only text gets here without a block, so the null item is harmless: open_block() reads the
    // item for tools alone.
    const Block& block = found != blocks_.end() ? found->second : open_block(output_index, Kind::Text, nullptr, events);
    // Drops deltas that come after the block's stop event, and those whose kind differs from the
    // block's, such as arguments for an item opened as text.
    if (!block.open || block.kind != kind) return;
    switch (kind) {
        case Kind::Text: delta_event(events, block.index, "text_delta", "text", text); break;
        case Kind::Tool: delta_event(events, block.index, "input_json_delta", "partial_json", text); break;
        case Kind::Thinking: delta_event(events, block.index, "thinking_delta", "thinking", text); break;
    }
}

void ClaudeStreamTranslator::message_start(std::string& events) {
    // Several events may come first, so each calls this and the first call writes the event.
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
    std::vector<std::uint64_t> open;
    // Blocks whose output_item.done did not arrive are still open here and must be stopped before
    // the message ends.
    for (auto& [output_index, block] : blocks_)
        if (block.open) open.push_back(block.index), block.open = false;
    // The map runs in upstream order, which can differ from block order: if item 3 opened before
    // item 1, they hold blocks 0 and 1 and the loop collects 1, 0. Sorting stops them as 0, 1.
    std::sort(open.begin(), open.end());
    for (const std::uint64_t index : open)
        events += sse_event("content_block_stop", ordered_json{{"type", "content_block_stop"}, {"index", index}});
    // The counts known only now: the start could not say them, and a client keeps what the delta
    // gives. Cached input is its own count in Messages and part of the input in Responses.
    events += sse_event("message_delta", ordered_json{{"type", "message_delta"},
                                                      {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                                      {"usage", anthropic_usage(input_tokens_, output_tokens_, cached_tokens_)}});
    events += sse_event("message_stop", ordered_json{{"type", "message_stop"}});
}

void ClaudeStreamTranslator::event(const json& upstream, std::string& events) {
    const std::string type = text_or(member(upstream, "type"));
    // Reached for deltas the scan handed back as needing a full parse; the outcome matches the
    // quick path.
    if (type == "response.output_text.delta" || type == "response.function_call_arguments.delta") {
        if (const json* text = member(upstream, "delta"); text && text->is_string())
            delta(type == "response.output_text.delta" ? Kind::Text : Kind::Tool, output_index(upstream), text->get_ref<const std::string&>(), events);
    } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
        const json* text = member(upstream, "delta");
        if (!thinking_ || !text || !text->is_string()) return;
        const auto found = blocks_.find(output_index(upstream));
        // Unlike text, reasoning opens no block of its own: without an open thinking block it is
        // dropped.
        if (found == blocks_.end() || !found->second.open || found->second.kind != Kind::Thinking) return;
        // The summary's parts are paragraphs of one thought.
        const json* part = member(upstream, type == "response.reasoning_text.delta" ? "content_index" : "summary_index");
        const std::uint64_t summary = part && part->is_number_unsigned() ? part->get<std::uint64_t>() : 0;
        // The part number starts at 0, so the first part gets no separator. Texts A, B, C from
        // parts 0, 0, 1 go out as A, B, a blank line, then C.
        if (summary != found->second.summary) {
            found->second.summary = summary;
            delta(Kind::Thinking, found->first, "\n\n", events);
        }
        delta(Kind::Thinking, found->first, text->get_ref<const std::string&>(), events);
    } else if (type == "response.created" || type == "response.in_progress") {
        const json* response = member(upstream, "response");
        // Must come before message_start(), which writes the model name once. The upstream's name
        // is used when the constructor was given an empty one.
        if (model_.empty()) model_ = text_or(response ? member(*response, "model") : nullptr);
        message_start(events);
    } else if (type == "response.output_item.added") {
        message_start(events);
        const std::uint64_t index = output_index(upstream);
        // The item may already have a block, from an earlier announcement or from a text delta
        // that arrived first; opening another would restart it under a new number.
        if (blocks_.contains(index)) return;
        const json* item = member(upstream, "item");
        const std::string item_type = text_or(item ? member(*item, "type") : nullptr);
        // Item types not matched here open no block and use up no number.
        if (item_type == "message") open_block(index, Kind::Text, item, events);
        else if (item_type == "function_call") open_block(index, Kind::Tool, item, events);
        else if (item_type == "reasoning" && thinking_) open_block(index, Kind::Thinking, item, events);
    } else if (type == "response.output_item.done") {
        const auto found = blocks_.find(output_index(upstream));
        if (found == blocks_.end() || !found->second.open) return;
        // The entry is kept but closed, so a second done event or a late delta for this item
        // writes nothing.
        found->second.open = false;
        events += sse_event("content_block_stop", ordered_json{{"type", "content_block_stop"}, {"index", found->second.index}});
    } else if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
        const json* response = member(upstream, "response");
        const json* usage = response ? member(*response, "usage") : nullptr;
        // The counts must be read before message_end(), which puts them into message_delta.
        read_count(usage, "input_tokens", input_tokens_);
        read_count(usage, "output_tokens", output_tokens_);
        read_count(usage ? member(*usage, "input_tokens_details") : nullptr, "cached_tokens", cached_tokens_);
        if (type == "response.failed") {
            // A failure sends an error event in place of the closing events, and nothing if the
            // stream has already ended.
            if (finished_) return;
            finished_ = true;
            events += sse_event("error", anthropic_error_body("ChatGPT 后端返回失败: " + failure_reason(response)));
            return;
        }
        // Being cut off outranks a tool call: an incomplete response with a tool block still
        // reports "max_tokens".
        message_end(type == "response.incomplete" ? "max_tokens" : tool_use_ ? "tool_use" : "end_turn", events);
    }
}

std::string ClaudeStreamTranslator::abandon(std::string_view cause) {
    if (finished_) return {};
    // Marks the stream as ended, so a later terminal event adds no second ending.
    finished_ = true;
    return sse_event("error", anthropic_error_body(cause));
}

}  // namespace tarnlex::proxies::claude
