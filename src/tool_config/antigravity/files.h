#pragma once
// Antigravity's files kept as raw text: the CLI's settings.json (here or on a host) and the
// local mcp_config.json. Neither is parsed; mcp_config.json's folder is made first, and a plain
// file in its place is reported, never replaced.
#include <string>
#include <string_view>

#include "core/error.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::antigravity {

// <home>/.gemini/antigravity-cli/settings.json, "$HOME/.gemini/antigravity-cli/settings.json" on a host.
Fallible<workspace::FileAddress> settings_address();

// "" when the file does not exist.
Fallible<std::string> read_mcp_config_text();
Fallible<void> write_mcp_config_text(std::string_view content);

}  // namespace tarnlex::tool_config::antigravity
