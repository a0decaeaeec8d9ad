/*
 * Runs one upgraded connection with two coroutines on its executor. The writer does the handshake,
 * starts the source and the reader, then takes frames from the source until an ending is recorded.
 * Either side records it through finish(), which keeps the first cause and wakes the writer; the
 * writer then closes the socket and tells the source once.
 */
#include "http/websocket_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tarnlex::http::detail {

namespace {

// Hands each message the client sends to the source; Beast answers Ping and Close itself.
asio::awaitable<void> read_websocket(std::shared_ptr<WebSocketSession> s) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await s->ws.async_read(buffer, kServerAwait);
        if (ec) {
            const bool peer_closed = ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                                     ec == asio::error::connection_reset;
            // A stop also surfaces as a read error, so the flag is asked before the error is
            // classed.
            if (s->stopped)
                s->finish(WebSocketSource::Ending::Stopped);
            else
                s->finish(peer_closed ? WebSocketSource::Ending::PeerClosed : WebSocketSource::Ending::ReadFailed, ec.message());
            co_return;
        }
        s->source->received(beast::buffers_to_string(buffer.data()));
        buffer.clear();
        // clear() keeps the capacity, so storage grown by a large message is dropped here.
        if (buffer.capacity() > limits::kIdleBufferKeep) buffer = beast::flat_buffer();
    }
}

}  // namespace

asio::awaitable<void> run_websocket(std::shared_ptr<WebSocketSession> s, bhttp::request<bhttp::empty_body> head) {
    auto& ws = s->ws;
    // The WebSocket stream has its own timeouts; the TCP stream's timer must not fire beside them.
    beast::get_lowest_layer(ws).expires_never();
    configure_websocket(ws);
    if (auto [ec] = co_await ws.async_accept(head, kServerAwait); ec) {
        s->close_socket();
        s->source->ended(WebSocketSource::Ending::WriteFailed, ec.message());
        co_return;
    }
    // The callback holds the wake alone, not the session. When the channel is full a wake-up is
    // already waiting, so a failed send loses nothing.
    s->source->start([wake = s->wake] { (void)wake->try_send(beast::error_code{}); });
    asio::co_spawn(ws.get_executor(), read_websocket(s), asio::detached);
    while (!s->why) {
        auto next = s->source->take();
        using Kind = WebSocketSource::Next::Kind;
        if (next.kind == Kind::End) {
            s->finish(WebSocketSource::Ending::Done);
        } else if (next.kind == Kind::Idle) {
            // finish() wakes this too, and the loop then sees the ending.
            co_await s->wake->async_receive(kServerAwait);
        } else {
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(next.text), kServerAwait);
            if (ec)
                s->finish(s->stopped ? WebSocketSource::Ending::Stopped : WebSocketSource::Ending::WriteFailed, ec.message());
            else if (next.kind == Kind::Last)
                s->finish(WebSocketSource::Ending::Done);
        }
    }
    // Our end sends no Close frame: the connection just ends, which also ends the reader.
    s->close_socket();
    s->source->ended(*s->why, s->detail);
}

}  // namespace tarnlex::http::detail
