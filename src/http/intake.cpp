// The frame's intake of peers' bytes without a socket, as its connections read them.
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/server_messages.h"
#include "http/websocket_session.h"

namespace tarnlex::http {

using detail::configure_parser;
using detail::configure_websocket;
using detail::to_server_request;
namespace websocket = boost::beast::websocket;

// Runs the bytes through the parser as if a peer had sent them and then closed. The error is the
// HTTP status for the refusal: 413 for a body over the limit, 400 for other parse errors.
std::expected<ServerRequest, int> intake::parse_request(std::string_view bytes, std::size_t body_limit) {
    bhttp::request_parser<bhttp::string_body> parser;
    configure_parser(parser, body_limit);
    // Lets one put go on from the head into the body instead of stopping between them.
    parser.eager(true);
    beast::error_code ec;
    while (!bytes.empty() && !parser.is_done()) {
        const auto used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec == bhttp::error::need_more) break;
        if (ec == bhttp::error::body_limit) return std::unexpected(413);
        if (ec) return std::unexpected(400);
        bytes.remove_prefix(used);
        // A pass that consumes nothing would repeat on the same bytes forever.
        if (used == 0) break;
    }
    if (!parser.is_done()) {
        // The client's end of the stream: a body that runs to the end of the stream ends there.
        parser.put_eof(ec);
        if (ec) return std::unexpected(400);
    }
    const std::string peer = "127.0.0.1";
    return to_server_request(parser.release(), peer);
}

// Counts the complete messages read after a handshake over an in-memory stream pair. The handshake
// is supplied here, so client_bytes holds only what follows it; a failed handshake counts as 0.
std::size_t intake::read_websocket(std::string_view client_bytes) {
    asio::io_context io;
    beast::test::stream ours(io), theirs(io);
    ours.connect(theirs);
    theirs.write_some(asio::buffer(std::string_view(
        "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
    if (!client_bytes.empty()) theirs.write_some(asio::buffer(client_bytes.data(), client_bytes.size()));
    // Everything is queued and the end closed before the first read, so the blocking reads below
    // finish on one thread, the last with an error.
    theirs.close();
    websocket::stream<beast::test::stream> ws(std::move(ours));
    configure_websocket(ws);
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return 0;
    std::size_t messages = 0;
    beast::flat_buffer buffer;
    for (;;) {
        ws.read(buffer, ec);
        if (ec) break;
        ++messages;
        // read appends to the buffer, so it is emptied between messages.
        buffer.clear();
    }
    return messages;
}

}  // namespace tarnlex::http
