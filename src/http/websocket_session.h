#pragma once
// A connection upgraded to a WebSocket: the handshake, then the source's frames until either side
// ends it. Included by the frame's sources only.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "http/server_frame.h"

namespace tarnlex::http::detail {

namespace websocket = boost::beast::websocket;

// One WebSocket connection: its reader and its writer run on the connection's strand.
struct WebSocketSession {
    WebSocketSession(beast::tcp_stream stream, std::shared_ptr<WebSocketSource> s)
        : ws(std::move(stream)), source(std::move(s)), wake(std::make_shared<ReplyWake>(ws.get_executor(), 1)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::shared_ptr<WebSocketSource> source;
    std::shared_ptr<ReplyWake> wake;
    // Touched on the strand only: why it ended (the first cause wins), and whether stop() asked.
    std::optional<WebSocketSource::Ending> why;
    std::string detail;
    bool stopped = false;

    void finish(WebSocketSource::Ending ending, std::string text = {}) {
        if (why) return;
        why = ending;
        detail = std::move(text);
        (void)wake->try_send(beast::error_code{});
    }
    void close_socket() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};


// Every WebSocket of the frame, server side.
template <class Stream>
void configure_websocket(websocket::stream<Stream>& ws) {
    websocket::stream_base::timeout timeouts{std::chrono::seconds(limits::kWebSocketHandshakeSeconds), websocket::stream_base::none(),
                                             false};
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) { r.erase(bhttp::field::server); }));
    ws.read_message_max(limits::kWebSocketMessageBytes);
    ws.write_buffer_bytes(limits::kWebSocketWriteBufferBytes);
    ws.auto_fragment(false);
}

// The handshake, then frames from the source one at a time until either side ends it.
asio::awaitable<void> run_websocket(std::shared_ptr<WebSocketSession> s, bhttp::request<bhttp::empty_body> head);

}  // namespace tarnlex::http::detail
