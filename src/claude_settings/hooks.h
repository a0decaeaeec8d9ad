#pragma once
// The whole `hooks` object of Claude Code's settings.json, on this machine or a remote workspace.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::claude_settings {

// The `hooks` member as stored (any JSON kind), {} when there is none.
Fallible<nlohmann::json> get_claude_hooks(ssh::SshConnectionPool& pool, std::string_view workspace_id);
// Replaces `hooks` with the value as given, keeping every other member; a document whose top
// level is not an object is refused and left as it is.
Fallible<void> set_claude_hooks(ssh::SshConnectionPool& pool, std::string_view workspace_id, nlohmann::json hooks);

}  // namespace tarnlex::claude_settings
