#pragma once
// The live translation of an OpenAI Responses event stream into Anthropic Messages events: bytes
// in as the network delivers them, the events of each complete upstream line out at once. Blocks
// are numbered 0, 1, 2… in the order they start, as the Messages protocol numbers them, each
// upstream output item mapped to its block: a client that accumulates by index (the official
// SDKs, Claude Code) gets every item's text and arguments in its own block, whatever items the
// upstream numbers between them. A reasoning item's summary becomes a thinking block when the
// request enabled thinking, and no block otherwise. Pure: no I/O, no clock.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "proxies/sse_lines.h"

namespace tarnlex::proxies::claude {

class ClaudeStreamTranslator {
public:
    ClaudeStreamTranslator(std::string message_id, std::string model, bool thinking = false);

    // Appends the events of every upstream line the bytes complete; a partial line waits.
    void feed(std::string_view bytes, std::string& events);

    // The closing events were written (a completed or incomplete response), or the stream was
    // failed with an error event.
    bool finished() const { return finished_; }
    // The upstream ended before a terminal event (`cause` says how): one Anthropic error event,
    // so the client does not take the part it got for the whole answer. Nothing once finished.
    std::string abandon(std::string_view cause);

private:
    enum class Kind : std::uint8_t { Text, Tool, Thinking };
    struct Block {
        std::uint64_t index = 0;  // the block's number in the message
        Kind kind = Kind::Text;
        bool open = true;
        std::uint64_t summary = 0;  // a thinking block: the summary part its text comes from
    };
    void event(const nlohmann::json& upstream, std::string& events);
    // A delta for the item at `output_index`: into its block when that is open and of the kind;
    // text for an item never announced opens a text block of its own.
    void delta(Kind kind, std::uint64_t output_index, std::string_view text, std::string& events);
    Block& open_block(std::uint64_t output_index, Kind kind, const nlohmann::json* item, std::string& events);
    void message_start(std::string& events);
    void message_end(std::string_view stop_reason, std::string& events);

    std::string message_id_;
    std::string model_;
    bool thinking_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool tool_use_ = false;
    std::int64_t input_tokens_ = 0;
    std::int64_t output_tokens_ = 0;
    std::int64_t cached_tokens_ = 0;
    std::map<std::uint64_t, Block> blocks_;  // by the upstream output index
    std::uint64_t next_block_ = 0;
    SseDataLines lines_;
    std::string type_storage_, delta_storage_;  // the line's escaped texts, decoded (kept for their storage)
};

}  // namespace tarnlex::proxies::claude
