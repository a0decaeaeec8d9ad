/*
 * Describes Grok to the shared ToolProvider: fixed identity, launch arguments and the table of
 * operations, most of them forwarded to the session store. Sessions record their own working
 * directory, so listing all of them needs no list of known projects.
 */
#include "providers/grok/grok_provider.h"

#include "core/agent_tools.h"
#include "providers/detection.h"
#include "providers/file_times.h"
#include "providers/grok/session_store.h"
#include "providers/limits.h"
#include "providers/session_listing.h"
#include "workspace/tool_paths.h"

namespace tarnlex::providers::grok {
namespace {

constexpr ModelRow kModels[] = {
    {"grok-4.6", "Grok 4.6"},
    {"grok-4.5", "Grok 4.5"},
    {"grok-build", "Grok Build"},
};

// Index 0 must stay the row of "grok-4.6", the default named beside it. The true offers only new
// and resume, and spawn_config reads no initial prompt.
const ProviderIdentity kIdentity{core::kGrokTool.id, core::kGrokTool.display_name, core::kGrokTool.executable,
                                 "grok-4.6", kAgentsMd,
                                 true, ProviderCapabilities{}, kModels, 0};

Result<SpawnConfig> spawn_config(const SpawnOptions& opts) {
    // Detection is given this same install location, so a copy it finds there is also the one
    // launch_command is pointed to.
    SpawnConfig cfg{launch_command("grok", workspace::grok_install_location()), {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("-m");
        cfg.args.push_back(*opts.model);
    }
    // An id resumes its session whatever opts.mode says.
    if (non_empty(opts.resume_session_id)) {
        cfg.args.push_back("-r");
        cfg.args.push_back(*opts.resume_session_id);
    }
    return cfg;
}

const ToolOperations kOperations{
    .detect = [] { return standard_detect("grok", workspace::grok_install_location()); },
    .install_hint = [] { return std::string("curl -fsSL https://x.ai/cli/install.sh | bash"); },
    .build_spawn_config = spawn_config,
    .sessions_dir = [] { return existing_folder(grok_sessions_dir()); },
    .session_exists = [](const std::string& ref, const std::string&) -> Result<bool> {
        return find_session(ref).has_value();
    },
    .latest_session = grok::latest_session,
    .list_sessions = [](const std::string& project) {
        auto rows = scan_sessions(project);
        // scan_sessions returns the newest first, so shortening the list drops the oldest rows.
        if (rows.size() > limits::kProjectListLimit) rows.resize(limits::kProjectListLimit);
        return rows;
    },
    .list_all_sessions = [] { return rows_with_project(scan_sessions("")); },
    .read_messages = by_ref<grok::read_messages>,
    .session_title = by_ref<grok::session_title>,
    .export_markdown = grok::export_markdown,
    .search_sessions = search,
    .token_stats = by_ref<grok::token_stats>,
};

}  // namespace

GrokProvider::GrokProvider() : ToolProvider(kIdentity, kOperations) {}

}  // namespace tarnlex::providers::grok
