#pragma once
// Claude Code's transcripts as the provider reads them: "<id>.jsonl" in one folder per project
// under <Claude folder>/projects. Reads only; a session id is never used as a file name before
// it is checked.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers::claude_code {

// workspace::claude_config_dir; Custom "无法获取用户主目录".
Result<std::filesystem::path> config_dir();
Result<std::filesystem::path> projects_dir();

// The transcript in a folder named after the project (or containing its name), else in any
// folder; none when the projects folder is missing or the id is not a file name.
Result<std::optional<std::filesystem::path>> find_session_file(const std::string& project_path,
                                                              const std::string& session_id);
// Only folders whose name contains the encoded project path or is contained in it; needs the
// Claude folder to exist.
Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_id,
                                                              const std::string& project_path);

// message.content, else the top-level content, else a string message.
std::optional<std::string> record_text(const nlohmann::json& record);

// The messages after the last compaction mark.
Result<std::vector<CliMessage>> parse_messages(const std::filesystem::path& path);

struct ClaudeSessionHead {
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    bool has_content = false;
};
ClaudeSessionHead read_head(std::string_view text);

std::optional<std::string> format_local_time(std::optional<std::time_t> time);

// Every transcript from directory entries only (project_path = the folder's encoded name).
Result<std::vector<CliSession>> list_quick();
// Every transcript with a project path and real content, read from its first 64 KiB.
Result<std::vector<CliSession>> list_full();
std::optional<std::string> latest_session(const std::string& project_path);
Result<std::optional<std::string>> session_title(const std::string& session_id, const std::string& project_path);
Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path);
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results);

}  // namespace tarnlex::providers::claude_code
