#include "providers/gemini/gemini_provider.h"

#include <ctime>

#include "providers/detection.h"
#include "providers/gemini/chat_store.h"
#include "providers/session_listing.h"

namespace tarnlex::providers::gemini {
namespace {

using namespace std::chrono;

constexpr ModelRow kModels[] = {
    {"gemini-3.8-flash", "Gemini 3.8 Flash"},
    {"gemini-3.7-flash", "Gemini 3.7 Flash"},
    {"gemini-3.5-flash", "Gemini 3.5 Flash"},
    {"gemini-3-pro-preview", "Gemini 3 Pro"},
    {"gemini-3-flash-preview", "Gemini 3 Flash"},
    {"gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite"},
    {"gemini-2.5-pro", "Gemini 2.5 Pro"},
    {"gemini-2.5-flash", "Gemini 2.5 Flash"},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite"},
};

constexpr ProviderCapabilities kCapabilities{.mcp_support = false};

const ProviderIdentity kIdentity{"gemini", "Gemini", "gemini", "gemini-3-pro-preview", "GEMINI.md",
                                 true, kCapabilities, kModels, 3};

constexpr year_month_day kRetired{year{2026}, month{6}, day{18}};

year_month_day local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} / day{static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace

GeminiProvider::GeminiProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> GeminiProvider::detect() const { return standard_detect("gemini"); }

std::string GeminiProvider::install_hint() const { return npm_install_hint("@google/gemini-cli"); }

Result<SpawnConfig> GeminiProvider::build_spawn_config(const SpawnOptions& opts) const {
    return spawn_config_on(opts, local_today());
}

Result<SpawnConfig> spawn_config_on(const SpawnOptions& opts, year_month_day today) {
    if (today >= kRetired)
        return std::unexpected(AppError::custom(
            "Gemini CLI 已于 2026-06-18 停止为消费者提供服务，请改用 Antigravity（agy）。历史 Gemini 会话仍可查看 / 搜索 / 导出。"));
    SpawnConfig cfg{"gemini", {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    if (non_empty(opts.resume_session_id)) {
        // The chosen session, not whichever is newest.
        cfg.args.push_back("--resume");
        cfg.args.push_back(*opts.resume_session_id);
    }
    return cfg;
}

Result<std::optional<std::filesystem::path>> GeminiProvider::sessions_dir() const {
    auto root = TRY(tmp_root());
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(root));
}

Result<bool> GeminiProvider::session_exists(const std::string& session_ref, const std::string&) const {
    return find_chat_file(session_ref).has_value();
}

Result<std::optional<std::string>> GeminiProvider::latest_session(const std::string& project_path) const {
    return gemini::latest_session(project_path);
}

Result<std::vector<CliSession>> GeminiProvider::list_sessions(const std::string& project_path) const {
    return gemini::list_sessions(project_path);
}

Result<std::vector<CliSession>> GeminiProvider::list_all_sessions() const { return gemini::discover_sessions({}); }

Result<std::vector<CliSession>> GeminiProvider::discover_sessions(const std::vector<std::string>& known_project_paths) const {
    return gemini::discover_sessions(known_project_paths);
}

Result<std::vector<CliMessage>> GeminiProvider::read_messages(const std::string& session_ref, const std::string&) const {
    return gemini::read_messages(session_ref);
}

Result<std::optional<std::string>> GeminiProvider::session_title(const std::string& session_ref,
                                                                 const std::string&) const {
    return gemini::session_title(session_ref);
}

Result<std::string> GeminiProvider::export_markdown(const std::string& session_ref,
                                                    const std::string& project_path) const {
    return gemini::export_markdown(session_ref, project_path);
}

Result<std::vector<ProviderSearchResult>> GeminiProvider::search_sessions(const std::string& query,
                                                                          std::size_t max_results) const {
    return search(query, max_results);
}

Result<std::optional<TokenUsage>> GeminiProvider::token_stats(const std::string& session_ref, const std::string&) const {
    return gemini::token_stats(session_ref);
}

}  // namespace tarnlex::providers::gemini
