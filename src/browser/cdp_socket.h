#pragma once
// One DevTools WebSocket (ws://127.0.0.1:<port>/devtools/...): text frames out, frames in, each
// wait bounded by a deadline. Beast is kept in the .cpp. A socket is used by one thread at a
// time; cancel() may be called from any thread to end a wait.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::browser {

using Clock = std::chrono::steady_clock;

enum class FrameKind { Text, Binary };
struct Frame {
    FrameKind kind = FrameKind::Text;
    std::string data;
};

enum class SocketFailure { Connect, Send, Read, Closed, Timeout };
struct SocketError {
    SocketFailure kind;
    std::string message;  // the library's text
};

class CdpSocket {
public:
    // Connects and completes the WebSocket handshake before the deadline. Only ws:// addresses
    // on a loopback host are accepted: DevTools is never reached over the network.
    static std::expected<std::unique_ptr<CdpSocket>, SocketError> open(std::string_view address, Clock::time_point deadline);
    ~CdpSocket();
    CdpSocket(const CdpSocket&) = delete;
    CdpSocket& operator=(const CdpSocket&) = delete;

    std::expected<void, SocketError> send_text(std::string_view text, Clock::time_point deadline);
    // The next frame; none as deadline waits forever (the socket's end or cancel() ends it).
    std::expected<Frame, SocketError> read(std::optional<Clock::time_point> deadline);
    // Ends any wait at once and closes the connection without a closing handshake.
    void cancel();
    // Ends the connection from this side: nothing more is sent, and the reader sees the end once
    // the peer has closed its side too, which DevTools does only after dropping the session. A
    // peer that has not closed by the deadline is cut off. Callable from any thread.
    void finish(Clock::time_point deadline);
    // Queues a text frame from any thread; it is written while the owning thread waits in
    // read() (frames in queue order). A failed write closes the connection, ending that read.
    void post_text(std::string text);

    struct Impl;

private:
    explicit CdpSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::browser
