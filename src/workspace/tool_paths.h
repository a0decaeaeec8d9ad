#pragma once
// Where Gemini CLI, Antigravity and Pi keep their files on this machine. GEMINI_HOME is read as the
// agent children will see it (the child environment set); remote workspaces use fixed expressions.
#include <filesystem>

#include "core/error.h"

namespace tarnlex::workspace {

// GEMINI_HOME when set, not empty and valid UTF-8, else <home>/.gemini; "无法获取用户主目录".
Fallible<std::filesystem::path> gemini_home();
// <gemini home>/settings.json.
Fallible<std::filesystem::path> gemini_settings_path();
// Creates the Gemini home with its parents ("创建 .gemini 目录失败: {}").
Fallible<void> ensure_gemini_home();

// <home>/.gemini/config (GEMINI_HOME plays no part).
Fallible<std::filesystem::path> antigravity_config_dir();
// <antigravity config dir>/mcp_config.json.
Fallible<std::filesystem::path> antigravity_mcp_config_path();
// Creates the folder; a plain file in its place is never touched and gives the three-line message.
Fallible<void> ensure_antigravity_config_dir();
// <home>/.gemini/antigravity-cli: the CLI's own folder (settings.json, conversations).
Fallible<std::filesystem::path> antigravity_cli_dir();

// Pi's agent folder: PI_CODING_AGENT_DIR when set, valid UTF-8 and not blank (used untrimmed),
// else <home>/.pi/agent; "无法获取用户主目录".
Fallible<std::filesystem::path> pi_agent_dir();
// On a host the folder is the expression "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}" followed by "/"
// and the file name, resolved there.

}  // namespace tarnlex::workspace
