#pragma once
// The raw texts of config.toml and auth.json for the front-end's editor: read and written
// unparsed, locally or on a remote host. auth.json is always written owner-only.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::codex_config {

enum class CodexFile { Config, Auth };

// The whole text, "" when the file does not exist.
Fallible<std::string> read_codex_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, CodexFile file);
// Replaces the file with content, unvalidated and without a backup.
Fallible<void> write_codex_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, CodexFile file,
                                std::string_view content);

}  // namespace tarnlex::codex_config
