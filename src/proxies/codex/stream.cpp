/*
 * Turns a Chat Completions event stream, arriving in pieces of arbitrary size, into numbered
 * Responses events. A caller sends opening() first, then passes each upstream piece to feed(), and
 * ends with closing() after Done or with failed() after an error. Inside feed(), complete lines go
 * to line(), which hands reasoning and text to apply() and tool calls to add_tool_call_part(). The
 * events share one sequence counter and the items one output-index counter, so the output has to
 * be sent in the order it was produced. Text is kept already escaped and is spliced into the
 * closing frames in place of a placeholder.
 */
#include "proxies/codex/stream.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/json_utils.h"
#include "proxies/anthropic_wire.h"
#include "proxies/codex/translate.h"
#include "proxies/json_fields.h"
#include "proxies/upstream_call.h"

namespace tarnlex::proxies::codex {

using nlohmann::json;
using namespace std::string_view_literals;

namespace {

// What stands for the message's text in a closing frame until it is sent: ASCII, so the JSON writer
// leaves it as it is, and random, so no other value of the frame holds it.
const std::string& text_placeholder() {
    // Made once per process: message_item() and closing() write this value and send_with_text()
    // searches for it, so a fresh value on each call would never be found.
    static const std::string placeholder = new_prefixed_id("tarnlex-text-");
    return placeholder;
}

// Appends a decimal number without a temporary string. The largest 64-bit value has 20 digits, so
// the 24-byte buffer always holds it and to_chars cannot run out of room.
void append_count(std::string& out, std::uint64_t value) {
    char digits[24];
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

}  // namespace

// The id, time and model given here go into every response shell, from opening() to closing() or
// failed(), so that the client sees one and the same response throughout.
CodexStreamTranslator::CodexStreamTranslator(std::string response_id, std::uint64_t created_at, std::string model)
    : response_id_(std::move(response_id)), created_at_(created_at), model_(std::move(model)) {}

// Called first, it takes sequence numbers 0 and 1, and the first event out of feed() is then
// number 2. Called later, it would number these two events after the deltas.
std::string CodexStreamTranslator::opening() {
    std::string out;
    const json r0 = response_shell(response_id_, created_at_, model_, "in_progress");
    sse_frame(out, sequence_, "response.created", {{"response", r0}});
    sse_frame(out, sequence_, "response.in_progress", {{"response", r0}});
    return out;
}

// One piece may complete several lines or none. With none, nothing is appended and the result
// stays More. Events appended before an error was met stay in `events`, ahead of whatever failed()
// produces.
CodexStreamTranslator::Feed CodexStreamTranslator::feed(std::string_view bytes, std::string& events) {
    events.reserve(events.size() + 2 * bytes.size());  // a delta's event is about twice its line
    Feed outcome = Feed::More;
    lines_.feed(bytes, [&](std::string_view payload) {
        // Returning false tells the line reader to stop, so that lines after "[DONE]" or an error
        // object do not overwrite the outcome.
        outcome = line(payload, events);
        return outcome == Feed::More;
    });
    // Checked after the lines were handled, and it overrides their outcome: an overlong line ends
    // the stream as an upstream error.
    if (lines_.overlong()) {
        upstream_error_ = "上游事件行过长";
        return Feed::UpstreamError;
    }
    return outcome;
}

// Handles the payload of one data line. Payloads that are not chunks are skipped and reading goes
// on; only "[DONE]" and an error object end the stream.
CodexStreamTranslator::Feed CodexStreamTranslator::line(std::string_view payload, std::string& events) {
    if (payload == "[DONE]") return Feed::Done;
    // The scan reads text deltas without building a document; a chunk that carries usage is
    // read whole, as the scan keeps only part of it.
    switch (chunks_.scan(payload, facts_)) {
        case anthropic_chat::ChunkScan::NotAChunk: return Feed::More;
        case anthropic_chat::ChunkScan::Facts:
            // Leaves the switch before apply() has run, so the deltas of a chunk with usage are
            // applied once, by the full parse below, and not twice.
            if (facts_.usage) break;
            apply(facts_, events);
            return Feed::More;
        case anthropic_chat::ChunkScan::NeedsFullParse: break;
    }
    // Tool calls are picked up on this path alone. The scan therefore has to answer NeedsFullParse
    // for a chunk that holds them, or their parts would be lost.
    const json chunk = core::parse_json(payload);
    if (chunk.is_discarded() || !chunk.is_object()) return Feed::More;
    // An "error" that is present but null does not count as an error; the chunk is then read like
    // any other.
    if (const json* error = member(chunk, "error"); error && !error->is_null()) {
        const json* message = member(*error, "message");
        // Prefers the error's own message and falls back to the whole error value as JSON:
        // {"error":{"message":"busy"}} gives busy, while {"error":{"code":7}} gives {"code":7}.
        upstream_error_ = cut_upstream_text(message && message->is_string() ? message->get<std::string>() : compact_json(*error));
        return Feed::UpstreamError;
    }
    // A later usage replaces an earlier one instead of being added to it, so servers that send
    // running totals are not counted twice.
    if (const json* usage = member(chunk, "usage"); usage && !usage->is_null()) usage_ = map_usage(usage);
    // Reasoning and text come before the calls within a chunk, as a server writes them.
    apply(anthropic_chat::chunk_facts(chunk), events);
    // Only the first choice is read, as in chat_to_response(). A chunk with an empty choices
    // array, as the one carrying usage can be, simply has no delta.
    const json* choices = member(chunk, "choices");
    const json* delta = choices && choices->is_array() && !choices->empty() ? member((*choices)[0], "delta") : nullptr;
    if (const json* calls = delta ? member(*delta, "tool_calls") : nullptr; calls && calls->is_array())
        for (const auto& call : *calls) add_tool_call_part(call, events);
    return Feed::More;
}

// Takes over what a chunk says, from the scan or from the full parse alike. A chunk without a
// finish reason leaves the stored one alone, so a usage chunk after the last delta does not erase
// the "length" that closing() needs. Empty fragments open no item.
void CodexStreamTranslator::apply(const anthropic_chat::ChunkFacts& facts, std::string& events) {
    if (facts.finish_reason) finish_reason_ = facts.finish_reason;
    if (!facts.reasoning_json.empty()) add_reasoning(facts.reasoning_json, events);
    if (!facts.content_json.empty()) add_text(facts.content_json, events);
}

void CodexStreamTranslator::add_reasoning(std::string_view text_json, std::string& events) {
    if (reasoning_ && reasoning_->done) return;  // a thought after the answer began has no item left to go in
    if (!reasoning_) {
        // The output index is taken with the first fragment, so an answer without reasoning leaves
        // no gap and its first item gets index 0.
        reasoning_ = ReasoningItem{new_prefixed_id("rs_"), next_output_index_++, {}, false, nullptr};
        sse_frame(events, sequence_, "response.output_item.added",
                  {{"output_index", reasoning_->output_index}, {"item", {{"type", "reasoning"}, {"id", reasoning_->id}, {"summary", json::array()}}}});
        sse_frame(events, sequence_, "response.reasoning_summary_part.added",
                  {{"item_id", reasoning_->id}, {"output_index", reasoning_->output_index}, {"summary_index", 0},
                   {"part", {{"type", "summary_text"}, {"text", ""}}}});
    }
    // Fragments are kept in their escaped form and pasted unchanged into the event below. They
    // must arrive as valid JSON string content, since nothing here escapes them.
    reasoning_->escaped += text_json;
    events += "event: response.reasoning_summary_text.delta\ndata: {\"delta\":\""sv;
    events += text_json;
    events += "\",\"item_id\":\""sv;
    events += reasoning_->id;
    events += "\",\"output_index\":"sv;
    append_count(events, reasoning_->output_index);
    events += ",\"sequence_number\":"sv;
    // This event bypasses sse_frame(), so the counter has to be advanced here. Otherwise the next
    // event would repeat the number.
    append_count(events, sequence_++);
    events += ",\"summary_index\":0,\"type\":\"response.reasoning_summary_text.delta\"}\n\n"sv;
}

// Closes the reasoning item before the first text or tool call opens its own, or from closing() if
// neither came. It does nothing when there was no reasoning or it is already closed, so callers
// need not check.
void CodexStreamTranslator::end_reasoning(std::string& events) {
    if (!reasoning_ || reasoning_->done) return;
    reasoning_->done = true;
    // Decodes the joined fragments by parsing them as one JSON string: the pieces a\n and b become
    // a, a line break and b. If that does not parse, the summary is left empty and the done events
    // still go out.
    json text = core::parse_json("\"" + reasoning_->escaped + "\"");
    if (!text.is_string()) text = "";
    reasoning_->escaped = std::string();
    const json at = {{"item_id", reasoning_->id}, {"output_index", reasoning_->output_index}, {"summary_index", 0}};
    json done = at, part_done = at;
    done["text"] = text;
    part_done["part"] = {{"type", "summary_text"}, {"text", text}};
    // Kept for closing(), which lists this same item in the final response, with the id and text
    // the done event carried.
    reasoning_->item = {{"type", "reasoning"}, {"id", reasoning_->id}, {"summary", json::array({{{"type", "summary_text"}, {"text", text}}})}};
    sse_frame(events, sequence_, "response.reasoning_summary_text.done", std::move(done));
    sse_frame(events, sequence_, "response.reasoning_summary_part.done", std::move(part_done));
    sse_frame(events, sequence_, "response.output_item.done", {{"output_index", reasoning_->output_index}, {"item", reasoning_->item}});
}

// All text of the answer goes into one message item, even text that follows a tool call. The item
// stays open until closing() sends its done events.
void CodexStreamTranslator::add_text(std::string_view text_json, std::string& events) {
    if (!text_) {
        // Must run before the message takes its index and is announced, so that the client sees
        // the reasoning finished first. With reasoning at output index 0, the message gets 1.
        end_reasoning(events);
        text_ = TextItem{new_prefixed_id("msg_"), next_output_index_++, {}};
        sse_frame(events, sequence_, "response.output_item.added", {{"output_index", text_->output_index}, {"item", message_item(*text_, false)}});
        sse_frame(events, sequence_, "response.content_part.added",
                  {{"item_id", text_->id},
                   {"output_index", text_->output_index},
                   {"content_index", 0},
                   {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}});
    }
    // Written by hand, keys in the order the JSON writer puts them: this is the event of almost
    // every line of a long answer (its pieces as views: appending a C string measures it first).
    events += "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":\""sv;
    events += text_json;
    // Stores exactly the characters the delta carried, so closing() can repeat them without
    // escaping them a second time.
    text_->escaped.append(text_json);
    events += "\",\"item_id\":\""sv;
    events += text_->id;
    events += "\",\"output_index\":"sv;
    append_count(events, text_->output_index);
    events += ",\"sequence_number\":"sv;
    append_count(events, sequence_++);
    events += ",\"type\":\"response.output_text.delta\"}\n\n"sv;
}

// Joins the pieces of a tool call by the upstream's "index". The first piece opens the item and
// later ones extend it: argument pieces {"a" and :1} add up to {"a":1}. Calls may interleave, as
// each index has its own entry.
void CodexStreamTranslator::add_tool_call_part(const json& part, std::string& events) {
    const json* index = member(part, "index");
    // A missing, negative or non-integer index counts as 0, so pieces without an index all join
    // the same call.
    const std::uint64_t key = index && index->is_number_unsigned() ? index->get<std::uint64_t>() : 0;
    auto found = calls_.find(key);
    const json* function = member(part, "function");
    if (found == calls_.end()) {
        end_reasoning(events);
        ToolCall call{next_output_index_++, new_prefixed_id("fc_"), text_or(member(part, "id")),
                      function ? text_or(member(*function, "name")) : std::string(), {}};
        // Announces the call with what its first piece told. An id or name that arrives later is
        // filled in below and reaches the client with the done item.
        sse_frame(events, sequence_, "response.output_item.added", {{"output_index", call.output_index}, {"item", call_item(call, false)}});
        found = calls_.emplace(key, std::move(call)).first;
    }
    ToolCall& call = found->second;
    // Only empty fields are filled, so a server that repeats the id or name in later pieces
    // changes nothing.
    if (call.call_id.empty()) call.call_id = text_or(member(part, "id"));
    if (call.name.empty() && function) call.name = text_or(member(*function, "name"));
    if (const json* arguments = function ? member(*function, "arguments") : nullptr;
        arguments && arguments->is_string() && !arguments->get_ref<const std::string&>().empty()) {
        // Unlike the message text, arguments are held unescaped; sse_frame() escapes them whenever
        // they are written.
        call.arguments += arguments->get_ref<const std::string&>();
        sse_frame(events, sequence_, "response.function_call_arguments.delta",
                  {{"item_id", call.id}, {"output_index", call.output_index}, {"delta", *arguments}});
    }
}

// While in progress the content is empty, as content_part.added announces the part separately.
json CodexStreamTranslator::message_item(const TextItem& item, bool done) const {
    json content = json::array();
    if (done) content.push_back({{"type", "output_text"}, {"text", text_placeholder()}, {"annotations", json::array()}});
    return {{"type", "message"}, {"id", item.id}, {"status", done ? "completed" : "in_progress"}, {"role", "assistant"}, {"content", std::move(content)}};
}

// Arguments stay empty in the opening item, since the deltas bring them; the done item carries the
// whole string.
json CodexStreamTranslator::call_item(const ToolCall& call, bool done) {
    return {{"type", "function_call"},
            {"id", call.id},
            {"call_id", call.call_id},
            {"name", call.name},
            {"arguments", done ? call.arguments : std::string()},
            {"status", done ? "completed" : "in_progress"}};
}

// Replaces the first placeholder only, so a frame may hold the text at most once. A frame ending
// in "text":"P"} goes out as everything up to P, then the text's slices, then "}. The quotes
// around the text come from the frame itself.
bool CodexStreamTranslator::send_with_text(std::string_view frame, const std::function<bool(std::string_view)>& send) const {
    const auto at = frame.find(text_placeholder());
    if (at == std::string::npos) return send(frame);
    if (!send(frame.substr(0, at))) return false;
    // The escaping is byte by byte, so the deltas escaped apart join into the whole text's form.
    // Sent in slices: the writer's queue is bounded in pieces, so its bytes stay few.
    if (text_ && !text_->escaped.for_each_slice(send)) return false;
    return send(frame.substr(at + text_placeholder().size()));
}

// Every send may refuse, and the first refusal ends the whole closing. Finished items are gathered
// along the way for the list in the last event.
void CodexStreamTranslator::closing(const std::function<bool(std::string_view)>& send) {
    std::vector<std::pair<std::uint64_t, json>> items;
    std::string frame;
    // Reuses one buffer, so it is cleared before each frame; without that, earlier events would be
    // sent again.
    auto emit = [&](std::string_view type, json value) {
        frame.clear();
        sse_frame(frame, sequence_, type, std::move(value));
        return send_with_text(frame, send);
    };
    // Read once, as it decides the message's status, the response's status and the name of the
    // last event, which have to agree.
    const std::optional<std::string> cut = incomplete_reason(finish_reason_);
    if (reasoning_) {
        // Reached when the stream held reasoning but no text or call. These frames hold no
        // placeholder, so they go straight to `send`.
        if (!reasoning_->done) {
            end_reasoning(frame);
            if (!send(frame)) return;
        }
        items.emplace_back(reasoning_->output_index, reasoning_->item);
    }
    if (text_) {
        const std::string& placeholder = text_placeholder();
        const json at = {{"item_id", text_->id}, {"output_index", text_->output_index}, {"content_index", 0}};
        json done = at, part_done = at;
        done["text"] = placeholder;
        part_done["part"] = {{"type", "output_text"}, {"text", placeholder}, {"annotations", json::array()}};
        json item = message_item(*text_, true);
        if (cut) item["status"] = "incomplete";
        if (!emit("response.output_text.done", std::move(done)) || !emit("response.content_part.done", std::move(part_done)) ||
            !emit("response.output_item.done", {{"output_index", text_->output_index}, {"item", item}}))
            return;
        items.emplace_back(text_->output_index, std::move(item));
    }
    // Goes by upstream index, which can differ from the output index. If upstream call 1 appeared
    // before call 0, their output indexes are 0 and 1, yet call 0 gets its done events first.
    for (const auto& [key, call] : calls_) {
        json item = call_item(call, true);
        if (!emit("response.function_call_arguments.done", {{"item_id", call.id}, {"output_index", call.output_index}, {"arguments", call.arguments}}) ||
            !emit("response.output_item.done", {{"output_index", call.output_index}, {"item", item}}))
            return;
        items.emplace_back(call.output_index, std::move(item));
    }
    // Restores the order in which the items were announced, so that each item's place in the
    // output list matches the output_index of its events.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json response = response_shell(response_id_, created_at_, model_, cut ? "incomplete" : "completed");
    for (auto& [index, item] : items) response["output"].push_back(std::move(item));
    if (cut) response["incomplete_details"] = {{"reason", *cut}};
    response["usage"] = usage_ ? *usage_ : map_usage(nullptr);
    // The same three fixed fields that chat_to_response() sets, so streamed and plain answers have
    // the same shape.
    response["parallel_tool_calls"] = true;
    response["tool_choice"] = "auto";
    response["tools"] = json::array();
    (void)emit(cut ? "response.incomplete" : "response.completed", {{"response", std::move(response)}});
}

// The callback never refuses, so the closing always runs to its last event.
std::string CodexStreamTranslator::closing() {
    std::string out;
    closing([&](std::string_view piece) {
        out += piece;
        return true;
    });
    return out;
}

// Continues the numbering after the events already sent. Items still open get no done events, and
// the response's output list is empty.
std::string CodexStreamTranslator::failed(std::string_view message) {
    std::string out;
    json response = response_shell(response_id_, created_at_, model_, "failed");
    response["error"] = {{"code", "server_error"}, {"message", message}};
    sse_frame(out, sequence_, "response.failed", {{"response", std::move(response)}});
    return out;
}

}  // namespace tarnlex::proxies::codex
