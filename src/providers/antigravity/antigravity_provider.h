#pragma once
// Antigravity ("agy"), installed by its vendor's script under the user's data folder.
#include "providers/fixed_provider.h"

namespace tarnlex::providers::antigravity {

class AntigravityProvider final : public FixedIdentityProvider {
public:
    AntigravityProvider();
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
    Result<std::uint64_t> count_messages(const std::string& session_ref, const std::string& project_path) const override;
    Result<std::optional<std::string>> session_title(const std::string& session_ref,
                                                     const std::string& project_path) const override;
    Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) const override;
    Result<std::vector<ProviderSearchResult>> search_sessions(const std::string& query,
                                                              std::size_t max_results) const override;
    // Antigravity keeps no token figures: success without statistics.
    Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref,
                                                  const std::string& project_path) const override;
};

// The vendor script's own copy: agy/bin/agy or Antigravity/bin/agy under $XDG_DATA_HOME
// (default ~/.local/share), the first that exists.
std::optional<std::filesystem::path> installed_executable();

}  // namespace tarnlex::providers::antigravity
