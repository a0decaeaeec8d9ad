#pragma once
// Where Claude Code keeps its files: the configuration folder <C> and `.claude.json` <J>.
// CLAUDE_CONFIG_DIR is read as the agent children will see it (the child environment set).
#include <filesystem>

#include "core/error.h"

namespace tarnlex::api_config {

// <C>: CLAUDE_CONFIG_DIR when set and valid UTF-8 (as given, even empty, existing or not),
// else <home>/.claude. Fails with "无法获取用户主目录" without a home folder.
Fallible<std::filesystem::path> claude_config_dir();
// <J>: <CLAUDE_CONFIG_DIR>/.claude.json when the variable names a path that exists, else
// <home>/.claude.json beside the `.claude` folder.
Fallible<std::filesystem::path> claude_json_path();

// <C>/.credentials.json and <C>/settings.json.
Fallible<std::filesystem::path> claude_credentials_path();
Fallible<std::filesystem::path> claude_settings_path();

}  // namespace tarnlex::api_config
