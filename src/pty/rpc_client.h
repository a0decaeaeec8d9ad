#pragma once
// The PTY host client: one connection, replies matched to requests in order, pushes routed to
// sessions, and a supervisor that reconnects and re-subscribes. Transport only; the terminal
// operations are RpcBackend's.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "core/error.h"
#include "pty/frame_io.h"
#include "pty/limits.h"
#include "pty/protocol.h"
#include "pty/pty_backend.h"

namespace tarnlex::pty::rpc {

inline constexpr const char* kDisconnected = "pty-host 连接断开（重连中）";
inline constexpr const char* kChannelClosed = "response channel closed";

using SessionEvent = std::variant<response::Output, response::GapWarning, response::Exited>;

// The receiving side of one host session's pushes. push never waits (it stands for an unbounded
// channel); host_lost tells that the host no longer runs the session.
class SessionSink {
public:
    virtual ~SessionSink() = default;
    virtual void push(SessionEvent&& event) = 0;
    virtual void host_lost() = 0;
};

// Timings of connecting; tests shorten them.
struct ConnectTimings {
    std::chrono::milliseconds startup_deadline = pty::limits::kStartupDeadline;
    std::chrono::milliseconds attempt_limit = pty::limits::kAttemptLimit;
    std::chrono::milliseconds startup_pause = pty::limits::kStartupRetryPause;
    unsigned reconnect_attempts = pty::limits::kReconnectAttempts;
};

// A connected socket after a successful hello: read and write halves, and the read buffer.
struct Connection {
    int read_fd = -1;
    int write_fd = -1;
    std::unique_ptr<FdReader> reader;
    std::uint32_t host_version = 0;  // from the host's welcome
    void close();
};

// Opens the endpoint and runs hello/welcome; every step must finish by `deadline`.
Fallible<Connection> open_pipe_and_hello(const std::string& endpoint, const Deadline& deadline);

class RpcClient {
public:
    RpcClient(std::string endpoint, pty::EmitFn emit, ConnectTimings timings);
    ~RpcClient();
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    // Sends a request that expects a reply and waits for it.
    Fallible<PtyResponse> call(const PtyRequest& request);
    // Sends a request without reply (subscribe).
    Fallible<void> send_without_reply(const PtyRequest& request);
    // Paces the session by what its reader took (none: stops pacing); nothing is sent to a host
    // too old to know pacing, which then pushes as before.
    Fallible<void> pace(const std::string& session_id, std::optional<std::uint64_t> read_to);

    void add_subscriber(const std::string& session_id, std::shared_ptr<SessionSink> sink);
    // Removes the session's subscriber and next offset.
    void forget(const std::string& session_id);
    std::optional<std::uint64_t> offset_of(const std::string& session_id);

    // Starts the supervisor on a connection made at start-up.
    void start(Connection connection);
    // Ends the supervisor and the reader (used when the backend is freed).
    void stop();

    // The reader task: reads and routes frames until the connection fails; returns the reason.
    std::string read_frames(FdReader& reader);

private:
    struct ReplySlot;
    void supervise(Connection connection);
    void resubscribe();
    bool sleep_for(std::chrono::milliseconds d);  // false when stopping
    void emit(const std::string& event, const std::string& payload);

    std::string endpoint_;
    pty::EmitFn emit_;
    ConnectTimings timings_;

    std::mutex writer_mu_;
    int writer_fd_ = -1;
    std::uint32_t host_version_ = 0;  // under writer_mu_, of the connection writer_fd_ writes to
    std::mutex pending_mu_;
    std::deque<std::shared_ptr<ReplySlot>> pending_;
    std::mutex subscribers_mu_;
    std::map<std::string, std::shared_ptr<SessionSink>> subscribers_;
    std::mutex offsets_mu_;
    std::map<std::string, std::uint64_t> offsets_;

    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    int live_read_fd_ = -1;  // under stop_mu_: shut down by stop() to end the reader
    std::thread supervisor_;
};

}  // namespace tarnlex::pty::rpc
