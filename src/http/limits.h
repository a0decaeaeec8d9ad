#pragma once
// Every size cap and time figure of the HTTP client.
#include <cstddef>

namespace tarnlex::http::limits {

// A response kept in memory larger than this is refused: such bodies belong in download().
inline constexpr std::size_t kMaxMemoryBody = 64 * 1024 * 1024;
// Redirects followed at most, so a redirect loop ends.
inline constexpr long kMaxRedirects = 10;

// The server frame: an idle connection gives back a read buffer larger than this, so a thousand
// kept-alive clients cost little after one large request each.
inline constexpr std::size_t kIdleBufferKeep = 64 * 1024;
// A refusal (413, 400) is written, and what the client still sends is drained, within this;
// then the connection closes.
inline constexpr int kRefusalWriteSeconds = 5;
// At most this much of a refused request's remaining body is read and dropped.
inline constexpr std::size_t kRefusalDrainBytes = 64 * 1024 * 1024;

}  // namespace tarnlex::http::limits
