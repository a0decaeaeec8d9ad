#pragma once
// Every size cap and time figure of the HTTP client.
#include <chrono>
#include <cstddef>

namespace tarnlex::http::limits {

// A response kept in memory larger than this is refused: such bodies belong in download().
inline constexpr std::size_t kMaxMemoryBody = 64 * 1024 * 1024;
// Redirects followed at most, so a redirect loop ends.
inline constexpr long kMaxRedirects = 10;
// Receive buffer of a streamed response: a fast server's burst reaches the handler in few pieces,
// and a handler that queues what it made of each piece keeps little waiting.
inline constexpr long kStreamBufferBytes = 64 * 1024;
// The longest a wakeable transfer sleeps before asking its on_wake again, wake or not.
inline constexpr int kStreamPollMs = 1000;
// Idle connection handles a pool keeps; more requests at once simply open more, dropped after.
inline constexpr std::size_t kPoolIdleHandles = 16;
// The port of a socks proxy URL that names none (the socks convention).
inline constexpr int kSocksDefaultPort = 1080;

// The loopback client reads an answer this much at a time: a tool call's answer comes in one read,
// where the buffer's first size took it half a kilobyte per read.
inline constexpr std::size_t kLoopbackReadBytes = 16 * 1024;

// The server frame: an idle connection gives back a read buffer larger than this, so a thousand
// kept-alive clients cost little after one large request each.
inline constexpr std::size_t kIdleBufferKeep = 64 * 1024;
// The server frame reads a body this much at a time (Beast's largest read): a read buffer left
// at the size of the request head would take a body of MiB a kilobyte per read.
inline constexpr std::size_t kBodyReadBytes = 64 * 1024;
// A whole reply up to this size is sent from the connection's strand in one system call (the
// socket's buffer takes it at once); a larger one is written asynchronously.
inline constexpr std::size_t kDirectReplyBytes = 64 * 1024;
// A refusal (413, 400) is written, and what the client still sends is drained, within this;
// then the connection closes.
inline constexpr int kRefusalWriteSeconds = 5;
// At most this much of a refused request's remaining body is read and dropped.
inline constexpr std::size_t kRefusalDrainBytes = 64 * 1024 * 1024;
// Chunks of a streamed reply waiting for its head to be written (its producer writes the rest).
inline constexpr std::size_t kReplyStreamChunks = 64;
// Chunks queued before the head was written go to the client in one write, up to this many bytes.
inline constexpr std::size_t kReplyStreamWriteBatch = 256 * 1024;
// Written chunks whose storage a streamed reply keeps for its next ones.
inline constexpr std::size_t kReplyStreamSpare = 8;

// Connections of a server with a head check whose peer has not proved itself, open at once in
// total and from one address: a flood of them costs a bounded amount, and one address cannot
// take every place.
inline constexpr std::size_t kUntrustedConnections = 256;
inline constexpr std::size_t kUntrustedPerAddress = 32;
// Such a connection sends each request's head within this and is closed when idle this long.
inline constexpr std::chrono::seconds kUntrustedIdle{10};
// An accept that fails for want of descriptors, buffers or memory is tried again after this
// pause, doubled on each further failure up to the longest.
inline constexpr std::chrono::milliseconds kAcceptPauseFirst{10};
inline constexpr std::chrono::milliseconds kAcceptPauseLongest{1000};

// A request's head (request line and header fields) is read up to this size (400 above it),
// Beast's own default.
inline constexpr std::size_t kRequestHeadBytes = 8 * 1024;

// A WebSocket message from a client is read up to this size (larger ends the connection): the
// frame drops what clients send, so it never needs to hold much of it.
inline constexpr std::size_t kWebSocketMessageBytes = 1024 * 1024;
// Room Beast builds an outgoing frame in, so a burst of terminal output goes out in few writes.
inline constexpr std::size_t kWebSocketWriteBufferBytes = 128 * 1024;
// A WebSocket handshake (the 101 answer) must be written within this.
inline constexpr int kWebSocketHandshakeSeconds = 30;

}  // namespace tarnlex::http::limits
