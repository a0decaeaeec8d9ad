#pragma once
// Removing the application's own MCP entry ("tarnlex", "tarnlex-dev") from configuration files
// seeded into a numbered instance, so an instance never reaches the default instance's endpoint.
// Edits change only the entry; a file that does not parse is left alone.
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tarnlex::startup {

// Codex config.toml: the tables [mcp_servers.<name>] (and their sub-tables) and the key <name>
// of [mcp_servers]. True when something was removed. Comments and layout elsewhere are kept.
Result<bool> remove_codex_mcp_entry(const std::filesystem::path& config_toml, std::string_view name);

// A JSON settings file: the key <name> of its top-level mcpServers object.
Result<bool> remove_json_mcp_entry(const std::filesystem::path& settings_json, std::string_view name);

}  // namespace tarnlex::startup
