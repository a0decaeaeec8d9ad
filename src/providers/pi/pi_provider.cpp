/*
 * Describes the "pi" command to the generic ToolProvider through two constant tables, one of fixed
 * identity and model rows and one of operations. Turning launch options into a command line
 * happens here, while finding, reading, exporting and cloning sessions goes to the session store,
 * through small lambdas where an argument has to be fixed or a result wrapped. PiProvider only
 * hands both tables to its base and adds no state of its own.
 */
#include "providers/pi/pi_provider.h"

#include "core/agent_tools.h"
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

// The default model id repeats the id of the first row of kModels, so a change to that row has to
// be made here as well.
const ProviderIdentity kIdentity{core::kPiTool.id, core::kPiTool.display_name, core::kPiTool.executable,
                                 "anthropic/claude-sonnet-5", kAgentsMd,
                                 false, ProviderCapabilities{}, kModels, 0};

// Mode arguments go in first and the model pair last. Resume with id "abc" and model
// "xai/grok-4.6" gives --session abc --model xai/grok-4.6.
Result<SpawnConfig> spawn_config(const SpawnOptions& opts) {
    SpawnConfig cfg{launch_command("pi"), {}, opts.env_overrides, opts.project_path};
    switch (opts.mode) {
        case SpawnMode::New:
            // A new session may be given its id in advance, with a different flag from the one
            // Resume uses; without an id no argument is added.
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
            // The prompt stays one element of args, spaces included.
            if (opts.initial_prompt) cfg.args.push_back(*opts.initial_prompt);
            break;
    }
    if (opts.model) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    return cfg;
}

const ToolOperations kOperations{
    .detect = [] { return standard_detect("pi"); },
    .install_hint = [] { return npm_install_hint("@earendil-works/pi-coding-agent"); },
    .build_spawn_config = spawn_config,
    .sessions_dir = [] { return existing_folder(sessions_root()); },
    .session_exists = [](const std::string& ref, const std::string& project) {
        return is_found(find_session_file(project, ref));
    },
    .clone_session = pi::clone_session,
    .latest_session = pi::latest_session,
    .list_sessions = [](const std::string& project) { return scan_sessions(project, true); },
    .list_all_sessions = [] { return rows_with_project(scan_sessions("", false)); },
    .read_messages = pi::read_messages,
    .session_title = pi::session_title,
    .export_markdown = pi::export_markdown,
    .search_sessions = search,
    .token_stats = pi::token_stats,
    .session_file_path = [](const std::string& ref, const std::string& project) {
        return find_session_file(project, ref);
    },
};

}  // namespace

PiProvider::PiProvider() : ToolProvider(kIdentity, kOperations) {}

}  // namespace tarnlex::providers::pi
