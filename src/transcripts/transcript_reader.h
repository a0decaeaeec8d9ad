#pragma once
// Turns a Claude Code transcript file into what the views show: the plain messages on the
// active branch, the structured chat history, the first real prompt, or the raw line values.
// Reads only; the one side effect is saving inline images (inline_images.h).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "transcripts/chain_index.h"
#include "transcripts/inline_images.h"
#include "transcripts/messages.h"

namespace tarnlex::transcripts::claude_sessions {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::claude_sessions";

// A whole transcript in memory and its lines (without line ends; "\r\n" ends accepted).
struct TranscriptText {
    std::string bytes;
    std::vector<std::string_view> lines;
    TranscriptText() = default;
    // A short text lives inside the string object itself: a move must point the lines anew.
    TranscriptText(TranscriptText&& other) noexcept;
    TranscriptText& operator=(TranscriptText&& other) noexcept;
};
// Fails with the system's text when the file cannot be opened or read, or is not UTF-8.
Fallible<TranscriptText> read_transcript_text(const std::filesystem::path& path);
// The same from an open file, read from its start.
Fallible<TranscriptText> read_transcript_text(int fd);
// Splits text into lines the same way (no UTF-8 check).
std::vector<std::string_view> split_lines(std::string_view text);

// The displayed messages of the lines, on the active branch, in file order.
std::vector<SessionMessage> messages_of_lines(const std::vector<std::string_view>& lines,
                                              ImageDirFn image_dir = chat_image_dir);
Fallible<std::vector<SessionMessage>> parse_transcript_messages(const std::filesystem::path& path,
                                                                ImageDirFn image_dir = chat_image_dir);

// What the views show for one line (both skip it when it is off the active branch): the
// displayed message of a line with its head, the chat-history message of a parsed line. Both
// save the line's inline images.
std::optional<SessionMessage> session_message_of_line(const LineHead& head, std::string_view line,
                                                      ImageDirFn image_dir = chat_image_dir);
std::optional<ChatHistoryMessage> chat_message_of_line(const nlohmann::json& line, ImageDirFn image_dir = chat_image_dir);

// The chat-history messages of the lines, on the active branch.
std::vector<ChatHistoryMessage> chat_history_of_lines(const std::vector<std::string_view>& lines,
                                                      ImageDirFn image_dir = chat_image_dir);

// The first real user prompt of a file, none without one; a file or line that cannot be read
// before the prompt is found fails with the system's text.
Fallible<std::optional<std::string>> first_prompt_of_file(const std::filesystem::path& path);
// The same over lines already in memory (a window of a remote file); unparsable lines are skipped.
std::optional<std::string> first_prompt_of_lines(const std::vector<std::string_view>& lines);

// Every non-blank line that parses as JSON, in order; for export and the MCP tools.
Fallible<std::vector<nlohmann::json>> load_transcript_values_in(const std::filesystem::path& claude_dir,
                                                                std::string_view project_path,
                                                                std::string_view session_id);
Fallible<std::vector<nlohmann::json>> load_transcript_values(std::string_view project_path,
                                                             std::string_view session_id);

}  // namespace tarnlex::transcripts::claude_sessions
