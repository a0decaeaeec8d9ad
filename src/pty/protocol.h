#pragma once
// The PTY host wire protocol: requests the client sends, replies and pushes the host sends, and
// their MessagePack payloads (frames are the caller's: 32-bit little-endian length + payload).
// Pure encoding and decoding; no I/O here. The MessagePack library stays inside protocol.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tarnlex::pty::rpc {

using Bytes = std::vector<std::uint8_t>;

namespace request {
struct Hello { std::uint32_t version = 0; std::string client_name; };
struct Spawn {
    std::string session_id;
    std::string file;
    std::vector<std::string> args;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    // Names taken out of the host's own environment for this child. Hosts before version 2 skip it.
    std::vector<std::string> env_remove;
};
struct Write { std::string session_id; Bytes data; };
struct Resize { std::string session_id; std::uint16_t cols = 0; std::uint16_t rows = 0; };
struct Kill { std::string session_id; };
struct Subscribe { std::string session_id; std::optional<std::uint64_t> from_offset; };
struct Snapshot { std::string session_id; bool include_history = false; };
struct ResetScreen { std::string session_id; };
// The connection's reader has taken the session's output up to `read_to`: the host pushes at most
// a window past it, and the program waits rather than the ring losing what was not pushed. None:
// pushes go on at the connection's own pace, as for a plain subscription. Hosts before version 2
// do not know it.
struct Pace { std::string session_id; std::optional<std::uint64_t> read_to; };
struct ListSessions {};
struct Ping {};
struct Shutdown {};
}  // namespace request

using PtyRequest = std::variant<request::Hello, request::Spawn, request::Write, request::Resize, request::Kill,
                                request::Subscribe, request::Pace, request::Snapshot, request::ResetScreen,
                                request::ListSessions, request::Ping, request::Shutdown>;

struct SessionInfo {
    std::string session_id;
    std::uint32_t pid = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint64_t total_output_bytes = 0;
    std::uint64_t ring_oldest_offset = 0;
    bool alive = false;
};

namespace response {
struct Welcome { std::uint32_t version = 0; std::string server_name; };
struct SpawnOk { std::string session_id; std::uint32_t pid = 0; bool job_degraded = false; };
struct Output { std::string session_id; std::uint64_t offset = 0; Bytes data; };
struct GapWarning { std::string session_id; std::uint64_t requested_offset = 0; std::uint64_t actual_offset = 0; };
struct Exited { std::string session_id; std::int32_t code = 0; };
struct Sessions { std::vector<SessionInfo> sessions; };
// `offset`: the output offset the screen ends at; output from there on is not in it. A host
// that does not send it leaves 0.
struct Snapshot { std::string session_id; std::uint16_t cols = 0; std::uint16_t rows = 0; Bytes data; std::uint64_t offset = 0; };
struct Pong { std::uint64_t uptime_secs = 0; };
struct Ok {};
struct Err { std::string message; };
}  // namespace response

using PtyResponse = std::variant<response::Welcome, response::SpawnOk, response::Output, response::GapWarning,
                                 response::Exited, response::Sessions, response::Snapshot, response::Pong,
                                 response::Ok, response::Err>;

// One MessagePack map: "method" first, then every field in table order (absent values as nil),
// each value in its shortest form.
Bytes encode_request(const PtyRequest& request);
// Lenient: map or array form, unknown keys skipped, integers of any width that fit, and so on.
// Reads the first value of the payload and ignores bytes after it.
Fallible<PtyResponse> decode_response(const std::uint8_t* data, std::size_t size);

// The host's side: replies and pushes as maps with "type" first; requests decoded as leniently.
Bytes encode_response(const PtyResponse& response);
// An output push up to its data: this followed by `data_size` bytes is the encoded push, so the
// bytes can be sent from where they are.
Bytes encode_output_head(std::string_view session_id, std::uint64_t offset, std::size_t data_size);
Fallible<PtyRequest> decode_request(const std::uint8_t* data, std::size_t size);

// "Variant { field: value, .. }", for log lines and error texts.
std::string debug_string(const PtyResponse& response);
std::string_view method_name(const PtyRequest& request);

}  // namespace tarnlex::pty::rpc
