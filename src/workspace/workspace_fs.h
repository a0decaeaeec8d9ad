#pragma once
// Other tools' files here or on a host, workspace ids, and every tool's home folder.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Workspace file access: the one way configuration code reads and writes another tool's file,
// on this machine or on the remote host a workspace id names, with the same results in both
// places. It never runs a path as shell code (see remote_path.h) and never replaces a file it
// could not read: modifying callers read through the *_for_edit readers, which report a file
// that exists but does not parse instead of giving an empty document.
//
// Workspace ids: "remote:<host id>" is that host (through the one SSH pool), anything else is
// this machine. Every operation is blocking; call it from a command body or worker, not the main
// thread. Local writes go through core's atomic writer (temporary file and rename, mode kept).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"
#include "workspace/remote_path.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::workspace {

using json = nlohmann::json;  // objects keep their members in byte order of the keys

// One file named twice: where it lies here, where it lies on a host, and a short label for messages.
struct FileAddress {
    std::filesystem::path local;
    RemotePath remote;
    std::string label;  // "config.toml", "mcp.json"
};

// The workspace id a command got, "local" when it got none.
inline std::string_view workspace_or_local(const std::optional<std::string>& workspace_id) {
    return workspace_id ? std::string_view(*workspace_id) : std::string_view("local");
}

// The pretty form: two-space indent, non-ASCII unescaped, no final line feed. A value that cannot
// be serialised (a string that is not UTF-8) gives "序列化 {label} 失败: {reason}".
Fallible<std::string> pretty_json(const json& value, std::string_view label);

// Whole texts. A missing file is none ("" for read_text_or_empty); other failures are messages:
// locally "读取 {label} 失败: {err}", remotely the remote reader's message.
Fallible<std::optional<std::string>> read_text(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                               const FileAddress& file);
Fallible<std::string> read_text_or_empty(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                         const FileAddress& file);
// Creates the parent folders ("创建目录失败（{dir}）: {err}") and replaces the file whole
// ("写入 {label} 失败: {err}"); no backup. The mode applies to the local file (remote writes keep
// an existing file's mode and make new files owner-only).
Fallible<void> write_text(ssh::SshConnectionPool& pool, std::string_view workspace_id, const FileAddress& file,
                          std::string_view content, core::NewFileMode mode = core::NewFileMode::Default);

// For listings: missing, blank or unparsable gives an empty object; read failures are messages.
// A parsed value of any kind is returned (callers check for an object).
Fallible<json> read_json(ssh::SshConnectionPool& pool, std::string_view workspace_id, const FileAddress& file);
// For read-modify-write: as read_json, but a file that does not parse is "解析 {label} 失败: {err}".
Fallible<json> read_json_for_edit(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                  const FileAddress& file);
// The same for a file of this machine, for callers that have no workspace.
Fallible<json> read_local_json_for_edit(const std::filesystem::path& path, std::string_view label);
// The pretty form plus one line feed, written as write_text does ("序列化 {label} 失败: {err}").
Fallible<void> write_json(ssh::SshConnectionPool& pool, std::string_view workspace_id, const FileAddress& file,
                          const json& value);

// Local only: missing or blank gives {}, a leading byte-order mark is dropped, "读取 {file} 失败: {err}"
// and "解析 {file} 失败: {err}" (the file's name) otherwise.
Fallible<json> read_json_or_empty(const std::filesystem::path& path);

}  // namespace tarnlex::workspace
