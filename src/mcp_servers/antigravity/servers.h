#pragma once
// Antigravity's MCP servers: "mcpServers" of mcp_config.json in <home>/.gemini/config (user scope)
// and in <project>/.agents (project scope, a literal path on a host). An HTTP server is written
// with "serverUrl" ("httpUrl" is read as well); "disabled": true switches a server off. Every other
// member of an entry survives edits, and a file that cannot be read or parsed is never replaced.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_servers/records.h"
#include "mcp_servers/scoped_json.h"

namespace tarnlex::mcp_servers::antigravity {

// The list row of one entry (a non-object value gives the defaults, type "http").
ServerRow row_of(const std::string& name, const json& entry, std::string scope);
// The dialect, and under its own names the listing, document edits and workspace bodies of
// `ScopedJsonNames`.
extern const ScopedJsonDialect kAntigravityDialect;
TARNLEX_SCOPED_JSON_NAMES(kAntigravityDialect);

}  // namespace tarnlex::mcp_servers::antigravity
