#include "providers/antigravity/antigravity_provider.h"

#include <cstdlib>

#include "core/home_dir.h"
#include "providers/antigravity/conversation_store.h"
#include "providers/detection.h"
#include "providers/file_times.h"

namespace tarnlex::providers::antigravity {
namespace {

constexpr ModelRow kModels[] = {
    {"gemini-3.7-flash-high", "Gemini 3.7 Flash (High)"},
    {"gemini-3.7-flash-medium", "Gemini 3.7 Flash (Medium)"},
    {"gemini-3.7-flash-low", "Gemini 3.7 Flash (Low)"},
    {"gemini-3.6-flash-high", "Gemini 3.6 Flash (High)"},
    {"gemini-3.6-flash-medium", "Gemini 3.6 Flash (Medium)"},
    {"gemini-3.6-flash-low", "Gemini 3.6 Flash (Low)"},
    {"gemini-3.5-flash-high", "Gemini 3.5 Flash (High)"},
    {"gemini-3.5-flash-medium", "Gemini 3.5 Flash (Medium)"},
    {"gemini-3.5-flash-low", "Gemini 3.5 Flash (Low)"},
    {"gemini-3.1-pro-high", "Gemini 3.1 Pro (High)"},
    {"gemini-3.1-pro-low", "Gemini 3.1 Pro (Low)"},
    {"claude-opus-4-6-thinking", "Claude Opus 4.6 (Thinking)"},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6 (Thinking)"},
    {"gpt-oss-120b-medium", "GPT-OSS 120B (Medium)"},
};

constexpr ProviderCapabilities kCapabilities{.token_stats = false, .export_html = false};

const ProviderIdentity kIdentity{"antigravity", "Antigravity", "agy", "gemini-3.7-flash-high", kAgentsMd,
                                 true, kCapabilities, kModels, 0};

std::optional<std::filesystem::path> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

}  // namespace

std::optional<std::filesystem::path> installed_executable() {
    auto base = data_home();
    if (!base) return std::nullopt;
    for (const char* folder : {"agy", "Antigravity"}) {
        auto candidate = *base / folder / "bin" / "agy";
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

AntigravityProvider::AntigravityProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> AntigravityProvider::detect() const {
    return standard_detect("agy", installed_executable());
}

std::string AntigravityProvider::install_hint() const {
    return "curl -fsSL https://antigravity.google/cli/install.sh | bash";
}

Result<SpawnConfig> AntigravityProvider::build_spawn_config(const SpawnOptions& opts) const {
    auto own = installed_executable();
    SpawnConfig cfg{own ? own->string() : "agy", {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    if (opts.mode == SpawnMode::Resume && non_empty(opts.resume_session_id)) {
        cfg.args.push_back("--conversation");
        cfg.args.push_back(*opts.resume_session_id);
    }
    return cfg;
}

Result<std::optional<TokenUsage>> AntigravityProvider::token_stats(const std::string&, const std::string&) const {
    return std::optional<TokenUsage>{};
}

Result<std::optional<std::filesystem::path>> AntigravityProvider::sessions_dir() const {
    auto brain = TRY(brain_dir());
    if (!path_exists(brain)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(brain));
}

Result<bool> AntigravityProvider::session_exists(const std::string& session_ref, const std::string&) const {
    return antigravity::session_exists(session_ref);
}

Result<std::optional<std::string>> AntigravityProvider::latest_session(const std::string& project_path) const {
    return antigravity::latest_session(project_path);
}

Result<std::vector<CliSession>> AntigravityProvider::list_sessions(const std::string& project_path) const {
    return antigravity::list_sessions(project_path, false);
}

Result<std::vector<CliSession>> AntigravityProvider::list_all_sessions() const {
    return antigravity::list_sessions("", true);
}

Result<std::vector<CliMessage>> AntigravityProvider::read_messages(const std::string& session_ref,
                                                                   const std::string&) const {
    return antigravity::read_messages(session_ref);
}

Result<std::uint64_t> AntigravityProvider::count_messages(const std::string& session_ref, const std::string&) const {
    return antigravity::count_messages(session_ref);
}

Result<std::optional<std::string>> AntigravityProvider::session_title(const std::string& session_ref,
                                                                      const std::string&) const {
    return antigravity::session_title(session_ref);
}

Result<std::string> AntigravityProvider::export_markdown(const std::string& session_ref, const std::string&) const {
    return antigravity::export_markdown(session_ref);
}

Result<std::vector<ProviderSearchResult>> AntigravityProvider::search_sessions(const std::string& query,
                                                                               std::size_t max_results) const {
    return search(query, max_results);
}

}  // namespace tarnlex::providers::antigravity
