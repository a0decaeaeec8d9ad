#include "providers/kimi_code/kimi_code_provider.h"

#include "providers/detection.h"
#include "providers/kimi_code/session_clone.h"
#include "providers/kimi_code/session_store.h"
#include "providers/limits.h"
#include "providers/session_listing.h"
#include "workspace/tool_paths.h"

namespace tarnlex::providers::kimi_code {

namespace {

std::optional<std::filesystem::path> install_location() {
    auto home = workspace::kimi_home();
    if (!home) return std::nullopt;
    return *home / "bin" / "kimi";
}
}  // namespace

std::string resolve_executable() {
    auto path = install_location();
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(*path, ec)) return path->string();
    return "kimi";
}

namespace {

constexpr ModelRow kModels[] = {
    {"kimi-code/k3", "K3（1M 上下文）"},
    {"kimi-code/k3-256k", "K3-256k"},
    {"kimi-code/kimi-for-coding", "K2.7 Coding"},
    {"kimi-code/kimi-for-coding-highspeed", "K2.7 Coding Highspeed"},
};

const ProviderIdentity kIdentity{"kimi-code", "Kimi Code", "kimi", "kimi-code/k3", kAgentsMd,
                                 false, ProviderCapabilities{}, kModels, 0};

}  // namespace

KimiCodeProvider::KimiCodeProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> KimiCodeProvider::detect() const {
    auto home = workspace::kimi_home();
    return standard_detect("kimi", home ? std::optional(*home / "bin" / "kimi") : std::nullopt);
}

std::string KimiCodeProvider::install_hint() const { return npm_install_hint("@moonshot-ai/kimi-code"); }

Result<SpawnConfig> KimiCodeProvider::build_spawn_config(const SpawnOptions& opts) const {
    SpawnConfig cfg{resolve_executable(), {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("-m");
        cfg.args.push_back(*opts.model);
    }
    if (non_empty(opts.resume_session_id)) {
        cfg.args.push_back("--session");
        cfg.args.push_back(*opts.resume_session_id);
    }
    if (non_empty(opts.initial_prompt)) {
        cfg.args.push_back("-p");
        cfg.args.push_back(*opts.initial_prompt);
    }
    return cfg;
}

Result<std::optional<std::filesystem::path>> KimiCodeProvider::sessions_dir() const {
    auto root = TRY(sessions_root());
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(root));
}

Result<bool> KimiCodeProvider::session_exists(const std::string& session_ref, const std::string&) const {
    return find_session_dir(session_ref).has_value();
}

Result<ProviderSessionState> KimiCodeProvider::session_state(const std::string& session_ref, const std::string&) const {
    return kimi_code::session_state(session_ref);
}

Result<std::optional<std::string>> KimiCodeProvider::clone_session(const std::string& session_ref,
                                                                   const std::string& project_path) const {
    return kimi_code::clone_session(session_ref, project_path);
}

Result<std::optional<std::string>> KimiCodeProvider::latest_session(const std::string& project_path) const {
    return kimi_code::latest_session(project_path);
}

Result<std::vector<CliSession>> KimiCodeProvider::list_sessions(const std::string& project_path) const {
    auto rows = scan_sessions(project_path);
    if (rows.size() > limits::kProjectListLimit) rows.resize(limits::kProjectListLimit);
    return rows;
}

Result<std::vector<CliSession>> KimiCodeProvider::list_all_sessions() const {
    auto rows = scan_sessions("");
    keep_rows_with_project(rows);
    return rows;
}

Result<std::vector<CliMessage>> KimiCodeProvider::read_messages(const std::string& session_ref,
                                                                const std::string&) const {
    auto dir = find_session_dir(session_ref);
    if (!dir) return std::vector<CliMessage>{};
    return read_messages_in(*dir);
}

Result<std::optional<std::string>> KimiCodeProvider::session_title(const std::string& session_ref,
                                                                   const std::string&) const {
    auto dir = find_session_dir(session_ref);
    if (!dir) return std::optional<std::string>();
    return read_title(*dir);
}

Result<std::string> KimiCodeProvider::export_markdown(const std::string& session_ref,
                                                      const std::string& project_path) const {
    return kimi_code::export_markdown(session_ref, project_path);
}

Result<std::vector<ProviderSearchResult>> KimiCodeProvider::search_sessions(const std::string& query,
                                                                            std::size_t max_results) const {
    return search(query, max_results);
}

Result<std::optional<TokenUsage>> KimiCodeProvider::token_stats(const std::string& session_ref,
                                                                const std::string&) const {
    return kimi_code::token_stats(session_ref);
}

Result<std::optional<std::filesystem::path>> KimiCodeProvider::session_file_path(const std::string& session_ref,
                                                                                 const std::string&) const {
    auto dir = find_session_dir(session_ref);
    if (!dir) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(wire_path(*dir));
}

}  // namespace tarnlex::providers::kimi_code
