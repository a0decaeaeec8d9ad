/*
 * Translates the bytes of a Chat Completions stream into Anthropic message events. feed cuts the
 * bytes into lines, line reads each chunk by the quick scan or the parser, and apply writes text
 * and reasoning out at once, with enter opening and closing the blocks around them. Tool calls,
 * token counts and the finish reason are only gathered on the way and go out in closing. The
 * caller sends opening first, feeds until the outcome is no longer More, then sends closing after
 * Done or an error event otherwise.
 */
#include "proxies/anthropic_chat/stream.h"

#include <charconv>

#include "core/json_utils.h"
#include "core/text.h"
#include "proxies/anthropic_chat/translate.h"
#include "proxies/anthropic_wire.h"
#include "proxies/json_fields.h"
#include "proxies/upstream_call.h"

namespace tarnlex::proxies::anthropic_chat {

using nlohmann::json;

namespace {

// An error without a text "message" is shown whole: {"code":429} comes out as that JSON. Either
// form passes through cut_upstream_text.
std::string upstream_error_text(const json& error) {
    const json* message = member(error, "message");
    return cut_upstream_text(message && message->is_string() ? message->get<std::string>() : compact_json(error));
}

}  // namespace

ChatStreamTranslator::ChatStreamTranslator(std::string message_id, std::string model, bool thinking)
    : message_id_(std::move(message_id)), model_(std::move(model)), thinking_(thinking) {}

std::string ChatStreamTranslator::opening() const { return message_start_events(message_id_, model_); }

// Events are appended, and those of earlier lines stay in place when a later line ends the stream,
// so the caller should send them whatever the outcome.
ChatStreamTranslator::Feed ChatStreamTranslator::feed(std::string_view bytes, std::string& events) {
    events.reserve(events.size() + bytes.size());  // the events take about as much as the lines
    Feed outcome = Feed::More;
    // The callback's false stops the reader at "[DONE]" or an error, so later lines cannot
    // overwrite that outcome.
    lines_.feed(bytes, [&](std::string_view payload) {
        outcome = line(payload, events);
        return outcome == Feed::More;
    });
    // Checked last, so an overlong line is reported as an upstream error whatever the lines before
    // it gave.
    if (lines_.overlong()) {
        upstream_error_ = "上游事件行过长";
        return Feed::UpstreamError;
    }
    return outcome;
}

ChatStreamTranslator::Feed ChatStreamTranslator::line(std::string_view payload, std::string& events) {
    if (payload == "[DONE]") return Feed::Done;
    // facts_ is a member so that its strings keep their storage from one chunk to the next.
    switch (chunks_.scan(payload, facts_)) {
        case ChunkScan::NotAChunk: return Feed::More;
        case ChunkScan::Facts:
            if (facts_.usage) break;  // read whole: the scan keeps only part of it
            apply(facts_, events);
            return Feed::More;
        case ChunkScan::NeedsFullParse: break;
    }
    const json chunk = core::parse_json(payload);
    if (chunk.is_discarded() || !chunk.is_object()) return Feed::More;
    // The scan hands over on the key alone, so "error": null is told from a real error here, and
    // the chunk is then read as usual.
    if (const json* error = member(chunk, "error"); error && !error->is_null()) {
        upstream_error_ = upstream_error_text(*error);
        return Feed::UpstreamError;
    }
    if (const json* usage = member(chunk, "usage"); usage && usage->is_object()) read_usage(*usage);
    if (const json* choices = member(chunk, "choices"); choices && choices->is_array() && !choices->empty())
        if (const json* delta = member((*choices)[0], "delta"))
            if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array())
                for (const auto& call : *calls) add_tool_call_part(call);
    apply(chunk_facts(chunk), events);
    return Feed::More;
}

// A count that is missing, not an integer or negative leaves the earlier value alone. One above
// INT64_MAX turns negative in the signed read and is ignored as well.
void ChatStreamTranslator::read_usage(const json& usage) {
    const auto count = [](const json* value, auto& into) {
        if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) into = value->get<std::int64_t>();
    };
    count(member(usage, "prompt_tokens"), input_tokens_);
    // Goes through a signed copy because count stores signed values; starting from the present
    // total keeps it when the field is absent.
    std::int64_t output = static_cast<std::int64_t>(output_tokens_);
    count(member(usage, "completion_tokens"), output);
    output_tokens_ = static_cast<std::uint64_t>(output);
    if (const json* details = member(usage, "prompt_tokens_details")) count(member(*details, "cached_tokens"), cached_tokens_);
}

