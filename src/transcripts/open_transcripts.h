#pragma once
// Transcripts open in the viewer: read once, then answered a page of messages at a time and
// searched here, so the page never holds a whole long transcript (20 MB is thousands of
// messages) and shows its first screen without waiting for the rest. Messages of transcript
// files are kept as the places of their lines and parsed when asked for.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"
#include "transcripts/chat_lines.h"
#include "transcripts/messages.h"

namespace tarnlex::transcripts {

// What the viewer needs before any page: the handle to ask with, how many messages there are
// and which of them mark a /clear.
struct TranscriptOutline {
    std::uint64_t handle = 0;
    std::size_t total = 0;
    std::vector<std::size_t> clears;
};
constexpr auto fields_of(const TranscriptOutline*) {
    using R = TranscriptOutline;
    return std::tuple{core::field("handle", &R::handle), core::field("total", &R::total),
                      core::field("clears", &R::clears)};
}
nlohmann::ordered_json to_json(const TranscriptOutline& outline);

// The messages of one open transcript in order: held ones and the lines of transcript files.
class TranscriptBody {
public:
    void add(ChatHistoryMessage message);
    void add(claude_sessions::ChatLines lines);
    std::size_t size() const { return size_; }
    const std::vector<std::size_t>& clears() const { return clears_; }
    // Messages [offset, offset + count) of a body, each given to `visit` in order.
    Fallible<void> visit(std::size_t offset, std::size_t count,
                         const std::function<void(std::size_t, const ChatHistoryMessage&)>& visit) const;
    // Every message whose role is "human" or "user", in order, until `visit` says stop.
    Fallible<void> visit_human(const std::function<bool(std::size_t, const ChatHistoryMessage&)>& visit) const;

private:
    struct Part {
        std::size_t start = 0;
        std::vector<ChatHistoryMessage> held;
        claude_sessions::ChatLines lines;  // no file: the part is held
        std::size_t size() const { return lines.file ? lines.lines.size() : held.size(); }
    };
    std::vector<Part> parts_;
    std::size_t size_ = 0;
    std::vector<std::size_t> clears_;
};

class OpenTranscripts {
public:
    // Keeps the messages under a new handle. Beyond limits::kOpenTranscripts the one used
    // longest ago is let go (a reloaded page never closes what it had open).
    TranscriptOutline open(TranscriptBody body);
    TranscriptOutline open(std::vector<ChatHistoryMessage> messages);
    // Messages [offset, offset + limit), fewer at the end; limit is capped.
    Fallible<std::vector<ChatHistoryMessage>> page(std::uint64_t handle, std::size_t offset, std::size_t limit);
    // Indexes of the messages whose text, thinking, tool calls or results hold `query`,
    // case-folded, in order; none for a blank query.
    Fallible<std::vector<std::size_t>> find(std::uint64_t handle, std::string_view query);
    // The first user message that starts with a prompt's text (a prompt list entry), if any.
    Fallible<std::optional<std::size_t>> prompt_index(std::uint64_t handle, std::string_view prompt);
    void close(std::uint64_t handle);

private:
    using Messages = std::shared_ptr<const TranscriptBody>;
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
