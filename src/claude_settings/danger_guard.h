#pragma once
// The dangerous-command guard's place in Claude Code: the embedded script in <C>/hooks and its
// PreToolUse matcher group in <C>/settings.json. Installed means a group of settings.json runs
// the script; the script file alone does not count.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"

namespace tarnlex::claude_settings {

inline constexpr std::string_view kGuardScriptName = "dangerous-command-guard.cjs";

// The script text the application ships.
std::string_view guard_script();
// {"matcher": "Bash|PowerShell", "hooks": [{"type": "command", "command": node "<script>", "timeout": 130000}]}
nlohmann::json guard_hook_entry(const std::filesystem::path& script);

// Writes the script, removes every group running it from hooks.PreToolUse and appends one at
// the end. `hooks` that is not an object, or PreToolUse that is not an array, is refused.
Fallible<void> install_danger_guard();
// Removes every group running the script (whole, with any other hooks it holds); an emptied
// array stays. Without settings.json nothing is created. The script file stays.
Fallible<void> uninstall_danger_guard();
// Never fails: anything unreadable answers false.
bool is_guard_installed();
// At start: an installed guard gets the script of the running version; failures are ignored.
void refresh_installed_guard();

}  // namespace tarnlex::claude_settings
