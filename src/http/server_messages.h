#pragma once
// Requests and replies between Beast's messages and the frame's own, and the frame's request parser.
// Included by the frame's sources only.
#include "http/server_frame.h"

namespace tarnlex::http::detail {

// A request's head as a check sees it: everything but the body.
ServerRequest to_server_head(const bhttp::request<bhttp::string_body>& message, const std::string& peer);
ServerRequest to_server_request(bhttp::request<bhttp::string_body>&& message, const std::string& peer);
bhttp::response<bhttp::string_body> to_message(ServerReply&& reply, unsigned version, bool keep_alive);
// Every request parser of the frame: Beast's own header limit, the server's largest body.
void configure_parser(bhttp::request_parser<bhttp::string_body>& parser, std::size_t body_limit);
// The rest of a request when the read of its head already brought it (a small request comes in
// one segment): parsed from the buffer at once, without an asynchronous read and its turn through
// the executor. False when more must be read, or when the bytes are refused (`ec` says why).
bool parse_buffered(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer, beast::error_code& ec);
bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser);

}  // namespace tarnlex::http::detail
