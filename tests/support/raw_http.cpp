/*
 * Sends requests and reads replies over one blocking loopback connection that is opened in the
 * constructor and never reopened. request() builds a well-formed message, while write() sends raw
 * bytes; both leave the reply to read_reply(). Failures come back as empty results, not exceptions
 * from the socket calls.
 */
#include "support/raw_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include "core/text.h"

namespace tarnlex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct RawHttpClient::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    // Lives as long as the connection because a read can take in bytes beyond the current reply;
    // the next read_reply() starts with them.
    beast::flat_buffer buffer;
    std::uint16_t port = 0;
    bool connected = false;
};

RawHttpClient::RawHttpClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->port = port;
    beast::error_code ec;
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    impl_->connected = !ec;
}

RawHttpClient::~RawHttpClient() {
    beast::error_code ignored;
    impl_->socket.close(ignored);
}

bool RawHttpClient::connected() const { return impl_->connected; }

std::optional<RawReply> RawHttpClient::request(const std::string& method, const std::string& target,
                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                               const std::string& body) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(impl_->port));
    // insert() adds where set() would replace, so a name given twice is sent twice, and a Host
    // given here goes out beside the one above.
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = body;
    // An empty POST or PUT still announces Content-Length: 0, while a GET without a body sends no
    // length.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    beast::error_code ec;
    bhttp::write(impl_->socket, req, ec);
    if (ec) return std::nullopt;
    return read_reply();
}

// A write error is not reported here.
void RawHttpClient::write(const std::string& bytes) {
    beast::error_code ec;
    asio::write(impl_->socket, asio::buffer(bytes), ec);
}

std::optional<RawReply> RawHttpClient::read_reply() {
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the parser's default body limit to 64 MiB; a larger reply is an error and gives no
    // result.
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    bhttp::read(impl_->socket, impl_->buffer, parser, ec);
    if (ec) return std::nullopt;
    auto& res = parser.get();
    RawReply reply;
    reply.status = static_cast<int>(res.result_int());
    // When a header is repeated, the map keeps only its last value.
    for (const auto& field : res) reply.headers[core::ascii_lower(std::string(field.name_string()))] = std::string(field.value());
    reply.body = res.body();
    reply.keep_alive = res.keep_alive();
    return reply;
}

bool RawHttpClient::closed_by_server() {
    // A deadline, so a server that keeps the connection fails the test instead of hanging it.
    timeval deadline{30, 0};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    char byte = 0;
    beast::error_code ec;
    for (;;) {
        impl_->socket.read_some(asio::buffer(&byte, 1), ec);
        // Bytes still arriving are read and dropped until an error ends the loop. Only an end of
        // stream or a reset counts as closed by the server.
        if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
}

}  // namespace tarnlex::testing
