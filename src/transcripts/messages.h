#pragma once
// The records a Claude Code transcript is shown as: plain messages with their image parts, and
// the structured chat-history messages made of blocks. Shapes only; readers fill them.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_json.h"

namespace tarnlex::transcripts {

// One text or one saved inline image of a user message.
struct SessionMessagePart {
    enum class Kind { Text, Image };
    Kind kind = Kind::Text;
    std::string text;        // Text
    std::string path;        // Image: the saved file
    std::string media_type;  // Image
    bool operator==(const SessionMessagePart&) const = default;
};
constexpr std::array<std::string_view, 2> words_of(const SessionMessagePart::Kind*) { return {"text", "image"}; }
constexpr auto cases_of(const SessionMessagePart*) {
    using R = SessionMessagePart;
    return core::tagged("kind", &R::kind, std::tuple{core::field("text", &R::text)},
                        std::tuple{core::field("path", &R::path), core::field("media_type", &R::media_type)});
}

// One displayed message: role "human", "assistant" or "system".
struct SessionMessage {
    std::string role;
    std::string content;
    std::optional<std::string> timestamp;
    std::optional<std::vector<SessionMessagePart>> parts;
    bool operator==(const SessionMessage&) const = default;
};
constexpr auto fields_of(const SessionMessage*) {
    using R = SessionMessage;
    return std::tuple{core::field("role", &R::role), core::field("content", &R::content),
                      core::field("timestamp", &R::timestamp), core::field("parts", &R::parts).absent_omitted()};
}

// One content block of the chat-history view.
struct ChatHistoryBlock {
    enum class Type { Text, Thinking, ToolUse, ToolResult };
    Type type = Type::Text;
    std::string text;         // Text, Thinking, ToolResult
    std::string id;           // ToolUse
    std::string name;         // ToolUse
    nlohmann::json input;     // ToolUse
    std::string tool_use_id;  // ToolResult
    bool is_error = false;    // ToolResult
};
constexpr std::array<std::string_view, 4> words_of(const ChatHistoryBlock::Type*) {
    return {"text", "thinking", "toolUse", "toolResult"};
}
constexpr auto cases_of(const ChatHistoryBlock*) {
    using R = ChatHistoryBlock;
    return core::tagged("type", &R::type, std::tuple{core::field("text", &R::text)}, std::tuple{core::field("text", &R::text)},
                        std::tuple{core::field("id", &R::id), core::field("name", &R::name), core::field("input", &R::input)},
                        std::tuple{core::field("toolUseId", &R::tool_use_id), core::field("text", &R::text),
                                   core::field("isError", &R::is_error)});
}

struct ChatHistoryMessage {
    std::string role;
    std::optional<std::string> timestamp;
    std::vector<ChatHistoryBlock> blocks;
    std::optional<std::vector<SessionMessagePart>> parts;
};
constexpr auto fields_of(const ChatHistoryMessage*) {
    using R = ChatHistoryMessage;
    return std::tuple{core::field("role", &R::role), core::field("timestamp", &R::timestamp),
                      core::field("blocks", &R::blocks), core::field("parts", &R::parts).absent_omitted()};
}

// Shown for a compaction or /clear boundary inside one transcript.
inline constexpr std::string_view kClearedMarker = "── 对话已清空 /clear ──";

// JSON forms by the lists above, keys in the order the front-end reads them; absent parts are left out.
nlohmann::ordered_json to_json(const SessionMessagePart& part);
nlohmann::ordered_json to_json(const SessionMessage& message);
nlohmann::ordered_json to_json(const ChatHistoryBlock& block);
nlohmann::ordered_json to_json(const ChatHistoryMessage& message);
nlohmann::ordered_json to_json(const std::vector<SessionMessage>& messages);
nlohmann::ordered_json to_json(const std::vector<ChatHistoryMessage>& messages);

}  // namespace tarnlex::transcripts
