/*
 * Reads and replaces one member of a settings document that the workspace calls fetch for the
 * given workspace id; the setter writes back the whole document it has just read, which is how the
 * other members survive.
 */
#include "claude_settings/hooks.h"

#include "claude_settings/settings_document.h"
#include "core/agent_tools.h"
#include "workspace/config_files.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::claude_settings {
namespace {

Fallible<std::string> settings_display_path(std::string_view workspace_id) {
    if (workspace::remote_host_id(workspace_id))
        return std::string(workspace::remote_tool_path<core::kClaudeCodeTool, "/settings.json">().text());
    return TRY(workspace::claude_settings_path()).string();
}

}  // namespace

Fallible<json> get_claude_hooks(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    json doc = TRY(workspace::read_claude_settings(pool, workspace_id));
    if (doc.is_object())
        if (auto it = doc.find("hooks"); it != doc.end()) return *it;
    return json::object();
}

Fallible<void> set_claude_hooks(ssh::SshConnectionPool& pool, std::string_view workspace_id, json hooks) {
    json doc = TRY(workspace::read_claude_settings(pool, workspace_id));
    // Checked before the assignment, because nlohmann's operator[] with a string key throws on an
    // array or scalar and would quietly turn null into an object.
    if (!doc.is_object()) return std::unexpected(not_object_refusal(TRY(settings_display_path(workspace_id))));
    doc["hooks"] = std::move(hooks);
    return workspace::write_claude_settings(pool, workspace_id, doc);
}

}  // namespace tarnlex::claude_settings
