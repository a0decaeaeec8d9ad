/*
 * Describes the Kimi Code tool to the shared ToolProvider through two constants, its identity with
 * the model rows and a table of operations, so the class itself adds no logic. The table's entries
 * forward to session functions, and several lambdas first turn a session reference into a folder
 * with find_session_dir. Detection and launching both use install_location, so they look in the
 * same place for a copy put there by the tool's own installer.
 */
#include "providers/kimi_code/kimi_code_provider.h"

#include "core/agent_tools.h"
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
    // The path is built without checking that a file is there.
    return *home / "bin" / "kimi";
}
}  // namespace

std::string resolve_executable() { return launch_command("kimi", install_location()); }

namespace {

constexpr ModelRow kModels[] = {
    {"kimi-code/k3", "K3（1M 上下文）"},
    {"kimi-code/k3-256k", "K3-256k"},
    {"kimi-code/kimi-for-coding", "K2.7 Coding"},
    {"kimi-code/kimi-for-coding-highspeed", "K2.7 Coding Highspeed"},
};

const ProviderIdentity kIdentity{core::kKimiCodeTool.id, core::kKimiCodeTool.display_name, core::kKimiCodeTool.executable,
                                 "kimi-code/k3", kAgentsMd,
                                 false, ProviderCapabilities{}, kModels, 0};

Result<SpawnConfig> spawn_config(const SpawnOptions& opts) {
    SpawnConfig cfg{resolve_executable(), {}, env_with_term(opts), opts.project_path};
    // Each flag and its value go in as separate elements, and an option that non_empty rejects
    // adds neither: model "kimi-code/k3" and prompt "hi" without a session give -m, kimi-code/k3,
    // -p, hi.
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

// In the lambdas below, a reference that matches no session folder is a normal answer, not an
// error: false, no messages, no title or no path.
const ToolOperations kOperations{
    .detect = [] { return standard_detect("kimi", install_location()); },
    .install_hint = [] { return npm_install_hint("@moonshot-ai/kimi-code"); },
    .build_spawn_config = spawn_config,
    .sessions_dir = [] { return existing_folder(sessions_root()); },
    .session_exists = [](const std::string& ref, const std::string&) -> Result<bool> {
        return find_session_dir(ref).has_value();
    },
    .session_state = by_ref<kimi_code::session_state>,
    .clone_session = kimi_code::clone_session,
    .latest_session = kimi_code::latest_session,
    .list_sessions = [](const std::string& project) {
        auto rows = scan_sessions(project);
        // The scan runs in full and the cut keeps its first rows, so which ones remain depends on
        // the order scan_sessions returns. The size test is needed because resize would pad a
        // shorter list with empty rows. list_all_sessions makes no such cut.
        if (rows.size() > limits::kProjectListLimit) rows.resize(limits::kProjectListLimit);
        return rows;
    },
    .list_all_sessions = [] { return rows_with_project(scan_sessions("")); },
    .read_messages = [](const std::string& ref, const std::string&) {
        auto dir = find_session_dir(ref);
        return dir ? read_messages_in(*dir) : std::vector<CliMessage>{};
    },
    .session_title = [](const std::string& ref, const std::string&) {
        auto dir = find_session_dir(ref);
        return dir ? read_title(*dir) : std::nullopt;
    },
    .export_markdown = kimi_code::export_markdown,
    .search_sessions = search,
    .token_stats = by_ref<kimi_code::token_stats>,
    .session_file_path = [](const std::string& ref, const std::string&) -> std::optional<std::filesystem::path> {
        auto dir = find_session_dir(ref);
        if (!dir) return std::nullopt;
        return wire_path(*dir);
    },
};

}  // namespace

KimiCodeProvider::KimiCodeProvider() : ToolProvider(kIdentity, kOperations) {}

}  // namespace tarnlex::providers::kimi_code
