#pragma once
// Codex configuration: Codex's home with config.toml and auth.json, here and on remote hosts.
// The area never rewrites a config.toml it could not read and parse, never writes a file whose
// backup failed, and keeps auth.json and its backups owner-only (0600).
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::codex_config {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::codex_config";

// The home on a remote host, resolved by the host's shell (an empty CODEX_HOME falls back too).
inline constexpr workspace::BuiltinExpr kRemoteHome = workspace::remote_tool_path<core::kCodexTool>();

// Codex's home here: workspace::codex_home, computed at every use.
using workspace::codex_home;
Fallible<std::filesystem::path> config_toml_path();
Fallible<std::filesystem::path> auth_json_path();
// Creates the local home with its parents ("创建 .codex 目录失败: {err}").
Fallible<void> ensure_codex_home();

// The two files as workspace addresses (label "config.toml" / "auth.json").
Fallible<workspace::FileAddress> config_file();
Fallible<workspace::FileAddress> auth_file();

}  // namespace tarnlex::codex_config
