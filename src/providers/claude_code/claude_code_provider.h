#pragma once
// Claude Code ("claude", npm "@anthropic-ai/claude-code").
#include "providers/fixed_provider.h"

namespace tarnlex::providers::claude_code {

class ClaudeCodeProvider final : public FixedIdentityProvider {
public:
    ClaudeCodeProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;

    Result<std::optional<std::filesystem::path>> sessions_dir() const override;
    Result<bool> session_exists(const std::string& session_ref, const std::string& project_path) const override;
    Result<std::optional<std::string>> latest_session(const std::string& project_path) const override;
    Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const override;
    Result<std::vector<CliSession>> list_all_sessions() const override;
    Result<std::vector<CliMessage>> read_messages(const std::string& session_ref,
                                                  const std::string& project_path) const override;
    Result<std::optional<std::string>> session_title(const std::string& session_ref,
                                                     const std::string& project_path) const override;
    Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) const override;
    Result<std::vector<ProviderSearchResult>> search_sessions(const std::string& query,
                                                              std::size_t max_results) const override;
    Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref,
                                                  const std::string& project_path) const override;
    Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_ref,
                                                                   const std::string& project_path) const override;
};

}  // namespace tarnlex::providers::claude_code
