/*
 * Default answers for the session operations of an agent tool, used where a provider replaces
 * nothing. An operation that needs the tool's own store refuses with one shared error, while
 * copying a session and naming its file succeed without a value. The state, the message count and
 * discovery are built on other virtual operations, so a provider that replaces the existence
 * check, the reading or the full listing gets the derived answer with it.
 */
#include "providers/cli_provider.h"
#include "core/say.h"

#include <fmt/format.h>

namespace tarnlex::providers {

// display_name() is virtual, so the text names the concrete tool although the refusal is written
// once here.
AppError CliProvider::sessions_unsupported() const {
    return AppError::custom(core::say("providers.sessions_unsupported", "{tool} 的会话读取尚未支持", {display_name()}));
}

Result<std::optional<std::filesystem::path>> CliProvider::sessions_dir() const {
    return std::unexpected(sessions_unsupported());
}

Result<bool> CliProvider::session_exists(const std::string&, const std::string&) const {
    return std::unexpected(sessions_unsupported());
}

// A refusal or read failure of session_exists leaves through TRY as the error, so Missing is
// answered only after a check that worked.
Result<ProviderSessionState> CliProvider::session_state(const std::string& session_ref,
                                                        const std::string& project_path) const {
    bool exists = TRY(session_exists(session_ref, project_path));
    return exists ? ProviderSessionState::Found : ProviderSessionState::Missing;
}

// Success without a value lets a caller tell "no copy was made" from a copy that failed.
Result<std::optional<std::string>> CliProvider::clone_session(const std::string&, const std::string&) const {
    return std::optional<std::string>{};
}

Result<std::optional<std::string>> CliProvider::latest_session(const std::string&) const {
    return std::unexpected(sessions_unsupported());
}

Result<std::vector<CliSession>> CliProvider::list_sessions(const std::string&) const {
    return std::unexpected(sessions_unsupported());
}

Result<std::vector<CliSession>> CliProvider::list_all_sessions() const {
    return std::unexpected(sessions_unsupported());
}

Result<std::vector<CliSession>> CliProvider::discover_sessions(const std::vector<std::string>&) const {
    return list_all_sessions();
}

Result<std::vector<CliMessage>> CliProvider::read_messages(const std::string&, const std::string&) const {
    return std::unexpected(sessions_unsupported());
}

// Reads the whole conversation only to take its size; a failed read stays an error and is not
// reported as 0 messages.
Result<std::uint64_t> CliProvider::count_messages(const std::string& session_ref,
                                                  const std::string& project_path) const {
    auto messages = TRY(read_messages(session_ref, project_path));
    return static_cast<std::uint64_t>(messages.size());
}

Result<std::optional<std::string>> CliProvider::session_title(const std::string&, const std::string&) const {
    return std::unexpected(sessions_unsupported());
}

Result<std::string> CliProvider::export_markdown(const std::string&, const std::string&) const {
    return std::unexpected(sessions_unsupported());
}

Result<std::vector<ProviderSearchResult>> CliProvider::search_sessions(const std::string&, std::size_t) const {
    return std::unexpected(sessions_unsupported());
}

Result<std::optional<TokenUsage>> CliProvider::token_stats(const std::string&, const std::string&) const {
    return std::unexpected(sessions_unsupported());
}

Result<std::optional<std::filesystem::path>> CliProvider::session_file_path(const std::string&,
                                                                            const std::string&) const {
    return std::optional<std::filesystem::path>{};
}

std::vector<SpawnMode> modes_new_resume_prompt() {
    return {SpawnMode::New, SpawnMode::Resume, SpawnMode::WithPrompt};
}

std::vector<SpawnMode> modes_new_resume() { return {SpawnMode::New, SpawnMode::Resume}; }

}  // namespace tarnlex::providers
