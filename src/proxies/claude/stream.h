#pragma once
// The live translation of an OpenAI Responses event stream into Anthropic Messages events: bytes
// in as the network delivers them, the events of each complete upstream line out at once. A
// block's index is the upstream output index of its item, unchanged, so a reasoning item before
// the text leaves its index unused. Pure: no I/O, no clock.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "proxies/sse_lines.h"

namespace tarnlex::proxies::claude {

class ClaudeStreamTranslator {
public:
    ClaudeStreamTranslator(std::string message_id, std::string model);

    // Appends the events of every upstream line the bytes complete; a partial line waits.
    void feed(std::string_view bytes, std::string& events);

    // The closing events were written (a completed or incomplete response), or the stream was
    // failed with an error event.
    bool finished() const { return finished_; }
    // The upstream ended before a terminal event (`cause` says how): one Anthropic error event,
    // so the client does not take the part it got for the whole answer. Nothing once finished.
    std::string abandon(std::string_view cause);

private:
    void event(const nlohmann::json& upstream, std::string& events);
    void delta(std::string_view type, std::uint64_t index, std::string_view text, std::string& events);
    void message_start(std::string& events);
    void message_end(std::string_view stop_reason, std::string& events);

    std::string message_id_;
    std::string model_;
    bool started_ = false;
    bool finished_ = false;
    bool tool_use_ = false;
    std::int64_t input_tokens_ = 0;
    std::int64_t output_tokens_ = 0;
    std::map<std::uint64_t, bool> open_blocks_;  // output index -> is a tool_use block
    SseDataLines lines_;
    std::string type_storage_, delta_storage_;  // the line's escaped texts, decoded (kept for their storage)
};

}  // namespace tarnlex::proxies::claude
