#pragma once
// CodeBuddy's sessions as the provider reads them: "<id>.jsonl" in one folder per project under
// <CODEBUDDY_CONFIG_DIR or ~/.codebuddy>/projects. A session id is never used as a file name
// before it is checked.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers::codebuddy {

// <workspace::codebuddy_home>/projects; Custom "无法获取用户主目录".
Result<std::filesystem::path> projects_root();
// Drive letter lower-cased, "/", "\" and ":" as "-", outer "-" removed, runs of "-" collapsed.
std::string project_folder_name(std::string_view project_path);
Result<std::optional<std::filesystem::path>> find_session_file(const std::string& project_path,
                                                               const std::string& session_ref);

std::optional<std::string> message_text(const nlohmann::json& record);
std::optional<std::string> message_timestamp(const nlohmann::json& record);
std::optional<TokenUsage> message_usage(const nlohmann::json& record);

struct TitleCandidates {
    std::optional<std::string> ai_title;
    std::optional<std::string> summary;
    std::optional<std::string> first_user_line;
};
// Updates the candidates from one record; true once a summary is known.
bool summarize_line(const nlohmann::json& record, TitleCandidates& candidates);
// The summary, else the first user line, else the AI title, reminder blocks removed, first line,
// slash commands shown as "/name".
std::optional<std::string> clean_user_text(const TitleCandidates& candidates);
Result<std::optional<std::string>> read_title(const std::filesystem::path& file);

Result<std::vector<CliSession>> scan_sessions(const std::string& project_path, bool keep_newest_only);
Result<std::optional<std::string>> latest_session(const std::string& project_path);
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref, const std::string& project_path);
Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref, const std::string& project_path);
Result<std::optional<std::string>> session_title(const std::string& session_ref, const std::string& project_path);
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path);
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results);
// The new session id, or none when the session is not found.
Result<std::optional<std::string>> clone_session(const std::string& session_ref, const std::string& project_path);

}  // namespace tarnlex::providers::codebuddy
