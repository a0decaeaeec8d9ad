#pragma once
// Every size cap and time figure of the HTTP client.
#include <cstddef>

namespace tarnlex::http::limits {

// A response kept in memory larger than this is refused: such bodies belong in download().
inline constexpr std::size_t kMaxMemoryBody = 64 * 1024 * 1024;
// Redirects followed at most, so a redirect loop ends.
inline constexpr long kMaxRedirects = 10;
// Receive buffer of a streamed response: a fast server's burst reaches the handler in few pieces,
// and a handler that queues what it made of each piece keeps little waiting.
inline constexpr long kStreamBufferBytes = 64 * 1024;
// Idle connection handles a pool keeps; more requests at once simply open more, dropped after.
inline constexpr std::size_t kPoolIdleHandles = 16;
// The port of a socks proxy URL that names none (the socks convention).
inline constexpr int kSocksDefaultPort = 1080;

}  // namespace tarnlex::http::limits
