#pragma once
// Grok's sessions as the provider reads them: <GROK_HOME or ~/.grok>/sessions/<group>/<session>
// folders holding summary.json, updates.jsonl and chat_history.jsonl. Reads only; the export
// asks Grok itself first, with the resolved session's id as an argument, never through a shell.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers::grok {

// <workspace::grok_home>/sessions; Custom "无法获取用户主目录".
Result<std::filesystem::path> grok_sessions_dir();

struct GrokSession {
    std::filesystem::path dir;
    nlohmann::json summary;
};
// Every session folder two levels below the root whose summary.json parses, in listing order.
std::vector<GrokSession> read_summary();
std::optional<GrokSession> find_session(const std::string& session_ref);

std::string read_grok_session_id(const nlohmann::json& summary, const std::filesystem::path& dir);
std::optional<std::string> working_dir_of(const nlohmann::json& value);
std::optional<std::string> grok_working_dir(const nlohmann::json& summary);
// The first key giving a time: RFC 3339 text in local time (other text as it stands), an integer
// as seconds below 1000000000001, else milliseconds; "" when none does.
std::string time_from_keys(const nlohmann::json& summary, std::initializer_list<std::string_view> keys);
std::optional<std::string> grok_first_prompt(std::string_view updates_text);
// The summary's title, unless it holds no CJK text and the first prompt (asked only then) does,
// or there is none.
std::optional<std::string> grok_title_of(const nlohmann::json& summary,
                                         const std::function<std::optional<std::string>()>& prompt);
std::optional<std::string> session_title_of(const nlohmann::json& summary, const std::filesystem::path& dir);

std::vector<CliMessage> read_update_messages(const std::filesystem::path& updates);
std::vector<CliMessage> read_history_messages(std::string_view history_text);

std::vector<CliSession> scan_sessions(const std::string& project_path);
std::optional<std::string> latest_session(const std::string& project_path);
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref);
std::optional<std::string> session_title(const std::string& session_ref);
std::optional<TokenUsage> token_stats(const std::string& session_ref);
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path);
std::vector<ProviderSearchResult> search(const std::string& query, std::size_t max_results);

}  // namespace tarnlex::providers::grok
