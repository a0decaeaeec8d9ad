#pragma once
// Pi's sessions as the provider reads them: "<start>_<id>.jsonl" in one folder per project
// ("--<path with separators as ->--") under <PI_CODING_AGENT_DIR or ~/.pi/agent>/sessions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers::pi {

// <workspace::pi_agent_dir>/sessions; Custom "无法获取用户主目录".
Result<std::filesystem::path> sessions_root();
std::string project_folder_name(std::string_view project_path);
// The text after the last "_" of the name less every trailing ".jsonl"; none without "_".
std::optional<std::string> session_id_of_file_name(std::string_view file_name);
Result<std::optional<std::filesystem::path>> find_session_file(const std::string& project_path,
                                                               const std::string& session_ref);

std::optional<std::string> message_text(const nlohmann::json& record);
std::optional<std::string> message_timestamp(const nlohmann::json& record);
std::optional<TokenUsage> message_usage(const nlohmann::json& record);

struct PiSessionSummary {
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<std::string> started_at;
    std::uint32_t message_count = 0;
};
// One pass over a file; a file that cannot be opened gives an empty summary.
PiSessionSummary read_session_summary(const std::filesystem::path& path);
// The same over a text (a host's session file, or its first lines).
PiSessionSummary session_summary_of_text(std::string_view text);

Result<std::vector<CliSession>> scan_sessions(const std::string& project_path, bool keep_newest_only);
Result<std::optional<std::string>> latest_session(const std::string& project_path);
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref, const std::string& project_path);
Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref, const std::string& project_path);
Result<std::optional<std::string>> session_title(const std::string& session_ref, const std::string& project_path);
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path);
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results);
// The new session id, or none when the session is not found.
Result<std::optional<std::string>> clone_session(const std::string& session_ref, const std::string& project_path);

}  // namespace tarnlex::providers::pi
