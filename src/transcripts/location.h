#pragma once
// Area `src/transcripts/` in full (docs/ARCHITECTURE.md has one line per area): Claude Code's
// transcripts, read exactly and written without losing a line the CLI appends (namespaces
// `tarnlex::transcripts::claude_sessions`, `::claude_session_tracker`, `::memory`). Where they are
// (`location.h`: the instance's Claude folder from `CLAUDE_CONFIG_DIR` as children get it,
// `.claude.json`, `encode_project_dir`, `find_session_jsonl`, `find_project_dir`; session ids
// holding a path separator name no file); the records shown (`messages.h`); one line's text, tool
// results, meta and interrupt marks, chat blocks, slash commands and the first real prompt
// (`line_text.h`); the uuid tree and its active branch with a streaming per-line head so only
// shown lines are parsed in full (`chain_index.h`); inline images saved once by content in the
// per-user temporary folder (`inline_images.h`); transcript files to messages, chat history and
// raw values (`transcript_reader.h`); the `message_archive` mirror with its SipHash-1-3 content
// hash (`message_archive.h`); /clear chains with their −5 s…120 s windows, the archive and the
// fallback for vanished files, the session row moved to the newest id (`clear_chain.h`); chain
// leaf and live-transcript detection (`live_session.h`); the resume-pointer and thinking-block
// repairs (`repair.h`: the cleaner carries lines appended meanwhile over and refuses a file
// rewritten under it); listing, titles and prompts (`listing.h`); the chat views' chain readers
// and the in-memory form for remote copies (`session_reading.h`); the tracker log
// (`tracker_log.h`; the file, its lock, append and trim in `tracker_file.h`), the remote Claude
// transcript probes (`remote_transcripts.h`: listing with the BSD `stat` fallback, reading,
// deleting, the head/tail title) and the remote halves of the transcript commands
// (`claude_sessions_remote.h`); trust marking in `.claude.json` (`trust.h`: re-read before
// replacing, owner-only mode kept); the error-stream drain of headless runs (`stderr_capture.h`);
// the summary of one transcript (`analysis.h`, namespace `::claude_session_analysis`: counts,
// topics, files written and edited, commands); the content search over every transcript
// (`content_search.h`: files read in blocks on a small pool, stopping once the files done in order
// hold the limit) with the raw-line prefilter shared with the Claude provider's search
// (`raw_prefilter.h`: the longest run of the query a line must spell literally, found with memchr
// on its rarest byte in any case, plus the \u escapes and other case forms that could spell it
// otherwise, so no hit is lost). Exports (namespace `::claude_session_export`): the cleaning of
// command-line markup, the Markdown block and HTML body of one message, HTML escaping and the
// +08:00 export time (`export_render.h`); the Markdown document in its three forms and the HTML
// page of a Claude conversation or of another tool's session (`export_documents.h`); the export
// commands' work, the current segment of one transcript, the write to the chosen path (temporary
// file and rename) and the compression export into the per-user `tarnlex-compress` folder
// (`session_export.h`, also used by the provider Markdown and HTML exports). Limits in `limits.h`.
// Its commands are `src/commands/claude_transcripts.cpp`.
//
// Where Claude Code keeps its files: the configuration folder, .claude.json, the per-project
// transcript folders under "projects" and one transcript in them. Reads only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::transcripts::claude_sessions {

// workspace::claude_config_dir when it exists, else "未找到 {path} 目录，请确认已安装 Claude Code CLI".
Fallible<std::filesystem::path> existing_claude_dir();

// Every character other than an ASCII letter or digit becomes one "-".
std::string encode_project_dir(std::string_view project_path);

// A session id names a file; one holding a path separator or NUL would name another, so it
// is treated as naming no transcript at all.
bool is_safe_session_id(std::string_view session_id);

// "<id>.jsonl" in the project's folder, else in the first folder holding it; none when the
// projects folder is missing or no folder holds it; the system's text when it cannot be listed.
Fallible<std::optional<std::filesystem::path>> find_session_jsonl(const std::filesystem::path& projects_dir,
                                                                  std::string_view project_path,
                                                                  std::string_view session_id);

// The folder named after the project, else the only folder whose name contains it or is
// contained in it; none when ambiguous (logged) or unlistable.
std::optional<std::filesystem::path> find_project_dir(const std::filesystem::path& projects_dir,
                                                      std::string_view project_path);

}  // namespace tarnlex::transcripts::claude_sessions
