#pragma once
// Where Codex keeps its sessions: one "rollout" JSON-lines file per session in dated folders under
// <CODEX_HOME>/sessions. Finding files, their session_meta record and their session id.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::providers::codex {

// <workspace::codex_home>/sessions; Custom "无法获取用户主目录".
Result<std::filesystem::path> sessions_root();

// Every "*.jsonl" under the root in depth-first listing order; `complete` is false when a folder
// could not be listed or lay too deep to be walked.
struct RolloutFiles {
    std::vector<std::filesystem::path> files;
    bool complete = true;
};
RolloutFiles collect_rollout_files(const std::filesystem::path& root);

struct CodexSessionMeta {
    std::string id;
    std::string cwd;
    std::string timestamp;
    std::optional<std::string> model_provider;  // trimmed, never blank
};
// The meta of one line when it is a "session_meta" record.
std::optional<CodexSessionMeta> parse_session_meta_line(std::string_view line);
// The file's first "session_meta"; Custom "JSONL 文件中未找到 session_meta" without one.
Result<CodexSessionMeta> read_session_meta(const std::filesystem::path& path);
// The meta, or none on any failure.
std::optional<CodexSessionMeta> try_session_meta(const std::filesystem::path& path);

// "rollout-<19-character time>-<id>" gives <id>; any other stem is the id itself.
std::string rollout_session_id(std::string_view stem);
// The meta's id when not empty, else the id in the file name.
std::string session_id_of(const std::filesystem::path& file, const std::optional<CodexSessionMeta>& meta);

// "\" as "/", trailing "/" removed, lower-cased: the key of project matching.
std::string to_forward_slashes(std::string_view path);
bool belongs_to_project(const std::optional<CodexSessionMeta>& meta, const std::string& project_path);

// The session's rollout file: by file name (checked against its meta), then by meta id.
struct RolloutLookup {
    std::optional<std::filesystem::path> file;
    bool complete = true;   // the walk saw every folder
    bool root_exists = true;
};
Result<RolloutLookup> locate_rollout(const std::string& session_ref);
Result<std::optional<std::filesystem::path>> find_rollout_file(const std::string& session_ref);

}  // namespace tarnlex::providers::codex
