#pragma once
// Kimi Code ("kimi", npm "@moonshot-ai/kimi-code"); its own installer puts it in <kimi home>/bin.
#include "providers/fixed_provider.h"

namespace tarnlex::providers::kimi_code {

class KimiCodeProvider final : public FixedIdentityProvider {
public:
    KimiCodeProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;

    Result<std::optional<std::filesystem::path>> sessions_dir() const override;
    Result<bool> session_exists(const std::string& session_ref, const std::string& project_path) const override;
    Result<ProviderSessionState> session_state(const std::string& session_ref,
                                               const std::string& project_path) const override;
    Result<std::optional<std::string>> clone_session(const std::string& session_ref,
                                                     const std::string& project_path) const override;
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

// <workspace::kimi_home>/bin/kimi when that file exists, else "kimi".
std::string resolve_executable();

}  // namespace tarnlex::providers::kimi_code
