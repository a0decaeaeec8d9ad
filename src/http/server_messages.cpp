/*
 * Converts requests from Beast's parsed form to the frame's own and replies the other way, and
 * finishes requests from bytes already read. The full conversion is the head conversion plus the
 * body, so a head check and a handler see the same fields. A parser needs its limits set before
 * bytes are put into it, since they are checked as it parses.
 */
#include "http/server_messages.h"

#include "core/text.h"

namespace tarnlex::http::detail {

ServerRequest to_server_head(const bhttp::request<bhttp::string_body>& message, const std::string& peer) {
    ServerRequest request;
    request.version = message.version();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.peer = peer;
    return request;
}

ServerRequest to_server_request(bhttp::request<bhttp::string_body>&& message, const std::string& peer) {
    ServerRequest request = to_server_head(message, peer);
    request.body = std::move(message.body());
    return request;
}

bhttp::response<bhttp::string_body> to_message(ServerReply&& reply, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(reply.status), version};
    // set replaces fields of the same name, so of two equal reply headers the later stays.
    for (auto& [name, value] : reply.headers) message.set(name, value);
    message.body() = std::move(reply.body);
    message.keep_alive(keep_alive);
    // Comes after the body is in place, because Content-Length is taken from its size.
    message.prepare_payload();
    return message;
}

// Every request parser of the frame: Beast's own header limit, the server's largest body.
void configure_parser(bhttp::request_parser<bhttp::string_body>& parser, std::size_t body_limit) {
    parser.header_limit(limits::kRequestHeadBytes);
    parser.body_limit(body_limit);
}

bool parse_buffered(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
    while (!parser.is_done() && buffer.size() > 0) {
        const auto used = parser.put(buffer.data(), ec);
        // Only the parsed bytes leave the buffer; a partial line stays for the next read.
        buffer.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            return false;
        }
        // No progress without an error also stops here, or the loop would spin.
        if (ec || used == 0) return false;
    }
    return parser.is_done();
}

bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser) {
    auto it = parser.get().find(bhttp::field::expect);
    return it != parser.get().end() && core::ascii_lower(core::trim(std::string(it->value()))) == "100-continue";
}

}  // namespace tarnlex::http::detail
