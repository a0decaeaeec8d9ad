/*
 * Describes the CodeBuddy tool to the shared provider class as data: an identity record, a model
 * table and a table of callables. The class adds no behavior of its own; its constructor hands the
 * two records to the base. Detection, install hint and spawn go to general helpers, and session
 * work goes to the session store.
 */
#include "providers/codebuddy/codebuddy_provider.h"

#include "core/agent_tools.h"
#include "providers/codebuddy/session_store.h"
#include "providers/detection.h"
#include "providers/session_listing.h"

namespace tarnlex::providers::codebuddy {
namespace {

// The id of the first row, hy3, is repeated as a literal in kIdentity below, so renaming or
// removing that row means changing both places.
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

const ProviderIdentity kIdentity{core::kCodeBuddyTool.id, core::kCodeBuddyTool.display_name, core::kCodeBuddyTool.executable,
                                 "hy3", kClaudeMd,
                                 false, ProviderCapabilities{}, kModels, 0};

// The session operations here receive the session reference first, while find_session_file takes
// the project first. Both are strings, so the compiler would not notice a swap; the session_exists
// and session_file_path lambdas turn the order round.
const ToolOperations kOperations{
    .detect = [] { return standard_detect("codebuddy"); },
    .install_hint = [] { return npm_install_hint("@tencent-ai/codebuddy-code"); },
    .build_spawn_config = [](const SpawnOptions& opts) { return claude_style_spawn_config("codebuddy", opts); },
    .sessions_dir = [] { return existing_folder(projects_root()); },
    .session_exists = [](const std::string& ref, const std::string& project) {
        return is_found(find_session_file(project, ref));
    },
    .clone_session = codebuddy::clone_session,
    .latest_session = codebuddy::latest_session,
    .list_sessions = [](const std::string& project) { return scan_sessions(project, true); },
    .list_all_sessions = [] { return rows_with_project(scan_sessions("", false)); },
    .read_messages = codebuddy::read_messages,
    .session_title = codebuddy::session_title,
    .export_markdown = codebuddy::export_markdown,
    .search_sessions = search,
    .token_stats = codebuddy::token_stats,
    .session_file_path = [](const std::string& ref, const std::string& project) {
        return find_session_file(project, ref);
    },
};

}  // namespace

CodeBuddyProvider::CodeBuddyProvider() : ToolProvider(kIdentity, kOperations) {}

}  // namespace tarnlex::providers::codebuddy
