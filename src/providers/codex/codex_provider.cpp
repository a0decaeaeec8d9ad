/*
 * Describes Codex to the shared ToolProvider by means of data and a table of functions; the class
 * itself adds no behaviour. kIdentity holds the fixed facts and the model rows, kOperations maps
 * each operation to a rollout function or a small adapter. Only launching a session and judging a
 * session's state are worked out here.
 */
#include "providers/codex/codex_provider.h"

#include "core/agent_tools.h"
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

const ProviderIdentity kIdentity{core::kCodexTool.id, core::kCodexTool.display_name, core::kCodexTool.executable,
                                 "gpt-5.6-terra", kAgentsMd,
                                 true, ProviderCapabilities{}, kModels, 4};

// Without a model or a session to resume the argument list stays empty. Empty strings are treated
// like absent values.
Result<SpawnConfig> spawn_config(const SpawnOptions& opts) {
    SpawnConfig cfg{launch_command("codex"), {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    // The chosen session, not merely the newest one: `codex resume <id>`.
    if (non_empty(opts.resume_session_id)) {
        // Inserted at the front because the subcommand has to precede its options: model "gpt-5.5"
        // and session "abc" give `resume abc --model gpt-5.5`.
        cfg.args.insert(cfg.args.begin(), {"resume", *opts.resume_session_id});
    }
    return cfg;
}

// The project path is ignored; the reference alone locates the rollout. A lookup error is passed
// on, not turned into a state.
Result<ProviderSessionState> state_of(const std::string& session_ref, const std::string&) {
    if (session_ref.empty()) return ProviderSessionState::Missing;
    auto lookup = TRY(locate_rollout(session_ref));
    if (!lookup.root_exists) return ProviderSessionState::Unknown;
    if (lookup.file) return ProviderSessionState::Found;
    // Missing is claimed only after a complete search. When the search was cut short or the root
    // folder does not exist, not having seen the file proves nothing, so the answer is Unknown.
    return lookup.complete ? ProviderSessionState::Missing : ProviderSessionState::Unknown;
}

// The two listings share one function: list_sessions passes the project and true,
// list_all_sessions an empty project and false.
const ToolOperations kOperations{
    .detect = [] { return standard_detect("codex"); },
    .install_hint = [] { return npm_install_hint("@openai/codex"); },
    .build_spawn_config = spawn_config,
    .sessions_dir = [] { return existing_folder(sessions_root()); },
    .session_exists = [](const std::string& ref, const std::string&) { return is_found(find_rollout_file(ref)); },
    .session_state = state_of,
    .clone_session = by_ref<codex::clone_session>,
    .latest_session = codex::latest_session,
    .list_sessions = [](const std::string& project) { return list_rollout_sessions(project, true); },
    .list_all_sessions = [] { return rows_with_project(list_rollout_sessions("", false)); },
    .read_messages = by_ref<codex::read_messages>,
    .session_title = by_ref<codex::session_title>,
    .export_markdown = codex::export_markdown,
    .search_sessions = search,
    .token_stats = by_ref<codex::token_stats>,
    .session_file_path = by_ref<find_rollout_file>,
};

}  // namespace

CodexProvider::CodexProvider() : ToolProvider(kIdentity, kOperations) {}

}  // namespace tarnlex::providers::codex
