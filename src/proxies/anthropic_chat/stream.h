#pragma once
// The live translation of a Chat Completions event stream into Anthropic Messages events: bytes
// in as the network delivers them, event text out as soon as a line completes. Text is forwarded
// line by line; tool calls are collected and written at the end. Pure: no I/O, no clock.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "proxies/anthropic_chat/chunk_scan.h"
#include "proxies/sse_lines.h"

namespace tarnlex::proxies::anthropic_chat {

class ChatStreamTranslator {
public:
    ChatStreamTranslator(std::string message_id, std::string model);

    // message_start and the text block's start: sent before anything is read upstream.
    std::string opening() const;

    enum class Feed {
        More,           // go on reading
        Done,           // "[DONE]" was read: stop reading and close normally
        UpstreamError,  // the upstream sent an error object: end with error_event()
    };
    // One piece of the upstream body: appends to `events` the event of every text line it
    // completes (one content_block_delta each, in order); a partial line waits for the next
    // piece. Reading stops at the line that ends the stream.
    Feed feed(std::string_view bytes, std::string& events);

    // The closing events: the text block's stop, each collected tool call (ascending index) as a
    // tool block, message_delta with the stop reason and output tokens, message_stop.
    std::string closing();
    // The stream ended abnormally (cut off, ended without "[DONE]", or an error object): one
    // Anthropic error event, so the client does not take a partial answer for a whole one.
    static std::string error_event(std::string_view message);
    // The message an upstream error object carried (after Feed::UpstreamError).
    const std::string& upstream_error() const { return upstream_error_; }

private:
    struct PendingToolCall {
        std::string id, name, arguments;
    };
    Feed line(std::string_view payload, std::string& events);
    void apply(const ChunkFacts& facts, std::string& events);
    void add_tool_call_part(const nlohmann::json& call);

    std::string message_id_;
    std::string model_;
    std::optional<std::string> finish_reason_;
    std::map<std::int64_t, PendingToolCall> tool_calls_;
    std::uint64_t next_block_ = 1;
    std::uint64_t output_tokens_ = 0;
    SseDataLines lines_;
    ChunkFacts facts_;     // the line being read (kept, so its text's storage is reused)
    std::string upstream_error_;
};

}  // namespace tarnlex::proxies::anthropic_chat
