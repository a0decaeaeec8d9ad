#include "providers/codebuddy/codebuddy_provider.h"

#include "providers/codebuddy/session_store.h"
#include "providers/detection.h"
#include "providers/session_listing.h"

namespace tarnlex::providers::codebuddy {
namespace {

constexpr ModelRow kModels[] = {
    {"hy3", "混元 3（hy3）"},
    {"glm-5.2", "GLM-5.2"},
    {"glm-5.1", "GLM-5.1"},
    {"glm-5v-turbo", "GLM-5V Turbo（多模态）"},
    {"minimax-m3", "MiniMax M3"},
    {"minimax-m2.7", "MiniMax M2.7"},
    {"kimi-k3-1", "Kimi K3.1"},
    {"kimi-k2.7", "Kimi K2.7"},
    {"kimi-k2.6", "Kimi K2.6"},
    {"deepseek-v4-pro", "DeepSeek V4 Pro"},
    {"deepseek-v4-flash", "DeepSeek V4 Flash"},
};

const ProviderIdentity kIdentity{"codebuddy", "CodeBuddy", "codebuddy", "hy3", kClaudeMd,
                                 false, ProviderCapabilities{}, kModels, 0};

}  // namespace

CodeBuddyProvider::CodeBuddyProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> CodeBuddyProvider::detect() const { return standard_detect("codebuddy"); }

std::string CodeBuddyProvider::install_hint() const { return npm_install_hint("@tencent-ai/codebuddy-code"); }

Result<SpawnConfig> CodeBuddyProvider::build_spawn_config(const SpawnOptions& opts) const {
    return claude_style_spawn_config("codebuddy", opts);
}

Result<std::optional<std::filesystem::path>> CodeBuddyProvider::sessions_dir() const {
    auto root = TRY(projects_root());
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(root));
}

Result<bool> CodeBuddyProvider::session_exists(const std::string& session_ref, const std::string& project_path) const {
    auto file = TRY(find_session_file(project_path, session_ref));
    return file.has_value();
}

Result<std::optional<std::string>> CodeBuddyProvider::clone_session(const std::string& session_ref,
                                                          const std::string& project_path) const {
    return codebuddy::clone_session(session_ref, project_path);
}

Result<std::optional<std::string>> CodeBuddyProvider::latest_session(const std::string& project_path) const {
    return codebuddy::latest_session(project_path);
}

Result<std::vector<CliSession>> CodeBuddyProvider::list_sessions(const std::string& project_path) const {
    return scan_sessions(project_path, true);
}

Result<std::vector<CliSession>> CodeBuddyProvider::list_all_sessions() const {
    auto rows = TRY(scan_sessions("", false));
    keep_rows_with_project(rows);
    return rows;
}

Result<std::vector<CliMessage>> CodeBuddyProvider::read_messages(const std::string& session_ref,
                                                       const std::string& project_path) const {
    return codebuddy::read_messages(session_ref, project_path);
}

Result<std::optional<std::string>> CodeBuddyProvider::session_title(const std::string& session_ref,
                                                          const std::string& project_path) const {
    return codebuddy::session_title(session_ref, project_path);
}

Result<std::string> CodeBuddyProvider::export_markdown(const std::string& session_ref, const std::string& project_path) const {
    return codebuddy::export_markdown(session_ref, project_path);
}

Result<std::vector<ProviderSearchResult>> CodeBuddyProvider::search_sessions(const std::string& query,
                                                                   std::size_t max_results) const {
    return search(query, max_results);
}

Result<std::optional<TokenUsage>> CodeBuddyProvider::token_stats(const std::string& session_ref,
                                                       const std::string& project_path) const {
    return codebuddy::token_stats(session_ref, project_path);
}

Result<std::optional<std::filesystem::path>> CodeBuddyProvider::session_file_path(const std::string& session_ref,
                                                                        const std::string& project_path) const {
    return find_session_file(project_path, session_ref);
}

}  // namespace tarnlex::providers::codebuddy
