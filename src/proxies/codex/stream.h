#pragma once
// The live translation of a Chat Completions event stream into Responses events: bytes in as the
// network delivers them, events out as soon as a line completes, each event numbered in order.
// Reasoning, text and argument deltas pass through at once; output indexes go to the reasoning,
// the message and each tool call in the order they first appear. Pure: no I/O, no clock.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxies/anthropic_chat/chunk_scan.h"
#include "proxies/held_text.h"
#include "proxies/sse_lines.h"

namespace tarnlex::proxies::codex {

class CodexStreamTranslator {
public:
    CodexStreamTranslator(std::string response_id, std::uint64_t created_at, std::string model);

    // response.created and response.in_progress.
    std::string opening();

    enum class Feed {
        More,           // go on reading
        Done,           // "[DONE]" was read: stop reading and close normally
        UpstreamError,  // the upstream sent an error object: end with failed()
    };
    // One piece of the upstream body: appends the events of every line it completes.
    Feed feed(std::string_view bytes, std::string& events);

    // The closing events: the reasoning's (unless done when the answer began), the message's and
    // each tool call's done events, then response.completed with the items in output-index order
    // and the usage (zeros when none came); response.incomplete with its reason instead when the
    // upstream stopped at the length limit or a content filter. Four of them repeat the whole
    // text, so it goes out through `send` in slices, never copied whole.
    void closing(const std::function<bool(std::string_view)>& send);
    // The same, gathered in one text.
    std::string closing();
    // The stream ended abnormally (cut off, ended without "[DONE]", or an error object):
    // response.failed with the message, so the client does not take a part for the whole answer.
    std::string failed(std::string_view message);
    // The message of an upstream error object (after Feed::UpstreamError).
    const std::string& upstream_error() const { return upstream_error_; }

private:
    struct TextItem {
        std::string id;
        std::uint64_t output_index = 0;
        // The text as it stands inside a JSON string (escaped once, as its deltas went out): the
        // closing events repeat it whole, so it is held to the end, a long answer's mostly on disk.
        HeldText escaped;
    };
    struct ToolCall {
        std::uint64_t output_index = 0;
        std::string id, call_id, name, arguments;
    };
    // The reasoning a Chat server streams beside the text, as one reasoning item with one summary
    // part; done when the answer's first text or call begins.
    struct ReasoningItem {
        std::string id;
        std::uint64_t output_index = 0;
        std::string escaped;  // the summary so far, escaped as its deltas went out
        bool done = false;
        nlohmann::json item;  // once done: the item as response.completed lists it
    };
    Feed line(std::string_view payload, std::string& events);
    void apply(const anthropic_chat::ChunkFacts& facts, std::string& events);
    void add_reasoning(std::string_view text_json, std::string& events);
    void end_reasoning(std::string& events);
    // The text as a JSON string's escaped text (anthropic_chat::ChunkFacts::content_json).
    void add_text(std::string_view text_json, std::string& events);
    void add_tool_call_part(const nlohmann::json& call, std::string& events);
    // Done, its text is the placeholder send_with_text puts the text in for.
    nlohmann::json message_item(const TextItem& item, bool done) const;
    static nlohmann::json call_item(const ToolCall& call, bool done);
    // Sends one frame, the text standing in for the placeholder in slices.
    bool send_with_text(std::string_view frame, const std::function<bool(std::string_view)>& send) const;

    std::string response_id_;
    std::uint64_t created_at_ = 0;
    std::string model_;
    std::uint64_t sequence_ = 0;
    std::uint64_t next_output_index_ = 0;
    std::optional<ReasoningItem> reasoning_;
    std::optional<TextItem> text_;
    std::optional<std::string> finish_reason_;
    std::map<std::uint64_t, ToolCall> calls_;
    std::optional<nlohmann::json> usage_;
    SseDataLines lines_;
    anthropic_chat::ChunkReader chunks_;
    anthropic_chat::ChunkFacts facts_;  // the line being read (kept, so its text's storage is reused)
    std::string upstream_error_;
};

}  // namespace tarnlex::proxies::codex
