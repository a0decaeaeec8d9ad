/*
 * Reads a settings document for a change, recognises hook entries by the script they run, and
 * hands out the array that a caller edits. The object from read_settings_object is what
 * hook_event_array expects, and the pointer it returns leads into that same object. Nothing here
 * writes to disk.
 */
#include "claude_settings/settings_document.h"

#include <fmt/format.h>

#include "core/say.h"
#include "ssh/quote.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::claude_settings {

std::string not_object_refusal(std::string_view path) {
    return fmt::format("{} 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）", path);
}

Fallible<json> read_settings_object(const std::filesystem::path& path) {
    json doc = TRY(workspace::read_json_or_empty(path));
    if (!doc.is_object()) return std::unexpected(not_object_refusal(path.string()));
    return doc;
}

std::string node_command(const std::filesystem::path& script) { return "node " + ssh::shell_quote(script.string()); }

bool hook_runs_script(const json& hook, std::string_view script_name) {
    if (!hook.is_object()) return false;
    auto command = hook.find("command");
    // A plain substring test: `node "/x/guard.js" --flag` runs guard.js whatever the folder, the
    // quoting or the arguments.
    return command != hook.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(script_name) != std::string::npos;
}

bool group_runs_script(const json& group, std::string_view script_name) {
    if (!group.is_object()) return false;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) return false;
    for (const auto& hook : *hooks)
        if (hook_runs_script(hook, script_name)) return true;
    return false;
}

// Expects settings to be an object. A refusal leaves it unchanged, because a value of the wrong
// kind can only be one that was there before.
Fallible<json*> hook_event_array(json& settings, std::string_view event) {
    if (!settings.contains("hooks")) settings["hooks"] = json::object();
    json& hooks = settings["hooks"];
    if (!hooks.is_object()) return std::unexpected(core::say("claude_settings.hooks_not_object", "settings.json 的 hooks 不是对象，拒绝自动修改（请先手工检查该文件）"));
    const std::string key(event);
    if (!hooks.contains(key)) hooks[key] = json::array();
    json& list = hooks[key];
    if (!list.is_array())
        return std::unexpected(core::say("claude_settings.hook_not_array", "settings.json 的 hooks.{event} 不是数组，拒绝自动修改（请先手工检查该文件）", {event}));
    // Points into settings, so it holds only while settings lives and this entry is not replaced
    // or removed.
    return &list;
}

}  // namespace tarnlex::claude_settings
