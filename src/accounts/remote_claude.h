#pragma once
// The accounts area moves Claude Code logins between profiles, the local files and remote hosts.
// Every path leaves the previous login recoverable; copies of credentials are owner-only, here
// and on hosts; a remote path is never built from outside text.
//
// This header: Claude Code's files on a host, under the remote user's $HOME.
#include <string>

#include "workspace/remote_path.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::accounts {

inline constexpr workspace::BuiltinExpr kRemoteCredentials = workspace::remote_tool_path<core::kClaudeCodeTool, "/.credentials.json">();
inline constexpr workspace::BuiltinExpr kRemoteOfficialBackup =
    workspace::remote_tool_path<core::kClaudeCodeTool, "/.credentials.json.official-backup">();
inline constexpr workspace::BuiltinExpr kRemoteSettings = workspace::remote_tool_path<core::kClaudeCodeTool, "/settings.json">();
inline constexpr workspace::BuiltinExpr kRemoteClaudeJson = "$HOME/.claude.json";

// chmod 600 of the host's credential document; failures are only logged (a token file others may read).
void chmod_remote_credentials(ssh::SshConnectionPool& pool, const std::string& host_id);

}  // namespace tarnlex::accounts
