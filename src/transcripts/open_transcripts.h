#pragma once
// Transcripts open in the viewer: read once, then answered a page of messages at a time and
// searched here, so the page never holds a whole long transcript (20 MB is thousands of
// messages) and shows its first screen without waiting for the rest.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "transcripts/messages.h"

namespace tarnlex::transcripts {

// What the viewer needs before any page: the handle to ask with, how many messages there are
// and which of them mark a /clear.
struct TranscriptOutline {
    std::uint64_t handle = 0;
    std::size_t total = 0;
    std::vector<std::size_t> clears;
};
nlohmann::ordered_json to_json(const TranscriptOutline& outline);

class OpenTranscripts {
public:
    // Keeps the messages under a new handle. Beyond limits::kOpenTranscripts the one used
    // longest ago is let go (a reloaded page never closes what it had open).
    TranscriptOutline open(std::vector<ChatHistoryMessage> messages);
    // Messages [offset, offset + limit) in their JSON form, fewer at the end; limit is capped.
    Fallible<nlohmann::ordered_json> page(std::uint64_t handle, std::size_t offset, std::size_t limit);
    // Indexes of the messages whose text, thinking, tool calls or results hold `query`,
    // case-folded, in order; none for a blank query.
    Fallible<std::vector<std::size_t>> find(std::uint64_t handle, std::string_view query);
    // The first user message that starts with a prompt's text (a prompt list entry), if any.
    Fallible<std::optional<std::size_t>> prompt_index(std::uint64_t handle, std::string_view prompt);
    void close(std::uint64_t handle);

private:
    using Messages = std::shared_ptr<const std::vector<ChatHistoryMessage>>;
    struct Entry {
        Messages messages;
        std::uint64_t used = 0;
    };
    Fallible<Messages> get(std::uint64_t handle);

    std::mutex mutex_;
    std::uint64_t next_handle_ = 1;
    std::uint64_t clock_ = 0;
    std::map<std::uint64_t, Entry> open_;
};

// The searchable text of a message: what it says, its thinking, its tools' names, inputs and results.
std::string message_text(const ChatHistoryMessage& message);

// A plain message of another tool in the viewer's form: one text block.
ChatHistoryMessage chat_message_of_text(std::string role, std::optional<std::string> timestamp, std::string text);

}  // namespace tarnlex::transcripts
