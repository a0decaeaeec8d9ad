#pragma once
// What the Codex provider reads from rollout files: titles, messages, listings, search hits and
// token totals. Reads only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers::codex {

// Text that Codex injects as a user message: instruction files, environment and permission
// blocks, or a line "<name>" whose closing tag "</name>" follows.
bool is_injected_context(std::string_view text);
// The "text" of the counting parts of a message payload's "content", joined with "\n".
std::optional<std::string> message_text(const nlohmann::json& payload);

// One line classified for the title: a final title (a "turn_context" summary), a first-user-text
// candidate, or nothing.
struct FinalTitle {
    std::string title;
};
struct FirstUserText {
    std::string text;
};
using TitleCandidate = std::variant<std::monostate, FinalTitle, FirstUserText>;
TitleCandidate title_candidate(std::string_view line);
// The first non-blank line, trimmed, at most 80 characters.
std::optional<std::string> title_from_candidate(std::string_view first_user_text);
Result<std::optional<std::string>> session_title_from_file(const std::filesystem::path& path);

Result<std::vector<CliMessage>> read_messages(const std::string& session_ref);
Result<std::optional<std::string>> session_title(const std::string& session_ref);
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path);

// The sessions of a project (an empty path: of every project), newest first, at most 30 when
// `limit_rows`.
Result<std::vector<CliSession>> list_rollout_sessions(const std::string& project_path, bool limit_rows);
Result<std::optional<std::string>> latest_session(const std::string& project_path);
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results);
Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref);

}  // namespace tarnlex::providers::codex
