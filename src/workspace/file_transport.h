#pragma once
// The two sides under every workspace file operation: whole texts on this machine and on a host.
// The readers give none for a missing file; locally the messages name the file by the caller's
// label ("读取 {file} 失败: {reason}"), remotely they are the remote file operations' own.
#include <filesystem>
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

Fallible<std::optional<std::string>> read_local_text(const std::filesystem::path& path, std::string_view label);
// Parent folders first ("创建目录失败（{dir}）: {reason}"), then core's atomic writer ("写入 {file} 失败: {reason}").
Fallible<void> write_local_text(const std::filesystem::path& path, std::string_view content,
                                std::string_view label, core::NewFileMode mode = core::NewFileMode::Default);

Fallible<std::optional<std::string>> read_remote_text_or_none(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                              const RemotePath& path);
Fallible<void> write_remote_text(ssh::SshConnectionPool& pool, const std::string& host_id, const RemotePath& path,
                                 std::string_view content);

}  // namespace tarnlex::workspace
