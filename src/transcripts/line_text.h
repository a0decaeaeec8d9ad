#pragma once
// Reading one parsed transcript line: its text, its tool results, meta and interruption marks,
// the chat-history blocks of its content, slash-command wrappers and the first real prompt.
// Plain functions over JSON values; no file access.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "transcripts/limits.h"
#include "transcripts/messages.h"
#include "transcripts/raw_prefilter.h"

namespace tarnlex::transcripts::claude_sessions {

using nlohmann::json;

// The line's `timestamp` when it is a string.
std::optional<std::string> line_timestamp(const json& line);
// The line's `type` when it is a string, else "".
std::string line_type(const json& line);
// `message.content` when present, else the top-level `content`; null when neither.
const json* line_content(const json& line);

// The text of a line: message.content, else the top-level content, else a string message.
std::optional<std::string> message_text(const json& line);
// A string unchanged; an array's block texts joined with "\n"; none otherwise or without text.
std::optional<std::string> content_text(const json& content);
// The marks the text of tool blocks is made of (a search must know the text holds them).
inline constexpr std::string_view kToolUseOpen = "[使用工具: ";
inline constexpr std::string_view kToolUseClose = "]";
inline constexpr std::string_view kToolResultMark = "[工具结果]";
inline constexpr std::string_view kUnnamedToolUse = "[使用工具: tool]";
// Everything the text holds that no JSON string of the line spells: the block joiner, and the marks
// with the block type that makes each.
inline const std::vector<AddedText> kAddedTexts = {
    {"\n"}, {kToolUseOpen, "tool_use"}, {kToolUseClose, "tool_use"}, {kToolResultMark, "tool_result"}, {kUnnamedToolUse, "tool_use"}};
// "text", "tool_use" ("[使用工具: name]") and "tool_result" (its content, "[工具结果]") blocks.
std::optional<std::string> content_block_text(const json& block);
// content_text or "".
std::string content_to_text(const json& content);

bool has_tool_result_block(const json& line);
// isMeta true, an interruptedMessageId, or a text that is an interrupt marker.
bool is_meta_or_interrupted(const json& line);
bool is_interrupt_marker(std::string_view text);

// The chat-history blocks of a content value, tool results cut at that many characters with a
// notice saying so.
std::vector<ChatHistoryBlock> content_blocks(const json& content,
                                             std::size_t tool_result_max_chars = limits::kToolResultMaxChars);

// Whether a content block survives the thinking cleaner; a dropped block raises `removed`.
enum class BlockFate { Keep, Drop };
BlockFate thinking_block_kind(const json& block, std::size_t& removed);

// "[Image #1] [Image #2] ..." for the image parts.
std::string image_placeholder_text(const std::vector<SessionMessagePart>& parts);
// The texts of the text parts joined with one blank.
std::string join_text_parts(const std::vector<SessionMessagePart>& parts);

// The command of a slash-command wrapper ("<command-message>x</command-message>" → "/x",
// "<command-name>/x</command-name>" → "/x"); any other text unchanged.
std::string command_text_of_message(std::string_view text);

// Feeds the lines of one transcript in order; the first answer is its first real user prompt.
// `caveat` starts false for each transcript and is carried between calls.
std::optional<std::string> first_user_prompt(bool& caveat, const json& line);

}  // namespace tarnlex::transcripts::claude_sessions
