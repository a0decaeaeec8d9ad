#pragma once
// Where Pi keeps its files: the agent folder here (workspace::pi_agent_dir) and the fixed
// expressions a host resolves for itself.
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::pi {

// Where this area's warnings and notices are logged.
inline constexpr std::string_view kLogTarget = "tarnlex_lib::commands::pi_config";

Fallible<std::filesystem::path> auth_json_path();  // "无法获取用户主目录"
Fallible<std::filesystem::path> adding_new_auth_path();
Fallible<std::filesystem::path> models_json_path();

inline constexpr workspace::BuiltinExpr kRemoteAuthJson = workspace::remote_tool_path<core::kPiTool, "/auth.json">();
inline constexpr workspace::BuiltinExpr kRemoteModelsJson = workspace::remote_tool_path<core::kPiTool, "/models.json">();

// The two files in a workspace, labelled "auth.json" and "models.json"; the local half resolves
// first, so a missing home fails a remote workspace too.
Fallible<workspace::FileAddress> auth_json_address();
Fallible<workspace::FileAddress> models_json_address();

}  // namespace tarnlex::tool_config::pi
