#pragma once
// JSON-RPC 2.0 codes and the MCP protocol versions this server speaks.
#include <array>
#include <string_view>

namespace tarnlex::mcp_server {

namespace rpc {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedVersion = -32022;
}  // namespace rpc

// Ascending; versions compare as text.
inline constexpr std::array<std::string_view, 5> kSupportedVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25", "2026-07-28"};
// Carried in each request's _meta, never agreed at initialize.
inline constexpr std::string_view kPerRequestVersion = "2026-07-28";
// What the server information states and initialize falls back to.
inline constexpr std::string_view kServerVersion = "2025-11-25";

inline constexpr std::string_view kMetaVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

}  // namespace tarnlex::mcp_server
