/*
 * Works out where each agent tool keeps its files on this machine. Most folders come from
 * tool_home, which takes the tool's variable if home_variable accepts it under that tool's rule,
 * else a folder under the user's home; file paths are then built on these folders. Nothing is
 * cached, so each call looks up the environment again. Only the two ensure functions change the
 * disk.
 */
#include "workspace/tool_paths.h"

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/child_env.h"
#include "core/home_dir.h"
#include "core/say.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::workspace {
namespace {

// The tool's variable's folder under the rule, else <home>/<its folder>.
Fallible<fs::path> tool_home(const core::AgentTool& tool, HomeVariableRule rule) {
    // The home folder is looked up only when the variable gives nothing, so a tool with its
    // variable set works without one.
    if (auto value = home_variable(std::string(tool.home_variable), rule)) return fs::path(*value);
    return TRY(user_home()) / fs::path(tool.home_folder);
}

}  // namespace

Fallible<fs::path> user_home() {
    if (auto home = core::home_dir()) return *home;
    return std::unexpected(core::say("providers.no_home", "无法获取用户主目录"));
}

std::optional<std::string> home_variable(const std::string& name, HomeVariableRule rule) {
    auto value = core::child_env_var(name);
    // Invalid UTF-8 counts as unset before any rule is applied, so even Exact falls back to the
    // default folder.
    if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
    switch (rule) {
        // An empty string is still a value here, so tool_home does not fall back to the home
        // folder.
        case HomeVariableRule::Exact: return value;
        // An empty value would make a relative path and scatter files into our working folder.
        case HomeVariableRule::NonEmpty: return value->empty() ? std::nullopt : value;
        // Blank only decides whether the value counts: " /x " is returned with its spaces, where
        // Trimmed would give "/x".
        case HomeVariableRule::NotBlank: return core::is_blank(*value) ? std::nullopt : value;
        case HomeVariableRule::Trimmed: {
            auto trimmed = core::trim(*value);
            if (trimmed.empty()) return std::nullopt;
            return trimmed;
        }
    }
    return std::nullopt;
}

Fallible<fs::path> claude_config_dir() { return tool_home(core::kClaudeCodeTool, HomeVariableRule::Exact); }

// Does not use tool_home, because the default file lies beside the .claude folder and not in it.
// With the variable set to /a, an existing /a gives /a/.claude.json; if /a does not exist the file
// is <home>/.claude.json, though claude_config_dir still answers /a.
Fallible<fs::path> claude_json_path() {
    if (auto dir = home_variable(std::string(core::kClaudeCodeTool.home_variable), HomeVariableRule::Exact)) {
        // With an error code exists does not throw; a failed check counts as not existing and
        // leads to the home folder.
        std::error_code ec;
        if (!dir->empty() && fs::exists(*dir, ec)) return fs::path(*dir) / ".claude.json";
    }
    return TRY(user_home()) / ".claude.json";
}

Fallible<fs::path> claude_credentials_path() { return TRY(claude_config_dir()) / ".credentials.json"; }
Fallible<fs::path> claude_settings_path() { return TRY(claude_config_dir()) / "settings.json"; }

Fallible<fs::path> codex_home() { return tool_home(core::kCodexTool, HomeVariableRule::Exact); }

Fallible<fs::path> gemini_home() { return tool_home(core::kGeminiTool, HomeVariableRule::NonEmpty); }

Fallible<fs::path> gemini_settings_path() { return TRY(gemini_home()) / "settings.json"; }

Fallible<void> ensure_gemini_home() {
    auto dir = TRY(gemini_home());
    std::error_code ec;
    // A folder that is already there is no error, so this can run before every write.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {".gemini", ec.message()}));
    return {};
}

// Built from user_home and not gemini_home, so moving the Gemini folder by its variable leaves
// this one in place.
Fallible<fs::path> antigravity_config_dir() { return TRY(user_home()) / ".gemini" / "config"; }

Fallible<fs::path> antigravity_mcp_config_path() { return TRY(antigravity_config_dir()) / "mcp_config.json"; }

Fallible<void> ensure_antigravity_config_dir() {
    auto dir = TRY(antigravity_config_dir());
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    // Checked before creating, so the user gets this explanation and not just the system's error.
    // A missing path has a status that does not exist, so it passes on to create_directories.
    if (fs::exists(status) && !fs::is_directory(status))
        return std::unexpected(fmt::format(
            "Antigravity 配置目录被同名文件占用：{}\n"
            "agy 需要它是**目录**（用于存放 mcp_config.json 与 projects/），但当前是一个文件。请先把该文件备份改名（例如加 .bak 后缀）再重试。\n"
            "注意：agy 自己对这种情况只会报「系统找不到指定的路径」，与实际原因无关。",
            dir.string()));
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(core::say("workspace.antigravity_dir_uncreated", "创建 Antigravity 配置目录失败（{path}）：{reason}", {dir.string(), ec.message()}));
    return {};
}

// Takes only the folder name from the tool's entry and reads no variable.
Fallible<fs::path> antigravity_cli_dir() { return TRY(user_home()) / fs::path(core::kAntigravityTool.home_folder); }

Fallible<fs::path> grok_home() { return tool_home(core::kGrokTool, HomeVariableRule::Trimmed); }

Fallible<fs::path> kimi_home() { return tool_home(core::kKimiCodeTool, HomeVariableRule::Trimmed); }

Fallible<fs::path> codebuddy_home() {
    return tool_home(core::kCodeBuddyTool, HomeVariableRule::NotBlank);
}

Fallible<fs::path> pi_agent_dir() { return tool_home(core::kPiTool, HomeVariableRule::NotBlank); }

// Gives none instead of a message without a home folder, since having no install location is an
// ordinary answer here.
std::optional<std::filesystem::path> grok_install_location() {
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    return *home / ".grok" / "bin" / "grok";
}

std::optional<std::filesystem::path> grok_installed_executable() {
    auto path = grok_install_location();
    std::error_code ec;
    // The path is tested first because it is none without a home folder. A folder of that name, or
    // a check that fails, counts as not installed.
    if (path && std::filesystem::is_regular_file(*path, ec)) return path;
    return std::nullopt;
}

}  // namespace tarnlex::workspace
