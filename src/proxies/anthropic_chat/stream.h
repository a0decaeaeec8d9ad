#pragma once
// The live translation of a Chat Completions event stream into Anthropic Messages events: bytes
// in as the network delivers them, event text out as soon as a line completes. Text (and, when
// the request enabled thinking, the reasoning a server sends as `reasoning_content`) is forwarded
// line by line, each in a block opened when its first piece comes, numbered 0, 1, 2… in that
// order; tool calls are collected and written at the end. Pure: no I/O, no clock.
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
    ChatStreamTranslator(std::string message_id, std::string model, bool thinking = false);

    // message_start: sent before anything is read upstream.
    std::string opening() const;

    enum class Feed {
        More,           // go on reading
        Done,           // "[DONE]" was read: stop reading and close normally
        UpstreamError,  // the upstream sent an error object: end with error_event()
    };
    // One piece of the upstream body: appends to `events` the events of every line it completes
    // (one content_block_delta per piece of text, in order); a partial line waits for the next
    // piece. Reading stops at the line that ends the stream.
    Feed feed(std::string_view bytes, std::string& events);

    // The closing events: the open block's stop (an empty text block when nothing came at all),
    // each collected tool call (ascending index) as a tool block, message_delta with the stop
    // reason and the usage, message_stop.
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
    enum class Kind : std::uint8_t { None, Text, Thinking };
    Feed line(std::string_view payload, std::string& events);
    void apply(const ChunkFacts& facts, std::string& events);
    void add_tool_call_part(const nlohmann::json& call);
    void read_usage(const nlohmann::json& usage);
    // Closes the open block unless it is of `kind`, then opens one of `kind` unless open.
    void enter(Kind kind, std::string& events);
    // A delta into the open block, its text as a JSON string's escaped text.
    void append_delta(std::string& events, std::string_view text_json) const;

    std::string message_id_;
    std::string model_;
    bool thinking_ = false;
    std::optional<std::string> finish_reason_;
    std::map<std::int64_t, PendingToolCall> tool_calls_;
    Kind open_ = Kind::None;
    std::uint64_t open_index_ = 0;
    std::uint64_t next_block_ = 0;
    std::uint64_t output_tokens_ = 0;
    std::int64_t input_tokens_ = 0;
    std::int64_t cached_tokens_ = 0;
    SseDataLines lines_;
    ChunkReader chunks_;
    ChunkFacts facts_;     // the line being read (kept, so its text's storage is reused)
    std::string upstream_error_;
};

}  // namespace tarnlex::proxies::anthropic_chat
