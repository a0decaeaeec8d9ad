#pragma once
// Which folders an agent's project tools may open. A root is a folder the person already uses
// here (a recent project, a session's project, or a subfolder of one) or one they allowed in
// the window during this run (event "mcp:confirm-project-root"). Some places are refused
// whatever is asked: the application's data, the home folder itself (and what holds it),
// /proc, /sys and /dev, SSH and GnuPG keys, shell start files, autostart folders and the agent
// tools' configuration.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_host/tool_frame.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

inline constexpr std::string_view kConfirmProjectRootEvent = "mcp:confirm-project-root";

// The canonical root for `path`, after the person's answer when the folder is new to them.
std::expected<std::filesystem::path, ToolFailure> allowed_project_root(const startup::AppState& state, const RpcReq& call,
                                                                       const std::string& path);

// The refusal of a resolved file or folder below an allowed root that lies in a refused place.
std::optional<ToolFailure> refused_target(const startup::AppState& state, const std::filesystem::path& target);

// The stored path of the project the person uses here that `path` names (links and trailing
// separators aside), or none.
std::optional<std::string> known_project_path(const startup::AppState& state, const std::string& path);

// Forgets the folders allowed during this run (the tests' fresh start).
void forget_allowed_roots();

}  // namespace tarnlex::mcp_host
