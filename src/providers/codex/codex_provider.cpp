#include "providers/codex/codex_provider.h"

#include "providers/codex/rollout_clone.h"
#include "providers/codex/rollout_files.h"
#include "providers/codex/rollout_reading.h"
#include "providers/detection.h"
#include "providers/session_listing.h"

namespace tarnlex::providers::codex {
namespace {

constexpr ModelRow kModels[] = {
    {"gpt-6-astra", "GPT-6 Astra"},     {"gpt-6-sol", "GPT-6 Sol"},
    {"gpt-6-luna", "GPT-6 Luna"},       {"gpt-5.6-sol", "GPT-5.6 Sol"},
    {"gpt-5.6-terra", "GPT-5.6 Terra"}, {"gpt-5.6-luna", "GPT-5.6 Luna"},
    {"gpt-5.5", "GPT-5.5"},             {"gpt-5.5-pro", "GPT-5.5 Pro"},
    {"gpt-5.4", "GPT-5.4"},             {"gpt-5.3-codex", "GPT-5.3 Codex"},
    {"gpt-4.1", "GPT-4.1"},             {"codex-mini-latest", "Codex Mini"},
};

const ProviderIdentity kIdentity{"codex", "Codex", "codex", "gpt-5.6-terra", kAgentsMd,
                                 true, ProviderCapabilities{}, kModels, 4};

}  // namespace

CodexProvider::CodexProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> CodexProvider::detect() const { return standard_detect("codex"); }

std::string CodexProvider::install_hint() const { return npm_install_hint("@openai/codex"); }

Result<SpawnConfig> CodexProvider::build_spawn_config(const SpawnOptions& opts) const {
    SpawnConfig cfg{"codex", {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    // The chosen session, not merely the newest one: `codex resume <id>`.
    if (non_empty(opts.resume_session_id)) {
        cfg.args.insert(cfg.args.begin(), {"resume", *opts.resume_session_id});
    }
    return cfg;
}

Result<std::optional<std::filesystem::path>> CodexProvider::sessions_dir() const {
    auto root = TRY(sessions_root());
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(root));
}

Result<bool> CodexProvider::session_exists(const std::string& session_ref, const std::string&) const {
    auto file = TRY(find_rollout_file(session_ref));
    return file.has_value();
}

Result<ProviderSessionState> CodexProvider::session_state(const std::string& session_ref, const std::string&) const {
    if (session_ref.empty()) return ProviderSessionState::Missing;
    auto lookup = TRY(locate_rollout(session_ref));
    if (!lookup.root_exists) return ProviderSessionState::Unknown;
    if (lookup.file) return ProviderSessionState::Found;
    return lookup.complete ? ProviderSessionState::Missing : ProviderSessionState::Unknown;
}

Result<std::optional<std::string>> CodexProvider::clone_session(const std::string& session_ref,
                                                                const std::string&) const {
    return codex::clone_session(session_ref);
}

Result<std::optional<std::string>> CodexProvider::latest_session(const std::string& project_path) const {
    return codex::latest_session(project_path);
}

Result<std::vector<CliSession>> CodexProvider::list_sessions(const std::string& project_path) const {
    return list_rollout_sessions(project_path, true);
}

Result<std::vector<CliSession>> CodexProvider::list_all_sessions() const {
    auto rows = TRY(list_rollout_sessions("", false));
    keep_rows_with_project(rows);
    return rows;
}

Result<std::vector<CliMessage>> CodexProvider::read_messages(const std::string& session_ref, const std::string&) const {
    return codex::read_messages(session_ref);
}

Result<std::optional<std::string>> CodexProvider::session_title(const std::string& session_ref,
                                                                const std::string&) const {
    return codex::session_title(session_ref);
}

Result<std::string> CodexProvider::export_markdown(const std::string& session_ref,
                                                   const std::string& project_path) const {
    return codex::export_markdown(session_ref, project_path);
}

Result<std::vector<ProviderSearchResult>> CodexProvider::search_sessions(const std::string& query,
                                                                         std::size_t max_results) const {
    return search(query, max_results);
}

Result<std::optional<TokenUsage>> CodexProvider::token_stats(const std::string& session_ref, const std::string&) const {
    return codex::token_stats(session_ref);
}

Result<std::optional<std::filesystem::path>> CodexProvider::session_file_path(const std::string& session_ref,
                                                                              const std::string&) const {
    return find_rollout_file(session_ref);
}

}  // namespace tarnlex::providers::codex
