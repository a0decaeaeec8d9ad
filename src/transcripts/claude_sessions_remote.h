#pragma once
// The remote halves of the Claude Code transcript commands: the same records the local readers
// give, from a host's "$HOME/.claude/projects" through the transcript probes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcripts/listing.h"
#include "transcripts/messages.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::transcripts::claude_sessions {

// Every transcript of the host, newest first; a host without a live connection lists nothing.
Fallible<std::vector<ClaudeSession>> list_remote_sessions(ssh::SshConnectionPool& pool,
                                                                                        const std::string& host_id);
// The display title, none for an empty host id, a host without a live connection or no title.
Fallible<std::optional<std::string>> remote_session_title(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                          std::string_view session_id);
// The one transcript <encoded project>/<id>.jsonl (no /clear chain, no archive remotely);
// "远程主机未连接" without a live connection.
Fallible<std::vector<transcripts::SessionMessage>> read_remote_session_messages(ssh::SshConnectionPool& pool,
                                                                                const std::string& host_id,
                                                                                std::string_view project_path,
                                                                                std::string_view session_id);
Fallible<std::vector<transcripts::ChatHistoryMessage>> read_remote_chat_history(ssh::SshConnectionPool& pool,
                                                                                const std::string& host_id,
                                                                                std::string_view project_path,
                                                                                std::string_view session_id);
// Whether "$HOME/.claude/projects/<encoded project>/<id>.jsonl" is a regular file; a host
// without a connection is the pool's error.
Fallible<bool> remote_session_exists(ssh::SshConnectionPool& pool, const std::string& host_id,
                                     std::string_view project_path, std::string_view session_id);

}  // namespace tarnlex::transcripts::claude_sessions
