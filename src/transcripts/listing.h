#pragma once
// The local transcript listing, existence check, display title and prompt history. Reads only.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "transcripts/messages.h"

namespace tarnlex::transcripts::claude_sessions {

// One listed transcript; last_modified is whole seconds since the epoch as text ("" unknown).
struct ClaudeSession {
    std::string session_id;
    std::string project;  // the project folder's (encoded) name
    std::string last_modified;
};
nlohmann::ordered_json to_json(const ClaudeSession& session);
nlohmann::ordered_json to_json(const std::vector<ClaudeSession>& sessions);

// The file name less every trailing ".jsonl".
std::string session_id_of_file_name(std::string_view name);
// Sorted by last_modified descending compared as text (stable; "" last).
void sort_sessions(std::vector<ClaudeSession>& sessions);
// Every "*.jsonl" of every project folder under <claude dir>/projects; the system's text when a
// folder cannot be read.
Fallible<std::vector<ClaudeSession>> list_local_sessions(const std::filesystem::path& claude_dir);

// Title records found in transcript lines (the first of each kind).
struct TitleRecords {
    std::optional<std::string> custom_title, ai_title, summary;
};
TitleRecords title_from_transcript_lines(const std::vector<std::string_view>& lines);
// CJK ideographs, kana or Hangul anywhere in the text.
bool contains_cjk(std::string_view text);
// The display title: a custom title; else an AI title or summary, unless it is not CJK while
// the first prompt is; else the first prompt. first_prompt is asked only when needed.
template <class FirstPrompt>
Fallible<std::optional<std::string>> choose_title(const TitleRecords& records, FirstPrompt&& first_prompt) {
    if (records.custom_title) return records.custom_title;
    if (!records.ai_title && !records.summary) return first_prompt();
    const std::string& candidate = records.ai_title ? *records.ai_title : *records.summary;
    if (contains_cjk(candidate)) return std::optional<std::string>(candidate);
    auto prompt = TRY(first_prompt());
    if (prompt && contains_cjk(*prompt)) return prompt;
    return std::optional<std::string>(candidate);
}
// The title of a local transcript file from its last 64 KiB and, when needed, its first prompt.
Fallible<std::optional<std::string>> transcript_title(const std::filesystem::path& transcript);

// The user's own prompts of a transcript on its active branch, newest first, at most limit.
Fallible<std::vector<SessionMessage>> session_prompts(const std::filesystem::path& transcript,
                                                      std::optional<std::size_t> limit);

}  // namespace tarnlex::transcripts::claude_sessions
