#pragma once
// OpenCode ("opencode", npm "opencode-ai").
#include "providers/fixed_provider.h"

namespace tarnlex::providers::opencode {

class OpenCodeProvider final : public FixedIdentityProvider {
public:
    OpenCodeProvider();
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
    Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref,
                                                  const std::string& project_path) const override;
};

// A numbered instance keeps OpenCode's data in a folder of its own, which OpenCode finds through
// XDG_DATA_HOME. Only OpenCode's own spawns get it: any other XDG program started from a terminal
// (a second Tarnlex included) must keep the user's data folder.
void set_instance_data_home(std::filesystem::path dir);
// That folder, when this instance has one.
std::optional<std::filesystem::path> instance_data_home();
// OpenCode's data folder, <data home>/opencode: the instance's own data home, else XDG_DATA_HOME
// when it is an absolute UTF-8 path (an empty or relative value counts as unset, since OpenCode
// would resolve it against whatever folder it starts in), else <home>/.local/share; Custom
// "无法获取用户主目录".
Result<std::filesystem::path> data_dir();

}  // namespace tarnlex::providers::opencode
