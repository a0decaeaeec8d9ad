#pragma once
// The two sides under every workspace file operation: whole texts on this machine and on a host.
// The readers give none for a missing file; messages start with the caller's prefix locally and
// are the remote file operations' own remotely.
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

Fallible<std::optional<std::string>> read_local_text(const std::filesystem::path& path, std::string_view failure_prefix);
// Parent folders first ("创建目录失败（{dir}）: {err}"), then core's atomic writer.
Fallible<void> write_local_text(const std::filesystem::path& path, std::string_view content,
                                std::string_view failure_prefix, core::NewFileMode mode = core::NewFileMode::Default);

Fallible<std::optional<std::string>> read_remote_text_or_none(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                              const RemotePath& path);
Fallible<void> write_remote_text(ssh::SshConnectionPool& pool, const std::string& host_id, const RemotePath& path,
                                 std::string_view content);

}  // namespace tarnlex::workspace
