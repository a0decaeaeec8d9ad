/*
 * Registers the guard script in Claude Code's settings and takes it out again. Installing and
 * uninstalling both read the whole settings document, change only the PreToolUse groups that run
 * the script, and write the document back atomically, so other settings are carried over. The
 * installed check looks for the same groups, and the start-up refresh relies on it before
 * rewriting the script.
 */
#include "claude_settings/danger_guard.h"

#include <fmt/format.h>

#include "claude_settings/embedded_texts.h"
#include "claude_settings/limits.h"
#include "claude_settings/settings_document.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::claude_settings {
namespace {

constexpr std::string_view kDangerGuardLogTarget = "tarnlex_lib::services::danger_confirm";

Fallible<fs::path> write_guard_script() {
    fs::path hooks = TRY(workspace::claude_config_dir()) / "hooks";
    std::error_code ec;
    fs::create_directories(hooks, ec);
    if (ec) return std::unexpected(ec.message());
    fs::path script = hooks / std::string(kGuardScriptName);
    TRY(core::write_file_atomic(script, guard_script()));
    return script;
}

// groups must be an array, which both callers establish first. The kept groups stay in their
// order.
void remove_guard_groups(json& groups) {
    json kept = json::array();
    for (auto& group : groups)
        if (!group_runs_script(group, kGuardScriptName)) kept.push_back(std::move(group));
    groups = std::move(kept);
}

}  // namespace

std::string_view guard_script() { return embedded::dangerous_command_guard_cjs; }

json guard_hook_entry(const fs::path& script) {
    // nlohmann reads a brace list of name and value pairs as an object; json::array makes "hooks"
    // an array holding one such object.
    return {{"matcher", "Bash|PowerShell"},
            {"hooks", json::array({{{"type", "command"}, {"command", node_command(script)},
                                    {"timeout", limits::kGuardHookTimeout}}})}};
}

Fallible<void> install_danger_guard() {
    // The script goes first, so a failed write returns before settings.json names it.
    fs::path script = TRY(write_guard_script());
    fs::path path = TRY(workspace::claude_settings_path());
    json doc = TRY(read_settings_object(path));
    // Points into doc, so the edits below are saved by writing doc.
    json* groups = TRY(hook_event_array(doc, "PreToolUse"));
    // Removing before appending leaves exactly one group however often this runs, with the current
    // command and timeout.
    remove_guard_groups(*groups);
    groups->push_back(guard_hook_entry(script));
    return core::write_json_atomic(path, doc);
}

Fallible<void> uninstall_danger_guard() {
    fs::path path = TRY(workspace::claude_settings_path());
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    json doc = TRY(read_settings_object(path));
    if (auto hooks = doc.find("hooks"); hooks != doc.end() && hooks->is_object()) {
        if (auto groups = hooks->find("PreToolUse"); groups != hooks->end() && groups->is_array() && !groups->empty())
            remove_guard_groups(*groups);
    }
    // Saved before the script is deleted: if this fails, groups still in the file keep a script to
    // run.
    TRY(core::write_json_atomic(path, doc));
    // Nothing runs the script any more; a copy left behind would look installed to the user.
    fs::remove(TRY(workspace::claude_config_dir()) / "hooks" / std::string(kGuardScriptName), ec);
    // Only logged, since the settings no longer run the script; a script already gone is no error
    // to fs::remove.
    if (ec) core::log::warn(kDangerGuardLogTarget, "删除危险命令防护脚本失败: {}", ec.message());
    return {};
}

bool is_guard_installed() {
    auto path = workspace::claude_settings_path();
    if (!path) return false;
    auto doc = workspace::read_json_or_empty(*path);
    if (!doc || !doc->is_object()) return false;
    auto hooks = doc->find("hooks");
    if (hooks == doc->end() || !hooks->is_object()) return false;
    auto groups = hooks->find("PreToolUse");
    if (groups == hooks->end() || !groups->is_array()) return false;
    for (const auto& group : *groups)
        if (group_runs_script(group, kGuardScriptName)) return true;
    return false;
}

// Rewrites the script only. A changed matcher or timeout reaches settings.json through
// install_danger_guard.
void refresh_installed_guard() {
    if (!is_guard_installed()) return;
    if (auto written = write_guard_script(); !written)
        core::log::warn(kDangerGuardLogTarget, "刷新危险命令防护脚本失败: {}", written.error());
}

}  // namespace tarnlex::claude_settings
