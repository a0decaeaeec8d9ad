#pragma once
// The records a Claude Code transcript is shown as: plain messages with their image parts, and
// the structured chat-history messages made of blocks. Shapes only; readers fill them.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// One displayed message: role "human", "assistant" or "system".
struct SessionMessage {
    std::string role;
    std::string content;
    std::optional<std::string> timestamp;
    std::optional<std::vector<SessionMessagePart>> parts;
    bool operator==(const SessionMessage&) const = default;
};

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

struct ChatHistoryMessage {
    std::string role;
    std::optional<std::string> timestamp;
    std::vector<ChatHistoryBlock> blocks;
    std::optional<std::vector<SessionMessagePart>> parts;
};

// Shown for a compaction or /clear boundary inside one transcript.
inline constexpr std::string_view kClearedMarker = "── 对话已清空 /clear ──";

// JSON forms, keys in the order the front-end reads them; absent parts are left out.
nlohmann::ordered_json to_json(const SessionMessagePart& part);
nlohmann::ordered_json to_json(const SessionMessage& message);
nlohmann::ordered_json to_json(const ChatHistoryBlock& block);
nlohmann::ordered_json to_json(const ChatHistoryMessage& message);
nlohmann::ordered_json to_json(const std::vector<SessionMessage>& messages);
nlohmann::ordered_json to_json(const std::vector<ChatHistoryMessage>& messages);

}  // namespace tarnlex::transcripts
