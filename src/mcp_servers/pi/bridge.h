#pragma once
// Pi's MCP bridge: the extension script Pi runs from its agent folder at start, and the endpoint
// file naming the application's own MCP entry for it. The script reads the user's servers from
// pi-mcp-servers.json beside it; this file never touches that list.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "workspace/remote_path.h"

namespace tarnlex::mcp_servers::pi {

// The script's text, written whole and unchanged wherever it goes.
std::string_view pi_bridge_script();

// <agent dir>/extensions/tarnlex-mcp-bridge.ts on this machine; "无法获取用户主目录".
Fallible<std::filesystem::path> pi_bridge_extension_path();
// The same on a host, resolved there.
inline constexpr workspace::BuiltinExpr kRemotePiBridgeExtension =
    workspace::remote_tool_path<core::kPiTool, "/extensions/tarnlex-mcp-bridge.ts">();
// <agent dir>/tarnlex-mcp-bridge.json on this machine; "无法获取用户主目录".
Fallible<std::filesystem::path> pi_bridge_json_path();

// Writes the script and replaces the endpoint file with one entry {name, command, args: [],
// env: {TARNLEX_TOKEN, TARNLEX_RPC_ENDPOINT}}, owner-only since it holds the bearer token.
// Answers the script's path ("创建 Pi 扩展目录失败: {err}", "写入桥接扩展失败: {err}",
// "序列化桥接配置失败: {err}", "写入桥接配置失败: {err}").
Fallible<std::string> install_pi_bridge(const std::filesystem::path& command, std::string_view token,
                                        std::string_view entry_name, const std::filesystem::path& endpoint_file);

}  // namespace tarnlex::mcp_servers::pi
