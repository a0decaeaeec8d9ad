#pragma once
// The automatic summary memory of a finished Claude Code session, made without any model from
// its transcript: requests, changed files, key commands and counts. One per session and project;
// running it again refreshes that memory.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "database/database.h"
#include "sessions/memories.h"
#include "transcripts/analysis.h"

namespace tarnlex::sessions {

struct SummaryText {
    std::string title;
    std::string content;
};
// Title and content of the summary memory for an analysed transcript.
SummaryText summary_text(const transcripts::claude_session_analysis::SessionSummary& summary,
                         const std::string& session_title);

struct AutoSummaryRequest {
    std::string project_path;
    std::string session_id;
    std::string session_title;
    std::string claude_session_id;
};

// None (logged) when no transcript of the tool session is under <claude_config_dir>/projects.
// An analysis failure is AppError::custom "解析 JSONL 失败: {error}".
Result<std::optional<ProjectMemory>> auto_summarize_session(database::Database& db,
                                                           const std::filesystem::path& claude_config_dir,
                                                           const AutoSummaryRequest& request);

}  // namespace tarnlex::sessions
