#pragma once
// The nine `CliProvider`s: detection and spawn through one resolver, installation, and each tool's
// session store.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The provider area: one CliProvider per agent tool, the registry that holds the nine of them,
// tool detection and the cli_tools cache, spawn configuration and the local Node.js probe.
// It runs tools only through core's child runner, with deadlines, and never invents session data.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers {

// One agent tool. Objects hold no state and may be used from many threads at once. The session
// operations that have a shared default carry it here; a provider replaces what it does itself.
class CliProvider {
public:
    virtual ~CliProvider() = default;

    virtual std::string id() const = 0;
    virtual std::string display_name() const = 0;
    virtual std::string executable() const = 0;
    // The version, "installed" when present without a readable version, none when not found.
    virtual Result<std::optional<std::string>> detect() const = 0;
    virtual std::string install_hint() const = 0;
    virtual Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const = 0;
    virtual std::vector<SpawnMode> supported_spawn_modes() const = 0;

    // The tool's own session store. Providers whose readers are not built refuse these
    // (sessions_unsupported) instead of answering made-up data.
    virtual Result<std::optional<std::filesystem::path>> sessions_dir() const;
    virtual Result<bool> session_exists(const std::string& session_ref, const std::string& project_path) const;
    // Default: found/missing from session_exists; never unknown.
    virtual Result<ProviderSessionState> session_state(const std::string& session_ref,
                                                       const std::string& project_path) const;
    // Default: success without a value (no copy made).
    virtual Result<std::optional<std::string>> clone_session(const std::string& session_ref,
                                                             const std::string& project_path) const;
    virtual Result<std::optional<std::string>> latest_session(const std::string& project_path) const;
    virtual Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const;
    virtual Result<std::vector<CliSession>> list_all_sessions() const;
    // Default: list_all_sessions; the known paths are not used.
    virtual Result<std::vector<CliSession>> discover_sessions(const std::vector<std::string>& known_project_paths) const;
    virtual Result<std::vector<CliMessage>> read_messages(const std::string& session_ref,
                                                          const std::string& project_path) const;
    // Default: the number of messages read_messages answers.
    virtual Result<std::uint64_t> count_messages(const std::string& session_ref, const std::string& project_path) const;
    virtual Result<std::optional<std::string>> session_title(const std::string& session_ref,
                                                             const std::string& project_path) const;
    virtual Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) const;
    virtual Result<std::vector<ProviderSearchResult>> search_sessions(const std::string& query,
                                                                      std::size_t max_results) const;
    virtual Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref,
                                                          const std::string& project_path) const;
    // Default: success without a value (no transcript file named).
    virtual Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_ref,
                                                                           const std::string& project_path) const;

    virtual std::vector<ModelInfo> list_models() const = 0;
    virtual std::string default_model() const = 0;
    virtual std::optional<std::string> project_config_filename() const = 0;
    // Default: all nine flags true.
    virtual ProviderCapabilities capabilities() const { return ProviderCapabilities{}; }

protected:
    // The refusal of a session operation whose reader this build does not have.
    AppError sessions_unsupported() const;
};

using ProviderHandle = std::shared_ptr<const CliProvider>;

// The two shared spawn-mode lists and instruction file names.
std::vector<SpawnMode> modes_new_resume_prompt();
std::vector<SpawnMode> modes_new_resume();
inline constexpr std::string_view kAgentsMd = "AGENTS.md";
inline constexpr std::string_view kClaudeMd = "CLAUDE.md";
inline std::optional<std::string> agents_md() { return std::string(kAgentsMd); }
inline std::optional<std::string> claude_md() { return std::string(kClaudeMd); }

}  // namespace tarnlex::providers
