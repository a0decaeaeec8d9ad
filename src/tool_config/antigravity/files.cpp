/*
 * Gives the settings file an address that pairs the local path with the remote expression, and
 * reads and writes the MCP file as raw text on the local machine.
 */
#include "tool_config/antigravity/files.h"

#include "workspace/file_transport.h"
#include "workspace/tool_paths.h"

namespace tarnlex::tool_config::antigravity {
namespace {

constexpr workspace::BuiltinExpr kRemoteSettingsJson = workspace::remote_tool_path<core::kAntigravityTool, "/settings.json">();

}  // namespace

Fallible<workspace::FileAddress> settings_address() {
    return workspace::FileAddress{TRY(workspace::antigravity_cli_dir()) / "settings.json", kRemoteSettingsJson,
                                  "settings.json"};
}

Fallible<std::string> read_mcp_config_text() {
    const auto path = TRY(workspace::antigravity_mcp_config_path());
    // TRY passes a read error on, so the empty string cannot hide an unreadable file.
    return TRY(workspace::read_local_text(path, "mcp_config.json")).value_or("");
}

Fallible<void> write_mcp_config_text(std::string_view content) {
    // A failure here ends the call before the file is touched.
    TRY(workspace::ensure_antigravity_config_dir());
    const auto path = TRY(workspace::antigravity_mcp_config_path());
    return workspace::write_local_text(path, content, "mcp_config.json");
}

}  // namespace tarnlex::tool_config::antigravity
