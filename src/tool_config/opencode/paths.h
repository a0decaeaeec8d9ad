#pragma once
// Where OpenCode keeps its files: auth.json in its data folder (the same folder its session store
// is read from) and opencode.json in its configuration folder; on a host, auth.json through a
// fixed expression.
#include <filesystem>

#include "core/error.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::opencode {

// <data home>/opencode (see providers::opencode::data_dir); "无法获取用户主目录".
Fallible<std::filesystem::path> data_dir();
Fallible<std::filesystem::path> auth_json_path();
// <XDG_CONFIG_HOME when not blank, else <home>/.config>/opencode/opencode.json.
Fallible<std::filesystem::path> config_json_path();

inline constexpr workspace::BuiltinExpr kRemoteAuthJson = workspace::remote_tool_path<core::kOpenCodeTool, "/auth.json">();

// auth.json in a workspace, labelled "auth.json". Remotely the local half is not needed, so a
// missing home only matters here.
Fallible<workspace::FileAddress> auth_address(std::string_view workspace_id);

}  // namespace tarnlex::tool_config::opencode
