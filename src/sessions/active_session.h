#pragma once
// The session the user last focused: one process-wide slot, not persisted, read by the MCP
// tool dispatcher when a tool call names no session.
#include <optional>
#include <string>

namespace tarnlex::sessions {

// Trims the id; absent, empty or blank clears the slot.
void set_active_session(const std::optional<std::string>& session_id);
std::optional<std::string> active_session();

}  // namespace tarnlex::sessions
