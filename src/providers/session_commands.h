#pragma once
// The bodies of the provider session commands: look the provider up and run its one operation.
// The local steps of the listing, title and existence
// commands are here too; their remote branches are not.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/registry.h"

namespace tarnlex::providers {

// "未知的 Provider: {id}" for an id no provider has.
Result<ProviderHandle> lookup_provider(const ProviderRegistry& registry, const std::string& provider_id);

// The search limit when the front-end gives none.
inline constexpr std::size_t kDefaultSearchResults = 50;

Result<std::vector<ProviderSearchResult>> search_provider_sessions(const CliProvider& provider,
                                                                     const std::string& query,
                                                                     std::optional<std::size_t> max_results);
Result<std::vector<CliMessage>> read_provider_messages(const CliProvider& provider, const std::string& session_ref,
                                                         const std::string& project_path);
Result<std::uint64_t> count_provider_messages(const CliProvider& provider, const std::string& session_ref,
                                                const std::string& project_path);
Result<std::string> export_provider_markdown(const CliProvider& provider, const std::string& session_ref,
                                               const std::string& project_path);
Result<std::optional<std::string>> clone_provider_session(const CliProvider& provider, const std::string& session_ref,
                                                            const std::string& project_path);
// "found", "missing" or "unknown".
Result<std::string> check_provider_session_state(const CliProvider& provider, const std::string& session_ref,
                                                   const std::string& project_path);
Result<std::optional<std::string>> detect_latest_provider_session(const CliProvider& provider,
                                                                    const std::string& project_path);
Result<std::optional<std::string>> provider_session_title(const CliProvider& provider, const std::string& session_ref,
                                                            const std::string& project_path);
Result<std::vector<CliSession>> provider_sessions(const CliProvider& provider, const std::string& project_path);
Result<bool> provider_session_exists(const CliProvider& provider, const std::string& session_ref,
                                       const std::string& project_path);

// The Markdown export written to "<title cleaned>_<%Y%m%d_%H%M%S>.md" in the per-user
// "tarnlex-compress" folder (replacing a file of that name); answers the file's path.
Result<std::string> export_provider_markdown_temp(const CliProvider& provider, const std::string& session_ref,
                                                    const std::string& project_path, const std::string& session_title);
// The session as a self-contained HTML page written to save_path; "会话中没有消息" when empty.
Result<void> export_provider_html(const CliProvider& provider, const std::string& session_ref,
                                    const std::string& project_path, const std::string& session_title,
                                    const std::string& save_path);

}  // namespace tarnlex::providers
