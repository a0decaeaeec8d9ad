#include "providers/grok/grok_provider.h"

#include "core/home_dir.h"
#include "providers/detection.h"
#include "providers/file_times.h"
#include "providers/grok/session_store.h"
#include "providers/limits.h"
#include "providers/session_listing.h"

namespace tarnlex::providers::grok {
namespace {

constexpr ModelRow kModels[] = {
    {"grok-4.6", "Grok 4.6"},
    {"grok-4.5", "Grok 4.5"},
    {"grok-build", "Grok Build"},
};

const ProviderIdentity kIdentity{"grok", "Grok", "grok", "grok-4.6", kAgentsMd,
                                 true, ProviderCapabilities{}, kModels, 0};

std::optional<std::filesystem::path> install_location() {
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    return *home / ".grok" / "bin" / "grok";
}

}  // namespace

std::optional<std::filesystem::path> installed_executable() {
    auto path = install_location();
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(*path, ec)) return path;
    return std::nullopt;
}

GrokProvider::GrokProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> GrokProvider::detect() const {
    return standard_detect("grok", install_location());
}

std::string GrokProvider::install_hint() const { return "curl -fsSL https://x.ai/cli/install.sh | bash"; }

Result<SpawnConfig> GrokProvider::build_spawn_config(const SpawnOptions& opts) const {
    auto own = installed_executable();
    SpawnConfig cfg{own ? own->string() : "grok", {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("-m");
        cfg.args.push_back(*opts.model);
    }
    if (non_empty(opts.resume_session_id)) {
        cfg.args.push_back("-r");
        cfg.args.push_back(*opts.resume_session_id);
    }
    return cfg;
}

Result<std::optional<std::filesystem::path>> GrokProvider::sessions_dir() const {
    auto root = TRY(grok_sessions_dir());
    if (!path_exists(root)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(root));
}

Result<bool> GrokProvider::session_exists(const std::string& session_ref, const std::string&) const {
    return find_session(session_ref).has_value();
}

Result<std::optional<std::string>> GrokProvider::latest_session(const std::string& project_path) const {
    return grok::latest_session(project_path);
}

Result<std::vector<CliSession>> GrokProvider::list_sessions(const std::string& project_path) const {
    auto rows = scan_sessions(project_path);
    if (rows.size() > limits::kProjectListLimit) rows.resize(limits::kProjectListLimit);
    return rows;
}

Result<std::vector<CliSession>> GrokProvider::list_all_sessions() const {
    auto rows = scan_sessions("");
    keep_rows_with_project(rows);
    return rows;
}

Result<std::vector<CliMessage>> GrokProvider::read_messages(const std::string& session_ref, const std::string&) const {
    return grok::read_messages(session_ref);
}

Result<std::optional<std::string>> GrokProvider::session_title(const std::string& session_ref, const std::string&) const {
    return grok::session_title(session_ref);
}

Result<std::string> GrokProvider::export_markdown(const std::string& session_ref, const std::string& project_path) const {
    return grok::export_markdown(session_ref, project_path);
}

Result<std::vector<ProviderSearchResult>> GrokProvider::search_sessions(const std::string& query,
                                                                        std::size_t max_results) const {
    return search(query, max_results);
}

Result<std::optional<TokenUsage>> GrokProvider::token_stats(const std::string& session_ref, const std::string&) const {
    return grok::token_stats(session_ref);
}

}  // namespace tarnlex::providers::grok
