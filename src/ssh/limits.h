#pragma once
// Every size cap, time-out and interval of the SSH area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::ssh::limits {

using namespace std::chrono_literals;

// TCP connect plus key exchange; a host that does not answer fails after one attempt.
inline constexpr std::chrono::milliseconds kHandshakeTimeout = 20s;
// Handshake attempts for transient failures (reset, early EOF), with the back-off doubling.
inline constexpr int kHandshakeAttempts = 3;
inline constexpr std::chrono::milliseconds kHandshakeBackoffBase = 400ms;
// How often waits check for a cancel request; a cancel is seen within this time.
inline constexpr std::chrono::milliseconds kCancelPoll = 50ms;

// After this long without a message from the server a keep-alive request is sent; the fourth
// silent interval in a row ends the session.
inline constexpr std::chrono::milliseconds kKeepaliveInterval = 30s;
inline constexpr int kKeepaliveMax = 3;
// A session that receives nothing for this long is dead (keep-alive replies count).
inline constexpr std::chrono::milliseconds kInactivityTimeout = 60s;
// Re-key after this much data either way, or this long.
inline constexpr std::uint64_t kRekeyBytes = 1ull << 30;
inline constexpr std::uint32_t kRekeySeconds = 3600;
// The I/O thread wakes at least this often for its timers.
inline constexpr std::chrono::milliseconds kIoTick = 200ms;

// Channel opens and liveness probes.
inline constexpr std::chrono::milliseconds kChannelOpenTimeout = 15s;
// Session channels open at once on one connection; OpenSSH allows 10 by default, and a lower
// server limit is learned from its refusals. Further opens queue.
inline constexpr std::size_t kMaxChannelsPerHost = 8;
// After a session-limit refusal with none of our channels open, the server is still closing
// one: try again after this pause, until the channel-open time-out.
inline constexpr std::chrono::milliseconds kSessionLimitRetry = 100ms;
// One write to libssh's channel.
inline constexpr std::size_t kChannelReadChunk = 32 * 1024;

// The watcher's check interval and reconnection schedule (2, 4, 8, 16, 30, 30 s).
inline constexpr std::chrono::milliseconds kWatchInterval = 45s;
inline constexpr int kReconnectAttempts = 6;
inline constexpr std::chrono::milliseconds kReconnectBackoffCap = 30s;

// An exec command line larger than this can make sshd drop the whole connection.
inline constexpr std::size_t kMaxCommandBytes = 102'400;
// Largest file read_remote_file returns and write_remote_file sends.
inline constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
// Base64 characters per channel data message of a write.
inline constexpr std::size_t kUploadPieceChars = 16'384;
// After a payload could not be sent (the program stopped reading), what it said is read this long.
inline constexpr std::chrono::milliseconds kOutputAfterFailedWrite{5000};
// Output an exec_capture collects before it stops the command (its caller's limit may be lower).
inline constexpr std::size_t kMaxExecOutputBytes = 64 * 1024 * 1024;

// The environment probe's whole remote run, the PATH it resolves and the version words it takes.
inline constexpr std::chrono::milliseconds kEnvProbeTimeout = 120s;
inline constexpr std::size_t kMaxResolvedPath = 8'192;
inline constexpr std::size_t kMaxVersionWord = 40;

// SFTP: a reply that does not come within this time fails the request (the session is then
// unusable); the largest packet we accept from a server (OpenSSH sends at most 256 KiB).
inline constexpr std::chrono::milliseconds kSftpReplyTimeout = 60s;
inline constexpr std::size_t kMaxSftpPacket = 1024 * 1024;
// Background transfers: bytes per read-then-write step, and at most one "running" event per
// interval (plus the one when the copy reaches its total).
inline constexpr std::size_t kTransferChunk = 32 * 1024;
inline constexpr std::chrono::milliseconds kProgressInterval = 200ms;

// What a server can make us hold: entries of one directory listing, bytes of a download past
// the size the server announced for the file (files may grow while copied; without a size the
// margin alone is the bound's base), and data a reverse-tunnel channel sends faster than the
// local target reads it (the tunnel is cut beyond it).
inline constexpr std::size_t kMaxDirEntries = 200'000;
inline constexpr std::uint64_t kDownloadGrowthMargin = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kUnannouncedDownloadMax = 4ull * 1024 * 1024 * 1024;
inline constexpr std::size_t kMaxReversePipeBuffer = 8 * 1024 * 1024;
// One read from the reverse tunnel's local socket, each direction (a stack buffer).
inline constexpr std::size_t kReversePipeChunk = 8 * 1024;
// A SOCKS client sends its greeting and request at once; one that stalls mid-handshake is not a
// browser and is dropped after this.
inline constexpr std::chrono::milliseconds kSocksHandshakeRead = 10s;

// Private key files larger than this are not keys.
inline constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;
// PuTTY v3 files may ask for Argon2 memory up to this (KiB) before we refuse to derive.
inline constexpr std::uint32_t kMaxArgon2MemoryKiB = 1024 * 1024;

}  // namespace tarnlex::ssh::limits
