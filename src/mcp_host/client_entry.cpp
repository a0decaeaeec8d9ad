/*
 * Picks the entry name by the identifier's suffix; without an argument, the application's own
 * identifier decides.
 */
#include "mcp_host/client_entry.h"

#include "core/file_logs.h"

namespace tarnlex::mcp_host {

std::string entry_name(std::string_view identifier) { return identifier.ends_with(".dev") ? "tarnlex-dev" : "tarnlex"; }

std::string entry_name() { return entry_name(core::kIdentifier); }

}  // namespace tarnlex::mcp_host
