#pragma once
// Every size cap and time figure of the MCP server component.
#include <chrono>
#include <cstddef>

namespace tarnlex::mcp_server::limits {

// Calls the stdio bridge has in flight to the application at once, each on a connection of its
// own: overlapping tool calls beyond this wait for a place. The idle connections it keeps between
// calls.
inline constexpr std::size_t kBridgeCalls = 8;
inline constexpr std::size_t kBridgeKeptConnections = kBridgeCalls;
// One tool call through the private route; the longest tools (an agent session watched to its
// end) stay under it.
inline constexpr std::chrono::milliseconds kRpcCallTimeout{15 * 60 * 1000};
// Tries of one call: a new connection's proof, a moved address, a refused token each take one.
inline constexpr std::size_t kBridgeAttempts = 4;
// The endpoint's answer to a challenge is small and immediate.
inline constexpr std::chrono::milliseconds kHelloTimeout{5000};
inline constexpr std::size_t kHelloBodyBytes = 4096;
// A stdio handoff's handshake, challenge to acceptance, as a whole: both ends answer at once.
inline constexpr std::chrono::milliseconds kHandoffHandshake{3000};
// A line of the handoff's wire (the hello with its token is the largest) above this is refused.
inline constexpr std::size_t kHandoffLineBytes = 64 * 1024;
// Characters of an unexpected answer quoted in a failure.
inline constexpr std::size_t kQuotedBodyChars = 200;
// A line of the stdio transport above this is refused (the endpoint's body limit).
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
// Requests the application has in flight on a handed stdio at once: it reads no further line
// until one is answered.
inline constexpr std::size_t kHandedCalls = 64;
// What an application gives back of a stdio's input at most: the unfinished line, or the rest
// of one read, which is smaller.
inline constexpr std::size_t kHandoffRestBytes = kMaxLineBytes;
// What an application gives back of a stdio's answers not yet written at most: the queue it
// keeps (mcp_host's kHandedOutputBytes) and the answers that came while it was full.
inline constexpr std::size_t kHandoffUnsentBytes = 256 * 1024 * 1024;

}  // namespace tarnlex::mcp_server::limits
