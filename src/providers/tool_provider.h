#pragma once
// The one shape of the nine tools' providers: a fixed identity plus a table of the operations the
// tool does itself. An operation left empty keeps `CliProvider`'s shared default.
#include <functional>

#include "providers/fixed_provider.h"

namespace tarnlex::providers {

// Each entry may be any callable whose answer converts to the operation's result, so a store
// function that cannot fail serves as it is.
struct ToolOperations {
    template <class R>
    using OnSession = std::function<Result<R>(const std::string& session_ref, const std::string& project_path)>;
    template <class R>
    using OnProject = std::function<Result<R>(const std::string& project_path)>;
    template <class R>
    using OnStore = std::function<Result<R>()>;

    // Required: every tool is found, hinted at and started its own way.
    OnStore<std::optional<std::string>> detect;
    std::function<std::string()> install_hint;
    std::function<Result<SpawnConfig>(const SpawnOptions& opts)> build_spawn_config;

    OnStore<std::optional<std::filesystem::path>> sessions_dir;
    OnSession<bool> session_exists;
    OnSession<ProviderSessionState> session_state;
    OnSession<std::optional<std::string>> clone_session;
    OnProject<std::optional<std::string>> latest_session;
    OnProject<std::vector<CliSession>> list_sessions;
    OnStore<std::vector<CliSession>> list_all_sessions;
    std::function<Result<std::vector<CliSession>>(const std::vector<std::string>& known_project_paths)>
        discover_sessions;
    OnSession<std::vector<CliMessage>> read_messages;
    OnSession<std::uint64_t> count_messages;
    OnSession<std::optional<std::string>> session_title;
    OnSession<std::string> export_markdown;
    std::function<Result<std::vector<ProviderSearchResult>>(const std::string& query, std::size_t max_results)>
        search_sessions;
    OnSession<std::optional<TokenUsage>> token_stats;
    OnSession<std::optional<std::filesystem::path>> session_file_path;
};

class ToolProvider : public FixedIdentityProvider {
public:
    ToolProvider(const ProviderIdentity& identity, const ToolOperations& operations)
        : FixedIdentityProvider(identity), ops_(operations) {}

    Result<std::optional<std::string>> detect() const override { return ops_.detect(); }
    std::string install_hint() const override { return ops_.install_hint(); }
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override {
        return ops_.build_spawn_config(opts);
    }

    Result<std::optional<std::filesystem::path>> sessions_dir() const override;
    Result<bool> session_exists(const std::string& session_ref, const std::string& project_path) const override;
    Result<ProviderSessionState> session_state(const std::string& session_ref,
                                               const std::string& project_path) const override;
    Result<std::optional<std::string>> clone_session(const std::string& session_ref,
                                                     const std::string& project_path) const override;
    Result<std::optional<std::string>> latest_session(const std::string& project_path) const override;
    Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const override;
    Result<std::vector<CliSession>> list_all_sessions() const override;
    Result<std::vector<CliSession>> discover_sessions(const std::vector<std::string>& known_project_paths) const override;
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
    Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_ref,
                                                                   const std::string& project_path) const override;

private:
    const ToolOperations& ops_;
};

// A session operation of a store that finds sessions by their reference alone: the project path
// plays no part.
template <auto Read>
auto by_ref(const std::string& session_ref, const std::string&) {
    return Read(session_ref);
}

// A store's folder when it exists; none while the tool has not made it yet.
Result<std::optional<std::filesystem::path>> existing_folder(Result<std::filesystem::path> folder);

// Whether a lookup found the session's file.
Result<bool> is_found(Result<std::optional<std::filesystem::path>> file);

// A whole-store listing: the rows that name a project.
Result<std::vector<CliSession>> rows_with_project(Result<std::vector<CliSession>> rows);

}  // namespace tarnlex::providers
