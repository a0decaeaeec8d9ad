#pragma once
// The one HTTP server frame (HTTP in), over Boost.Beast on the runtime's executors: a listener,
// HTTP/1.1 keep-alive connections, a body limit answered before any handler, and one handler per
// server that answers each request exactly once, from any thread: whole, streamed (chunked) as
// the body is made, or by upgrading the connection to a WebSocket. A server may judge each
// request from its head before any of its body is read (who it is from, how much body it may
// carry); connections whose peer has not proved itself are capped in number, in total and per
// address, and closed after a short idle time. Accept failures for want of descriptors or memory
// pause the accept loop instead of ending it. Every socket is close-on-exec. Beast stays in
// the frame's sources and their private headers.
#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel_signal.h"
#include "core/error.h"
#include "http/limits.h"

namespace tarnlex::http {

struct ServerRequest {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // as sent, query included
    std::string path;    // the target up to "?"
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
    std::string peer;  // the client's address, "127.0.0.1"
    unsigned version = 11;  // HTTP/1.1 as 11, HTTP/1.0 as 10
    // Set when the client closes its end, or the server stops and closes the connection, while
    // the request is being answered: nobody will read the answer, so long work for it may stop.
    std::shared_ptr<const core::CancelSignal> hang_up;
    // What the server's head check attached when it let the request in (who the peer proved to
    // be), so the handler does not ask again; empty without a head check.
    std::any admitted;

    // The first value of the header, by name in any case; null when absent.
    const std::string* header(std::string_view name) const;
};

struct ServerReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // A JSON body (compact) with its content type.
    static ServerReply json(int status, const nlohmann::json& body);
    // A plain-text body with its content type.
    static ServerReply text(int status, std::string body);
};

namespace detail {
struct PendingReply;
}

// What a connection upgraded to a WebSocket sends: text frames, taken one at a time whenever the
// previous one is written, so a slow client only delays its own source. Messages from the client
// (each at most limits::kWebSocketMessageBytes, a larger one ends the connection) go to received(),
// which drops them unless the source speaks both ways; Ping is answered with Pong, Close by the
// protocol. The server starts no closing handshake of its own: the connection simply ends.
class WebSocketSource {
public:
    virtual ~WebSocketSource() = default;

    struct Next {
        enum class Kind {
            Text,  // send `text`
            Last,  // send `text`, then end
            Idle,  // nothing now: wait for the wake
            End,   // end now
        };
        Kind kind = Kind::Idle;
        std::string text;
    };
    enum class Ending {
        Done,         // the source ended it (End or Last)
        PeerClosed,   // a Close frame or the end of the incoming stream
        ReadFailed,   // a receive error (text in `detail`)
        WriteFailed,  // a frame could not be written
        Stopped,      // the server stopped
    };

    // Once, before the first take(): `wake` may be called from any thread, any number of times,
    // whenever take() may have something new after answering Idle.
    virtual void start(std::function<void()> wake) = 0;
    // The next frame, without waiting. Called on the connection's strand only.
    virtual Next take() = 0;
    // One whole message from the client, on the connection's strand; it must not block.
    virtual void received(std::string message) { (void)message; }
    // Once, when the connection has ended.
    virtual void ended(Ending why, const std::string& detail) = 0;
};

// The producer's end of a streamed reply: body chunks in order. Until the head is written at most
// limits::kReplyStreamChunks wait for the connection; from then on each push writes its chunk to
// the client on the producer's own thread (one write, no thread woken), waiting while the client
// does not read, so a slow reader holds the producer back. push() turns false once the client has
// gone (stop producing then). Ending it ends the body.
class ReplyStream {
public:
    struct State;
    explicit ReplyStream(std::shared_ptr<State> state);
    ReplyStream(ReplyStream&&) noexcept;
    ReplyStream& operator=(ReplyStream&&) noexcept;
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;
    ~ReplyStream();
    // Writes or queues one chunk (an empty one is ignored), waiting while the client's window or
    // the queue is full.
    bool push(std::string chunk);
    // An empty string to build the next chunk in: the storage of one already written when there
    // is one, so a long reply does not allocate (and fault in) fresh memory for every chunk.
    std::string buffer();

private:
    std::shared_ptr<State> state_;
};

// Answers one request, exactly once, from any thread. One dropped unanswered answers 500 and
// logs it, so a connection never waits for an answer that cannot come.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<detail::PendingReply> pending) : pending_(std::move(pending)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) = delete;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender();

    void send(ServerReply reply) &&;
    // Sends the status and headers now (reply.body is ignored); the body follows, chunked,
    // through the stream.
    ReplyStream send_streamed(ServerReply head) &&;
    // Completes the WebSocket handshake of an upgrade request (the caller has checked its
    // headers) and hands the connection to `source`; a failed handshake just ends the connection.
    void upgrade(std::shared_ptr<WebSocketSource> source) &&;

private:
    std::shared_ptr<detail::PendingReply> pending_;
};

// Called on a runtime thread for every request; it must not block (blocking work goes to the
// blocking pool with the sender).
using RequestHandler = std::function<void(ServerRequest, ReplySender)>;

// What a head check decides from a request's head, before any of its body is read.
struct HeadVerdict {
    // Answered at once without reading the body: a request that has none keeps its connection;
    // one that has a body is drained for a while and its connection closed.
    std::optional<ServerReply> refusal;
    // The most body the request may carry; a larger one is answered 413 (with `too_large` when
    // set, else the server's own text) and its connection closed.
    std::size_t body_limit = 0;
    std::optional<ServerReply> too_large;
    // The peer proved who it is: its connection leaves the untrusted counts and their idle time.
    bool trusted = false;
    // Handed to the handler as ServerRequest::admitted.
    std::any admitted;
};

