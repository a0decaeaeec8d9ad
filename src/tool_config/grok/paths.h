#pragma once
// Where Grok keeps its files: the Grok home (workspace::grok_home) here, and the fixed
// expressions on a host.
#include <filesystem>

#include "core/error.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::grok {

using workspace::grok_home;
Fallible<std::filesystem::path> auth_json_path();
Fallible<std::filesystem::path> adding_new_auth_path();
Fallible<std::filesystem::path> config_toml_path();
// Left by a hand-over that began without a login, so its abort knows the new one may go.
Fallible<std::filesystem::path> no_previous_marker_path();
// Creates the home with its parents ("创建 .grok 目录失败: {err}").
Fallible<void> ensure_grok_home();

inline constexpr workspace::BuiltinExpr kRemoteAuthJson = workspace::remote_tool_path<core::kGrokTool, "/auth.json">();
inline constexpr workspace::BuiltinExpr kRemoteConfigToml = workspace::remote_tool_path<core::kGrokTool, "/config.toml">();

// The two files in a workspace, labelled "auth.json" and "config.toml"; the local half may be the
// home error.
Fallible<workspace::FileAddress> auth_json_address();
Fallible<workspace::FileAddress> config_toml_address();

}  // namespace tarnlex::tool_config::grok
