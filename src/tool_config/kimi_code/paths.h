#pragma once
// Where Kimi Code keeps its files: the Kimi home (workspace::kimi_home) here, and the fixed
// expressions on a host.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::kimi_code {

using workspace::kimi_home;
Fallible<std::filesystem::path> config_toml_path();
Fallible<std::filesystem::path> credentials_dir();
Fallible<std::filesystem::path> adding_new_credentials_path();

inline constexpr workspace::BuiltinExpr kRemoteConfigToml = workspace::remote_tool_path<core::kKimiCodeTool, "/config.toml">();
inline constexpr workspace::BuiltinExpr kRemoteCredentialsDir = workspace::remote_tool_path<core::kKimiCodeTool, "/credentials">();

// config.toml in a workspace, labelled "config.toml"; the local half may be the home error.
Fallible<workspace::FileAddress> config_toml_address();

// The regular files directly in dir whose extension is exactly "json", in byte order of their
// names; an unreadable or missing folder lists as empty.
std::vector<std::pair<std::string, std::filesystem::path>> list_json_files(const std::filesystem::path& dir);
// The credential files of the current login.
std::vector<std::pair<std::string, std::filesystem::path>> list_credential_files();

}  // namespace tarnlex::tool_config::kimi_code
