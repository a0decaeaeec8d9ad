#pragma once
// Profiles and logins of Grok, Kimi Code, Pi, OpenCode, Antigravity and Gemini CLI, and the
// switches that write them into each tool's files.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Tool configuration: the profiles six agent tools keep in `api_profiles` under their own tool id,
// applied to each tool's own files (one folder per tool), and the login hand-over for tools that
// log in through their own command line. Never writes a file it could not read, never activates a
// profile whose files failed to be written, and never deletes a saved login no profile holds.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"
#include "core/agent_tools.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config {

using core::kAntigravity;
using core::kGemini;
using core::kGrok;
using core::kKimiCode;
using core::kOpenCode;
using core::kPi;

// The fences of the application's own block inside a tool's TOML file.
std::string managed_block_open(std::string_view tool);  // "Kimi", "Grok"
inline constexpr std::string_view kManagedBlockClose = "# <<< Tarnlex 托管区结束 <<<";

// Activates profile_id (none: no profile) of the tool in the workspace, clearing the others in
// the same transaction. Storage errors as their text.
Fallible<void> set_active_profile(database::Database& db, std::string_view workspace_id, std::string_view tool_id,
                                  const std::optional<std::string>& profile_id);
Fallible<void> activate_local_profile(database::Database& db, std::string_view tool_id,
                                      const std::optional<std::string>& profile_id);
Fallible<std::optional<api_config::ApiProfile>> active_local_profile(database::Database& db, std::string_view tool_id);
// The refusal text for tools whose login lives in a host's own credential store; none unless the
// workspace id begins with "remote:" (exact case).
std::optional<std::string> remote_refusal(std::string_view workspace_id, std::string_view action);

// The key-profile family of Gemini CLI and OpenCode: one tool id, one display name in the
// messages ("创建 {display} 配置后无法查询到记录", "{display} 配置 '{id}' 不存在"), and the
// tool's own apply step left to the caller.
struct KeyProfileFamily {
    std::string_view tool_id;
    std::string_view display;  // "Gemini", "OpenCode"
};
using ProfileInput = api_config::KeyProfileInput;
Fallible<std::vector<api_config::ApiProfile>> list_key_profiles(database::Database& db, KeyProfileFamily family,
                                                                std::string_view workspace_id);
// A new, inactive profile in the workspace, read back; no file changes.
Fallible<api_config::ApiProfile> create_key_profile(database::Database& db, KeyProfileFamily family,
                                                    const ProfileInput& input, std::string_view workspace_id);
// Edits the row (key authentication "auto") and answers it again when it is active in a workspace
// that is not remote: the one whose files the caller applies it to.
Fallible<std::optional<api_config::ApiProfile>> update_key_profile(database::Database& db, KeyProfileFamily family,
                                                                   const std::string& id, const ProfileInput& input);
// Deletes the row; no file changes.
Fallible<void> delete_key_profile(database::Database& db, KeyProfileFamily family, const std::string& id);

// The local time as "%m-%d %H:%M" (default profile names).
std::string short_local_time();

}  // namespace tarnlex::tool_config
