#pragma once
// OpenCode's own SQLite store "opencode.db" as the provider reads it. The file belongs to OpenCode:
// it is opened read-only for one operation at a time and never created or changed here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "database/sqlite.h"
#include "providers/records.h"

namespace tarnlex::providers::opencode {

// <data_dir()>/opencode.db.
Result<std::filesystem::path> database_path();
// NotFound "OpenCode 数据库未找到: {}" when missing; Custom "无法打开 OpenCode 数据库: {}".
Result<database::sql::Connection> open_database();
// The first word of the first line that starts with "ses_" and is longer than 4 bytes.
std::optional<std::string> find_session_id(std::string_view text);

Result<std::vector<CliSession>> list_sessions(const std::string& project_path);
Result<std::vector<CliSession>> list_all_sessions();
std::optional<std::string> latest_session(const std::string& project_path);
bool session_exists(const std::string& session_ref);
std::uint64_t count_messages(const std::string& session_ref);
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref);
std::optional<std::string> session_title(const std::string& session_ref);
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path);
Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref);
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results);

}  // namespace tarnlex::providers::opencode
