#pragma once
// Gemini CLI's chats as the provider reads them: one JSON file per chat in
// <GEMINI_HOME or ~/.gemini>/tmp/<project hash>/chats. Reads only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers::gemini {

// <workspace::gemini_home>/tmp; Custom "无法获取用户主目录".
Result<std::filesystem::path> tmp_root();

// The name of a project's folder: the SHA-256 hex digest of its path as the CLI hashes it. A
// Linux path is hashed as it stands (trimmed, trailing "/" removed); a Windows path with "\"
// separators, trailing "\" removed (a drive root keeps its own) and an upper-case drive letter.
std::string project_hash(std::string_view project_path);

// The parsed chat, or none when the file cannot be read or is not JSON.
std::optional<nlohmann::json> read_chat_file(const std::filesystem::path& path);
// "sessionId" when it is a text, else the file stem.
std::string chat_session_id(const nlohmann::json& chat, const std::filesystem::path& path);
// The first user message's first line, trimmed, at most 80 characters.
std::optional<std::string> first_user_message(const nlohmann::json& chat);
// Messages of type user, gemini, assistant or model.
std::uint32_t count_chat_messages(const nlohmann::json& chat);

// The chat files of a project (all of them for a blank path), in listing order.
std::vector<std::filesystem::path> project_chat_files(const std::string& project_path);
std::vector<std::filesystem::path> all_chat_files();
// The chat carrying the id, else the first whose stem ends with the id's part before "-".
std::optional<std::filesystem::path> find_chat_file(const std::string& session_ref);

Result<std::vector<CliSession>> list_sessions(const std::string& project_path);
Result<std::vector<CliSession>> discover_sessions(const std::vector<std::string>& known_project_paths);
std::optional<std::string> latest_session(const std::string& project_path);
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref);
std::optional<std::string> session_title(const std::string& session_ref);
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path);
std::vector<ProviderSearchResult> search(const std::string& query, std::size_t max_results);
std::optional<TokenUsage> token_stats(const std::string& session_ref);

}  // namespace tarnlex::providers::gemini
