#pragma once
// The one HTTP server frame of the local proxies (Boost.Beast on the runtime's Asio pool).
// It owns, for each proxy: the listener on 127.0.0.1 at its base port plus the instance's offset,
// the routes, the request-body limit, the checks every request passes (the Host must be this
// proxy's own loopback address and no browser Origin may be present, so neither a web page nor a
// DNS-rebound name reaches a handler), whole or streamed answers, start/stop/status with their
// log lines, and a stop that lets answers in flight finish. It never touches a proxy's
// translation or its upstream.
//
// A proxy declares itself and its routes once:
//
//   ProxyServer server({.label = "协议转换代理", .tag = "[anthropic-chat-proxy]",
//                       .log_target = "tarnlex_lib::services::anthropic_chat_proxy", .base_port = 15900,
//                       .routes = {{"POST", "/v1/messages", handle_messages}}},
//                      port_offset);
//   auto port = server.start();  // the port, or "协议转换代理绑定 127.0.0.1:15900 失败: ..."
//
// A handler runs on a runtime thread and must not block: it answers at once through its
// Responder, or moves the Responder to the blocking pool (ipc::spawn_blocking) and answers there.
// A streamed answer sends its head with respond_streamed() and then its body, chunk by chunk,
// through the ChunkSink it gets back; at most limits::kStreamQueueChunks chunks wait for the
// client, so a slow reader holds the producer back, and push() turns false once the client is
// gone. `GET /health` answers "ok"; a routed path with another method gets 405, any other path 404.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/client.h"

namespace tarnlex::proxies {

struct ProxyRequest {
    std::string method;
    std::string path;      // the target without its query
    http::Headers headers;  // names lower-cased
    std::string body;
    // The first value of a header, or null.
    const std::string* header(std::string_view name) const;
};

struct ProxyResponse {
    int status = 200;
    std::string content_type;
    http::Headers headers;  // sent besides Content-Type
    std::string body;
};

// The producer's end of a streamed answer. Ending it (destruction) ends the body.
class ChunkSink {
public:
    struct State;
    explicit ChunkSink(std::shared_ptr<State> state);
    ChunkSink(ChunkSink&&) noexcept;
    ChunkSink& operator=(ChunkSink&&) noexcept;
    ~ChunkSink();
    // Queues one non-empty chunk, waiting while the queue is full; false once the client has gone.
    bool push(std::string chunk);
    // An empty string to build the next chunk in: the storage of one already written when there
    // is one, so a long answer does not allocate (and fault in) fresh memory for every chunk.
    std::string buffer();

private:
    std::shared_ptr<State> state_;
};

// Answers one request exactly once, from any thread. Dropped unanswered, it answers 500 and logs.
class Responder {
public:
    struct State;
    explicit Responder(std::shared_ptr<State> state);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    ~Responder();
    void respond(ProxyResponse response) &&;
    // Sends status and headers now; the body follows through the sink (response.body is ignored).
    ChunkSink respond_streamed(ProxyResponse head) &&;

private:
    std::shared_ptr<State> state_;
};

using RouteHandler = std::function<void(ProxyRequest request, Responder responder)>;

struct Route {
    std::string method;  // "POST"
    std::string path;    // "/v1/messages"
    RouteHandler handler;
};

struct FrameConfig {
    std::string label;       // "协议转换代理": the start messages name the proxy with it
    std::string tag;         // "[anthropic-chat-proxy]"
    std::string log_target;  // the proxy's module path
    std::uint16_t base_port = 0;
    std::vector<Route> routes;
};

class ProxyServer {
public:
    ProxyServer(FrameConfig config, std::uint32_t port_offset);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Binds 127.0.0.1 at port() and serves; running already, the bound port and nothing else.
    // Failures: "{label}绑定 127.0.0.1:{port} 失败: {e}", "{label}设置 nonblocking 失败: {e}";
    // the proxy then stays stopped and a later start tries again.
    Fallible<std::uint16_t> start();
    // Stops accepting, closes idle connections and lets answers in flight finish; called off the
    // runtime's threads it returns once the port is free. Stopping a stopped proxy succeeds
    // silently.
    Fallible<void> stop();
    // True from a start to a stop, or until the server ends by itself (an accept failure).
    bool running() const;
    // The base port plus the offset, as a 16-bit port; also while stopped.
    std::uint16_t port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarnlex::proxies
