#pragma once
// Where each agent tool keeps its files on this machine: one function per tool, each reading the
// tool's folder variable as the agent children will see it (the child environment set, so a
// numbered instance's folders count). Remote workspaces use fixed shell expressions instead.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::workspace {

// How a tool takes its folder variable; every rule ignores a value that is not valid UTF-8.
enum class HomeVariableRule {
    Exact,     // used as given, even empty (Claude Code, Codex)
    NonEmpty,  // used as given unless empty (Gemini CLI)
    NotBlank,  // used untrimmed unless blank (Pi, CodeBuddy)
    Trimmed,   // trimmed; blank is unset (Grok, Kimi Code)
};
// The variable's value under the rule, or none when the tool falls back to its default folder.
std::optional<std::string> home_variable(const std::string& name, HomeVariableRule rule);

// The user's home folder, else "无法获取用户主目录" (every function here fails so without one
// when it needs it).
Fallible<std::filesystem::path> user_home();

// Claude Code's configuration folder <C>: CLAUDE_CONFIG_DIR (Exact), else <home>/.claude.
Fallible<std::filesystem::path> claude_config_dir();
// <J>: <CLAUDE_CONFIG_DIR>/.claude.json when the variable names a path that exists, else
// <home>/.claude.json beside the `.claude` folder.
Fallible<std::filesystem::path> claude_json_path();
// <C>/.credentials.json and <C>/settings.json.
Fallible<std::filesystem::path> claude_credentials_path();
Fallible<std::filesystem::path> claude_settings_path();

// CODEX_HOME (Exact), else <home>/.codex.
Fallible<std::filesystem::path> codex_home();

// GEMINI_HOME (NonEmpty), else <home>/.gemini.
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

// GROK_HOME (Trimmed), else <home>/.grok.
Fallible<std::filesystem::path> grok_home();
// Where Grok's installer puts its copy: <home>/.grok/bin/grok, always under HOME, never GROK_HOME
// (none without a home); installed: only when that is a regular file.
std::optional<std::filesystem::path> grok_install_location();
std::optional<std::filesystem::path> grok_installed_executable();

// KIMI_CODE_HOME (Trimmed), else <home>/.kimi-code.
Fallible<std::filesystem::path> kimi_home();

// CODEBUDDY_CONFIG_DIR (NotBlank), else <home>/.codebuddy.
Fallible<std::filesystem::path> codebuddy_home();

// Pi's agent folder: PI_CODING_AGENT_DIR (NotBlank), else <home>/.pi/agent.
Fallible<std::filesystem::path> pi_agent_dir();
// On a host the folder is the expression "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}" followed by "/"
// and the file name, resolved there.

}  // namespace tarnlex::workspace