// Joins the pieces of a streamed call under its index. Arguments are appended, so {"city": and
// "X"} become {"city":"X"}, while a non-empty id or name replaces the one held, and an empty one
// in a later piece does no harm.
void ChatStreamTranslator::add_tool_call_part(const json& call) {
    const json* index = member(call, "index");
    // An index above INT64_MAX would turn negative as a key; like a missing one, it falls back to
    // entry 0.
    const bool usable = index && index->is_number_integer() &&
                        !(index->is_number_unsigned() && index->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    auto& pending = tool_calls_[usable ? index->get<std::int64_t>() : 0];
    if (const json* id = member(call, "id"); id && id->is_string() && !id->get_ref<const std::string&>().empty())
        pending.id = id->get<std::string>();
    if (const json* function = member(call, "function")) {
        if (const json* name = member(*function, "name"); name && name->is_string() && !name->get_ref<const std::string&>().empty())
            pending.name = name->get<std::string>();
        if (const json* arguments = member(*function, "arguments"); arguments && arguments->is_string())
            pending.arguments += arguments->get_ref<const std::string&>();
    }
}

// Makes `kind` the open block, doing nothing if it is already. A switch from thinking in block 0
// to text writes a stop for 0, then a start for 1. It must not be called with None, which would
// open a thinking block.
void ChatStreamTranslator::enter(Kind kind, std::string& events) {
    if (open_ == kind) return;
    if (open_ != Kind::None) events += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", open_index_}});
    open_ = kind;
    open_index_ = next_block_++;
    const json block = kind == Kind::Text ? json{{"type", "text"}, {"text", ""}} : json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
    events += sse_event("content_block_start", {{"type", "content_block_start"}, {"index", open_index_}, {"content_block", block}});
}

// Call it after enter, since the block's kind and index come from there. The text is already
// escaped and is pasted between the quotes as it is; escaping it again would double the
// backslashes.
void ChatStreamTranslator::append_delta(std::string& out, std::string_view text_json) const {
    const bool text = open_ == Kind::Text;
    out += text ? "event: content_block_delta\ndata: {\"delta\":{\"text\":\"" : "event: content_block_delta\ndata: {\"delta\":{\"thinking\":\"";
    out += text_json;
    out += text ? "\",\"type\":\"text_delta\"},\"index\":" : "\",\"type\":\"thinking_delta\"},\"index\":";
    // Room for any 64-bit index, which has at most 20 digits, so to_chars cannot run out of space.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, open_index_).ptr);
    out += ",\"type\":\"content_block_delta\"}\n\n";
}

// Reasoning goes before text, so a chunk holding both ends its thinking block before the text
// begins. With thinking off, reasoning is neither sent nor counted.
void ChatStreamTranslator::apply(const ChunkFacts& facts, std::string& events) {
    if (facts.completion_tokens) output_tokens_ = *facts.completion_tokens;
    if (facts.finish_reason) finish_reason_ = facts.finish_reason;
    if (!facts.reasoning_json.empty() && thinking_) {
        ++output_tokens_;
        enter(Kind::Thinking, events);
        append_delta(events, facts.reasoning_json);
    }
    if (facts.content_json.empty()) return;
    // One per delta stands in for the token count until the upstream reports one: after three text
    // deltas it is 3, and a usage chunk without text that says 12 makes it 12.
    ++output_tokens_;
    enter(Kind::Text, events);
    append_delta(events, facts.content_json);
}

std::string ChatStreamTranslator::closing() {
    std::string out;
    // A message always has a block: an answer of nothing is one empty text.
    if (open_ == Kind::None && next_block_ == 0 && tool_calls_.empty()) enter(Kind::Text, out);
    if (open_ != Kind::None) out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", open_index_}});
    open_ = Kind::None;
    // Tool blocks follow the text, each with its gathered arguments in a single delta. A call
    // without an id is named after its block, so block 1 gives toolu_1.
    for (const auto& [key, call] : tool_calls_) {
        const std::uint64_t index = next_block_++;
        out += sse_event("content_block_start",
                         {{"type", "content_block_start"},
                          {"index", index},
                          {"content_block",
                           {{"type", "tool_use"},
                            {"id", call.id.empty() ? "toolu_" + std::to_string(index) : call.id},
                            {"name", call.name},
                            {"input", json::object()}}}});
        // A client parses the joined partial_json as JSON, and blank arguments would not parse, so
        // an empty object is sent for them.
        const bool blank = core::trim_unicode(call.arguments).empty();
        out += sse_event("content_block_delta", {{"type", "content_block_delta"},
                                                 {"index", index},
                                                 {"delta", {{"type", "input_json_delta"}, {"partial_json", blank ? "{}" : call.arguments}}}});
        out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    }
    // The counts known only now: a client keeps what the delta gives.
    out += sse_event("message_delta", {{"type", "message_delta"},
                                       {"delta", {{"stop_reason", stop_reason(finish_reason_, !tool_calls_.empty())}, {"stop_sequence", nullptr}}},
                                       {"usage", anthropic_usage(input_tokens_, static_cast<std::int64_t>(output_tokens_), cached_tokens_)}});
    out += sse_event("message_stop", {{"type", "message_stop"}});
    return out;
}

// Needs no translator state, and leaves a block that is still open without a stop event.
std::string ChatStreamTranslator::error_event(std::string_view message) { return sse_event("error", anthropic_error_body(message)); }

}  // namespace tarnlex::proxies::anthropic_chat
