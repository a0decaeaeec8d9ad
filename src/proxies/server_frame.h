#pragma once
// What the local proxies add to the one HTTP server frame (http/server.h): the listener on
// 127.0.0.1 at a base port plus the instance's offset, start/stop/status with their messages and
// log lines, the routes with `GET /health`, the request-body limit, and the checks every request
// passes before a route sees it: the Host must be this proxy's own loopback address and no
// browser Origin may come with it, so neither a web page nor a DNS-rebound name reaches a
// handler. It never touches a proxy's translation or its upstream.
//
// A proxy declares itself and its routes once:
//
//   ProxyServer server({.label = "协议转换代理", .tag = "[anthropic-chat-proxy]",
//                       .log_target = "tarnlex_lib::services::anthropic_chat_proxy", .base_port = 15900,
//                       .routes = {{"POST", "/v1/messages", handle_messages}}},
//                      port_offset);
//   auto port = server.start();  // the port, or "协议转换代理绑定 127.0.0.1:15900 失败: ..."
//
// A route's handler runs on a runtime thread and must not block: it answers at once through its
// http::ReplySender, or moves the sender to the blocking pool (ipc::spawn_blocking) and answers
// there, whole (send) or streamed (send_streamed, then the body through the http::ReplyStream).
// A routed path with another method gets 405, any other path 404, each saying what the proxy
// serves; a stop lets the answers in flight finish.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/server.h"

namespace tarnlex::proxies {

struct Route {
    std::string method;  // "POST"
    std::string path;    // "/v1/messages"
    http::RequestHandler handler;
};

struct FrameConfig {
    std::string label;       // "协议转换代理": the bind failure names the proxy with it
    std::string tag;         // "[anthropic-chat-proxy]"
    std::string log_target;  // the proxy's module path
    std::uint16_t base_port = 0;
    std::vector<Route> routes;
    // The proxy's error answer in its clients' protocol, for a refused Host or Origin and for a
    // path or method it does not serve (the message names what it serves); unset: the refusal as
    // plain text, an empty 404 or 405.
    std::function<http::ServerReply(int status, std::string_view message)> error;
};

class ProxyServer {
public:
    ProxyServer(FrameConfig config, std::uint32_t port_offset);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Binds 127.0.0.1 at port() and serves; running already, the bound port and nothing else.
    // A bind failure ("{label}绑定 127.0.0.1:{port} 失败: {e}") leaves the proxy stopped, and a
    // later start tries again.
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
