#include "providers/pi/pi_provider.h"

#include "providers/detection.h"
#include "providers/pi/session_store.h"
#include "providers/session_listing.h"

namespace tarnlex::providers::pi {
namespace {

constexpr ModelRow kModels[] = {
    {"anthropic/claude-sonnet-5", "Claude Sonnet 5"},
    {"anthropic/claude-opus-5", "Claude Opus 5"},
    {"openai/gpt-6-astra", "GPT-6 Astra"},
    {"google/gemini-3.8-flash", "Gemini 3.8 Flash"},
    {"deepseek/deepseek-flash", "DeepSeek V4.1 Flash"},
    {"kimi-coding/k3", "Kimi K3"},
    {"xai/grok-4.6", "Grok 4.6"},
};

const ProviderIdentity kIdentity{"pi", "Pi", "pi", "anthropic/claude-sonnet-5", kAgentsMd,
                                 false, ProviderCapabilities{}, kModels, 0};

}  // namespace

PiProvider::PiProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> PiProvider::detect() const { return standard_detect("pi"); }

std::string PiProvider::install_hint() const { return npm_install_hint("@earendil-works/pi-coding-agent"); }

Result<SpawnConfig> PiProvider::build_spawn_config(const SpawnOptions& opts) const {
    SpawnConfig cfg{"pi", {}, opts.env_overrides, opts.project_path};
    switch (opts.mode) {
        case SpawnMode::New:
            if (opts.resume_session_id) {
                cfg.args.push_back("--session-id");
                cfg.args.push_back(*opts.resume_session_id);
            }
            break;
        case SpawnMode::Resume:
            if (opts.resume_session_id) {
                cfg.args.push_back("--session");
                cfg.args.push_back(*opts.resume_session_id);
            } else {
                cfg.args.push_back("--resume");
            }
            break;
        case SpawnMode::WithPrompt:
            if (opts.initial_prompt) cfg.args.push_back(*opts.initial_prompt);
            break;
    }
    if (opts.model) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    return cfg;
}

Result<std::optional<std::filesystem::path>> PiProvider::sessions_dir() const {
    auto root = TRY(sessions_root());
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(root));
}

Result<bool> PiProvider::session_exists(const std::string& session_ref, const std::string& project_path) const {
    auto file = TRY(find_session_file(session_ref, project_path));
    return file.has_value();
}

Result<std::optional<std::string>> PiProvider::clone_session(const std::string& session_ref,
                                                          const std::string& project_path) const {
    return pi::clone_session(session_ref, project_path);
}

Result<std::optional<std::string>> PiProvider::latest_session(const std::string& project_path) const {
    return pi::latest_session(project_path);
}

Result<std::vector<CliSession>> PiProvider::list_sessions(const std::string& project_path) const {
    return scan_sessions(project_path, true);
}

Result<std::vector<CliSession>> PiProvider::list_all_sessions() const {
    auto rows = TRY(scan_sessions("", false));
    keep_rows_with_project(rows);
    return rows;
}

Result<std::vector<CliMessage>> PiProvider::read_messages(const std::string& session_ref,
                                                       const std::string& project_path) const {
    return pi::read_messages(session_ref, project_path);
}

Result<std::optional<std::string>> PiProvider::session_title(const std::string& session_ref,
                                                          const std::string& project_path) const {
    return pi::session_title(session_ref, project_path);
}

Result<std::string> PiProvider::export_markdown(const std::string& session_ref, const std::string& project_path) const {
    return pi::export_markdown(session_ref, project_path);
}

Result<std::vector<ProviderSearchResult>> PiProvider::search_sessions(const std::string& query,
                                                                   std::size_t max_results) const {
    return search(query, max_results);
}

Result<std::optional<TokenUsage>> PiProvider::token_stats(const std::string& session_ref,
                                                       const std::string& project_path) const {
    return pi::token_stats(session_ref, project_path);
}

Result<std::optional<std::filesystem::path>> PiProvider::session_file_path(const std::string& session_ref,
                                                                        const std::string& project_path) const {
    return find_session_file(session_ref, project_path);
}

}  // namespace tarnlex::providers::pi
