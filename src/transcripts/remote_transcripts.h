#pragma once
// Claude Code's transcripts on a remote host ("$HOME/.claude/projects/<folder>/<id>.jsonl"):
// listing, reading, deleting, and a display title from a head and a tail window of the file so
// a long transcript is never copied for a title. Session ids reach the shell only when they are
// ASCII letters, digits and "-".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_tools.h"
#include "core/error.h"
#include "workspace/remote_path.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::transcripts::claude_sessions {

// The folder of every project's transcripts on a host, expanded by the host's shell.
inline constexpr workspace::BuiltinExpr kRemoteProjects = workspace::remote_tool_path<core::kClaudeCodeTool, "/projects">();

struct RemoteTranscriptFile {
    std::string project_folder;
    std::string file_name;
    std::uint64_t modified = 0;  // Unix seconds; 0 unknown
    std::uint64_t size = 0;      // bytes; 0 unknown
};

// Letters, digits and "-", not empty.
bool is_valid_session_id(std::string_view id);

// Every "<folder>/<name>.jsonl" under the projects folder, in the shell's glob order; a host
// without the folder gives an empty list. GNU stat first, BSD stat when that fails.
Fallible<std::vector<RemoteTranscriptFile>> list_remote_claude_transcripts(ssh::SshConnectionPool& pool,
                                                                           const std::string& host_id);
// The listing script's output to rows (lines split from the right, so paths may hold blanks).
std::vector<RemoteTranscriptFile> parse_transcript_listing(std::string_view output);

// The whole text; "非法的项目/文件名" for a folder or file name that could leave the folder; the
// remote reader's messages otherwise ("不存在" for a missing file).
Fallible<std::string> read_remote_claude_transcript(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                    std::string_view project_folder, std::string_view file_name);

// Deletes "<id>.jsonl" in every project folder; no match is success.
Fallible<void> delete_remote_claude_transcript(ssh::SshConnectionPool& pool, const std::string& host_id,
                                               std::string_view session_id);

// The title rule over the file's last 64 KiB (title records) and first 32 KiB (first prompt);
// none when no transcript or nothing usable was found.
Fallible<std::optional<std::string>> remote_claude_session_title(ssh::SshConnectionPool& pool,
                                                                 const std::string& host_id,
                                                                 std::string_view session_id);
// The probe's output ("===HEAD===" head "\n===TAIL===\n" tail) to the title.
std::optional<std::string> title_of_head_tail_output(std::string_view output);

}  // namespace tarnlex::transcripts::claude_sessions
