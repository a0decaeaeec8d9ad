#pragma once
// One authenticated SSH session and the I/O thread that owns it. libssh sessions are not
// thread-safe, so every libssh call on a session runs on its own thread; other threads hold
// handles (Connection, SessionChannel) that send it work and wait for the answer.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ssh/limits.h"
#include "ssh/routes.h"

namespace tarnlex::ssh {

using Clock = std::chrono::steady_clock;

// What arrives on a session channel, in arrival order.
struct ChannelMessage {
    enum class Kind { Data, ExtendedData, Eof, ExitStatus, ExitSignal, Close };
    Kind kind = Kind::Close;
    std::string bytes;    // Data and ExtendedData; ExitSignal: the signal's name ("KILL")
    int exit_status = -1; // ExitStatus
};

// Why a session channel could not be opened.
struct ChannelOpenError {
    enum class Kind {
        Refused,         // the server refused the open; reason is RFC 4254's code
        DeadConnection,  // the session is gone or unusable
        Timeout,         // no answer before the deadline
        Busy,            // no free channel slot on this connection before the deadline
        Other,
    };
    Kind kind = Kind::Other;
    int reason = 0;
    std::string text;  // the library's description
};

// Our own keep-alive and inactivity timers (libssh has none for clients).
struct LivenessTiming {
    // After this long without a message from the server a keep-alive request is sent; the
    // interval after keepalive_max unanswered ones ends the session.
    std::chrono::milliseconds keepalive_interval = limits::kKeepaliveInterval;
    int keepalive_max = limits::kKeepaliveMax;
    // A session that receives nothing for this long is dead (keep-alive replies count).
    std::chrono::milliseconds inactivity_timeout = limits::kInactivityTimeout;
};

class SessionHandle;
struct ConnectionCore;
struct ChannelState;

// exec's refusal of a command holding a NUL, which the request would cut there.
inline constexpr std::string_view kCommandHoldsNul = "远程命令含有 NUL 字符，拒绝执行";

// A channel of a pooled connection: a session channel, or a "direct-tcpip" channel to a
// destination the server connects to. Closing (or destroying) it frees its slot.
class SessionChannel {
public:
    SessionChannel(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelState> state);
    SessionChannel(SessionChannel&&) noexcept;
    SessionChannel& operator=(SessionChannel&&) noexcept;
    SessionChannel(const SessionChannel&) = delete;
    SessionChannel& operator=(const SessionChannel&) = delete;
    ~SessionChannel();

    // Requests, each answered by the server. Errors are the library's descriptions; exec refuses
    // a command holding a NUL (kCommandHoldsNul).
    Fallible<void> exec(std::string_view command);
    Fallible<void> request_pty(std::string_view term, std::uint16_t cols, std::uint16_t rows);
    Fallible<void> request_shell();
    Fallible<void> request_subsystem(std::string_view name);
    Fallible<void> window_change(std::uint16_t cols, std::uint16_t rows);
    // Returns once every byte went to the session (waits for the peer's window).
    Fallible<void> write(std::string_view bytes);
    Fallible<void> send_eof();

    // The next message; none when the deadline passed first. After Close, every call gives Close.
    std::optional<ChannelMessage> next(std::optional<Clock::time_point> deadline = std::nullopt);
    // Called (on the I/O thread, without locks held) after every message that arrives, so one
    // thread can wait on this channel and on queues of its own. Set it before waiting.
    void set_arrival_hook(std::function<void()> hook);

    // Sends a close (failures ignored) and frees the channel; later calls fail.
    void close();

    // True once the channel's connection died or was ended: its close says nothing of the
    // program on the other side, which may go on there (inside tmux, say).
    bool connection_ended() const;
    // True when the server still answers on the channel's connection before the deadline: what
    // it said of the channel before was not the last word of a connection being cut.
    bool host_answers(Clock::time_point deadline) const;

private:
    std::shared_ptr<ConnectionCore> core_;
    std::shared_ptr<ChannelState> state_;
};

// A live connection. Thread-safe; dropping the last reference disconnects it.
class Connection {
public:
    // Takes over an authenticated session and starts its I/O thread. Forwarded channels the
    // server opens are piped to the routes' local targets.
    static std::shared_ptr<Connection> start(SessionHandle session, std::shared_ptr<RouteTable> routes,
                                             LivenessTiming liveness = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Waits for a free slot and the server's answer, both until the deadline.
    std::expected<SessionChannel, ChannelOpenError> open_session_channel(Clock::time_point deadline);

    // A "direct-tcpip" channel to host:port as the server sees them (RFC 4254 7.2), announced as
    // coming from originator:originator_port. Takes no session slot: servers count only
    // sessions against their limit.
    std::expected<SessionChannel, ChannelOpenError> open_forward_channel(const std::string& host, std::uint16_t port,
                                                                         const std::string& originator,
                                                                         std::uint16_t originator_port,
                                                                         Clock::time_point deadline);

    // True when the session is up and the server answers a keep-alive request before the deadline.
    // Opens no channel, so a server at its session limit still counts as alive.
    bool probe_alive(Clock::time_point deadline);

    // True once the session died (closed by the peer, network, keep-alive or inactivity time-out).
    bool is_dead() const;
    std::string dead_reason() const;
    // Called once, on the I/O thread, when the session dies; set it right after start.
    void set_death_hook(std::function<void()> hook);

    // Lowers the number of channels open at once to what the server allowed when it refused one
    // (the refused open has given its slot back). Returns how many channels are open.
    std::size_t learn_channel_limit();
    std::size_t channel_limit() const;

    // Asks the server to listen on address:port (0: a port of its choice) and forward what
    // arrives to this connection; the port it listens on, or the library's error.
    Fallible<std::uint16_t> listen_forward(const std::string& address, std::uint16_t port);

    // Sends an SSH disconnect (reason 11, by application) and ends the I/O thread.
    void disconnect();

private:
    explicit Connection(std::shared_ptr<ConnectionCore> core);
    std::shared_ptr<ConnectionCore> core_;
};

}  // namespace tarnlex::ssh