namespace detail {
struct PendingVerdict;
}

// Answers one head check, exactly once, from any thread. One dropped unanswered refuses with 500.
class HeadSender {
public:
    explicit HeadSender(std::shared_ptr<detail::PendingVerdict> pending) : pending_(std::move(pending)) {}
    HeadSender(HeadSender&&) noexcept = default;
    HeadSender& operator=(HeadSender&&) = delete;
    HeadSender(const HeadSender&) = delete;
    HeadSender& operator=(const HeadSender&) = delete;
    ~HeadSender();

    void send(HeadVerdict verdict) &&;

private:
    std::shared_ptr<detail::PendingVerdict> pending_;
};

// Called on a runtime thread with a request's head (`body` empty); like the handler it must not
// block, and answers through the sender, at once or later.
using HeadCheck = std::function<void(ServerRequest head, HeadSender verdict)>;

struct ServerOptions {
    // Judges each accepted socket (its descriptor) before a byte of it is read: who holds the
    // other end. A socket it refuses is closed at once and counts nowhere.
    std::function<bool(int fd)> admit_socket;
    // A larger body is answered 413 and the connection closed; the handler never sees it.
    std::size_t body_limit = 1024 * 1024;
    // A connection that sends nothing for this long between requests is closed.
    std::chrono::seconds idle_timeout{120};
    // A request's header and body, once begun, and a reply must each pass within this.
    std::chrono::seconds transfer_timeout{60};
    // The plain-text body of the 413 answer to a body over body_limit.
    std::string too_large_text = "request body too large";
    // Judges each request's head before its body is read. Without one every request may carry
    // body_limit and every connection counts as trusted; with one a connection is untrusted
    // until a request of its passes as trusted.
    HeadCheck check_head;
    // Untrusted connections open at once, in total and from one address; one more is closed as
    // soon as it is accepted.
    std::size_t untrusted_connections = limits::kUntrustedConnections;
    std::size_t untrusted_per_address = limits::kUntrustedPerAddress;
    // An untrusted connection must send each request's head (and body) within this, and is
    // closed when it sends nothing for this long.
    std::chrono::seconds untrusted_idle_timeout = limits::kUntrustedIdle;
};

// A bound TCP listener, not yet accepting.
class Listener {
public:
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();
    std::uint16_t port() const;

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);

private:
    friend class Server;
    std::unique_ptr<Impl> impl_;
};

struct ListenOptions {
    // Pending connections the kernel queues; none means the system's maximum.
    std::optional<int> backlog;
    // An IPv6 listener that also takes IPv4 peers (IPV6_V6ONLY off); they appear as ::ffff:a.b.c.d.
    bool dual_stack = false;
    // The listener and its connections run on one thread, shared by the servers that ask for it,
    // instead of the runtime's pool. For a server whose handlers hand their work to other threads
    // anyway: reading a request and writing its answer then wake no thread but that one, where
    // the pool's threads woke each other several times per request.
    bool own_thread = false;
};

// Binds host:port (an address literal, "127.0.0.1"; port 0 lets the system choose). The error is
// the system's text.
Fallible<Listener> bind_listener(std::string_view host, std::uint16_t port, ListenOptions options = {});

class Server {
public:
    // Why serving ended: none when stop() ended it, else the accept failure's text. A failure for
    // want of descriptors, buffers or memory only pauses accepting (logged once, backing off).
    using StopHandler = std::function<void(std::optional<std::string>)>;

    // Accepts on the runtime until stop() or an accept failure; on_stopped runs once after that.
    static std::shared_ptr<Server> start(Listener listener, RequestHandler handler, ServerOptions options,
                                         StopHandler on_stopped);
    virtual ~Server() = default;

    virtual std::uint16_t port() const = 0;
    // False once the accept loop has ended, by stop(), a drain or a failure.
    virtual bool accepting() const = 0;
    // Closes the listener and every open connection; requests in a handler get no reply.
    virtual void stop() = 0;
    // Closes the listener and the idle connections; a request being answered gets its reply
    // (a streamed one to its end), then its connection closes.
    virtual void drain() = 0;
    // drain(), then `done` once, on a runtime thread, when the listener is closed and every
    // connection has ended (at once when none is open).
    virtual void drain(std::function<void()> done) = 0;
    // Open HTTP connections (not those upgraded to WebSockets), for the keep-alive accounting of
    // tests and benchmarks.
    virtual std::size_t connections() const = 0;
    // Open WebSocket connections. Stopping or draining closes them at once: a stream has no end
    // of its own to wait for.
    virtual std::size_t websockets() const = 0;
    // Open connections whose peer has not proved itself (always 0 without a head check).
    virtual std::size_t untrusted() const = 0;
};

// The frame's intake of peers' bytes without a socket, as its connections read them, for the
// fuzz targets.
namespace intake {
// The request a connection reads from these bytes (the client's end of the stream after them),
// or the status of the refusal it answers (400, 413 over body_limit).
std::expected<ServerRequest, int> parse_request(std::string_view bytes, std::size_t body_limit);
// The messages a WebSocket connection reads (and drops) from a client's bytes after its
// handshake, until the bytes end or an error ends the connection.
std::size_t read_websocket(std::string_view client_bytes);
}  // namespace intake

}  // namespace tarnlex::http
