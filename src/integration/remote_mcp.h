#pragma once
// The endpoint reached from a remote workspace: a reverse tunnel on the host's pooled SSH
// connection, a token scoped to that workspace, and an HTTP entry in the host's ~/.claude.json.
// The host's file is read before anything changes and the older token is retired only after the
// new entry is written, so a failed attempt leaves the working entry working.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "integration/client_files.h"

namespace tarnlex::integration {

struct RemoteMcpSetup {
    std::uint16_t remote_port = 0;
    std::string url;
    std::string token_name;  // "远程主机 <hostId>"
    std::string entry_name;
};
nlohmann::ordered_json to_json(const RemoteMcpSetup& setup);

Fallible<RemoteMcpSetup> ensure_remote_mcp(const Context& ctx, std::string_view workspace_id);
Fallible<void> revoke_remote_mcp(const Context& ctx, std::string_view workspace_id);

// The pool's host events for the entries. A connection that dropped: the token its host's entry
// holds is revoked at once, as the entry now names a port any user of the host may take. A
// connection that is back: its MCP tunnel came back on a port the server chose anew, so the entry
// is pointed there with a new token. Other events, and hosts without an MCP tunnel, change nothing.
void follow_host_event(const Context& ctx, std::string_view event, const std::string& host_id);
// At a clean exit: the token of every host's entry is revoked, as the tunnels close with us.
void revoke_remote_tokens(database::Database& db);

}  // namespace tarnlex::integration
