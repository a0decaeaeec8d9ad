#pragma once
// Every size cap, time-out and interval of the terminal sessions area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::pty::limits {

using namespace std::chrono_literals;

// A lagging output subscriber keeps this many blocks; older ones are lost, so a stuck viewer costs bounded memory.
inline constexpr std::size_t kBroadcastBlocks = 256;
// ... and at most this many bytes of them (the PTY host's blocks are up to 1 MiB each).
inline constexpr std::size_t kBroadcastBytes = 8 * 1024 * 1024;
// The in-process reader forwards each read of at most this size at once, for low latency.
inline constexpr std::size_t kInProcessReadChunk = 4096;
// Unread in-process output waits in a queue of this many blocks (4 MiB), then the reader pauses.
inline constexpr std::size_t kReadQueueItems = 1024;
// One read waits this long for the first block.
inline constexpr auto kReadWait = 30s;
// A read keeps joining waiting blocks while its result holds at most this many bytes: a page that
// was busy drawing takes all that came meanwhile in one answer, not one round trip per 64 KiB.
inline constexpr std::size_t kReadDrainBytes = 1024 * 1024;
// Scroll-back lines the in-process screen model keeps for snapshots, as many as the host's.
inline constexpr std::size_t kInProcessScrollbackLines = 5000;
// After the child is reaped, its exit is reported once the remaining output is read, or after this.
inline constexpr auto kExitAfterOutputWait = 1s;
// Exit codes of this many ended in-process terminals stay known to waits that arrive late.
inline constexpr std::size_t kEndedCodesKept = 256;

// The protocol's frame payload limit (16 MiB), both directions.
inline constexpr std::uint32_t kMaxFrameBytes = 16'777'216;
// A decoded payload nests no deeper than this; each array or map claims at most one element per
// payload byte and at most kMaxDecodedElements, so a short frame cannot make us reserve gigabytes.
inline constexpr std::uint32_t kMaxDecodeDepth = 16;
inline constexpr std::uint32_t kMaxDecodedElements = 1'048'576;
// Protocol version and client name sent in hello.
inline constexpr std::uint32_t kProtocolVersion = 2;
// The first version whose host paces a session by what its reader has taken.
inline constexpr std::uint32_t kPacedProtocolVersion = 2;
inline constexpr const char* kClientName = "tarnlex-main";
inline constexpr const char* kServerName = "tarnlex-pty-host";

// Start-up connection: overall deadline, per-attempt limit and pause between attempts.
inline constexpr auto kStartupDeadline = 8s;
inline constexpr auto kAttemptLimit = 5s;
inline constexpr auto kStartupRetryPause = 250ms;
// Reconnection back-off; attempt k waits entry min(k-1, 7).
inline constexpr std::chrono::milliseconds kReconnectBackoff[] = {200ms, 400ms, 800ms, 1500ms,
                                                                  2500ms, 3500ms, 5000ms, 5000ms};
// Attempts after one loss of the connection before the host is given up.
inline constexpr unsigned kReconnectAttempts = 60;

// Per-session budget of output buffered for read in the host client; oldest blocks go first.
inline constexpr std::size_t kRpcPendingOutputBytes = 8'388'608;
// A paced session is pushed at most this far past what its reader took: under the budget above,
// so a reader that keeps up loses nothing, and enough for a read to find a large answer waiting.
inline constexpr std::size_t kPacedPushWindowBytes = 4 * 1024 * 1024;
// A reader that took nothing for this long while output waited no longer paces its program:
// output then goes on into the backlog (oldest lost past the budget), as with no reader at all.
inline constexpr auto kPacedReaderGrace = 10s;
// Least interval between two drop warnings of one session.
inline constexpr auto kDropWarningInterval = 2s;
// A read of the host client stops adding blocks once its result has reached this size (as above).
inline constexpr std::size_t kRpcReadDrainBytes = 1024 * 1024;
// Buffered socket reads of the client and host: few syscalls for small frames.
inline constexpr std::size_t kSocketReadBuffer = 256 * 1024;

// The host keeps this much of each session's output for replay after a reconnection.
inline constexpr std::size_t kHostRingBytes = 4 * 1024 * 1024;
// The host reads the PTY in chunks of this size; larger chunks mean fewer frames at high rates.
inline constexpr std::size_t kHostReadChunk = 256 * 1024;
// One output push carries at most this many bytes, well under the frame limit.
inline constexpr std::size_t kHostPushBytes = 1024 * 1024;
// The send buffer asked for on each client connection (the system may cap it).
inline constexpr std::size_t kHostSendBuffer = 4 * 1024 * 1024;
// The host's screen model reads the ring in pieces of this size, holding its lock for one piece.
inline constexpr std::size_t kHostScreenChunk = 64 * 1024;
// The host's screen model waits for this much output (or a quarter of the ring) before it reads,
// unless its screen is asked for sooner.
inline constexpr std::size_t kHostScreenLagBytes = 1024 * 1024;
// Scroll-back lines the host's screen model keeps for snapshots.
inline constexpr std::size_t kHostScrollbackLines = 5000;
// Ended sessions stay listed (alive false) for adoption; beyond this many the oldest are dropped.
inline constexpr std::size_t kHostEndedSessionsKept = 64;
// Largest terminal the host's screen model holds; a bigger spawn or resize is refused.
inline constexpr std::uint16_t kMaxCols = 2000;
inline constexpr std::uint16_t kMaxRows = 1000;
// Room of every reply frame for what surrounds a snapshot's data (type, session id, sizes).
inline constexpr std::size_t kReplyFrameReserve = 64 * 1024;
// A snapshot's data, from either back end: what fits a reply frame beside the rest of the reply.
inline constexpr std::size_t kMaxSnapshotBytes = kMaxFrameBytes - kReplyFrameReserve;

// Input waiting for a terminal whose program does not read; a write beyond it is refused whole
// (a write into an empty queue is taken whatever its size).
inline constexpr std::size_t kWriteQueueBytes = 4 * 1024 * 1024;

}  // namespace tarnlex::pty::limits
