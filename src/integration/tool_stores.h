#pragma once
// The clients whose MCP entries live in stores of their own: Grok behind its CLI, Kimi Code and
// CodeBuddy through their MCP-server dialects, Pi through its two bridge files.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "integration/client_files.h"
#include "mcp_servers/records.h"

namespace tarnlex::integration {

// `grok mcp add --scope user -e TARNLEX_TOKEN=… -e TARNLEX_RPC_ENDPOINT=… <name> -- <sidecar>`;
// the Grok config.toml path (or "") on success.
Fallible<std::string> grok_mcp_add(const Context& ctx, const fs::path& sidecar, std::string_view token,
                                   std::string_view name);
// `grok mcp remove <name>` when the listing holds the name; (config path, removed).
Fallible<std::pair<std::string, bool>> grok_mcp_remove(const Context& ctx, std::string_view name);
// The listed server of exactly this name; none when absent or the listing failed.
std::optional<mcp_servers::ServerRow> grok_entry(const Context& ctx, std::string_view name,
                                                 std::chrono::milliseconds timeout);
std::string grok_config_path_string();

// The user-level server of exactly this name of Kimi Code and of CodeBuddy.
std::optional<mcp_servers::ServerRow> kimi_entry(std::string_view name);
std::optional<mcp_servers::ServerRow> codebuddy_entry(std::string_view name);
std::string kimi_config_path_string();

// Both Pi bridge files exist; the bridge servers file's element of this name.
bool pi_bridge_files_present();
std::optional<json> pi_bridge_entry(std::string_view name);

}  // namespace tarnlex::integration
