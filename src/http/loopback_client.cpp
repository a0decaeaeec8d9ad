/*
 * Parses http URLs that point at this machine and exchanges HTTP/1.1 messages over one reusable
 * connection. A caller gets a LoopbackUrl from the parser, asks is_open_to whether the present
 * connection serves it, calls connect if not, and then request. These share a State whose peer is
 * set only once a connect has succeeded and is reset by close, so it tells whether there is a
 * connection to use. A failed request closes the connection, and the next one needs a new connect.
 */
#include "http/loopback_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/limits.h"
#include "http/wire.h"

namespace tarnlex::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> loopback_address(std::string_view host) {
    if (host == "localhost") return "127.0.0.1";
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec || !address.is_loopback()) return std::nullopt;
    return address.to_string();
}

}  // namespace

std::string LoopbackUrl::text() const {
    // A colon occurs only in an IPv6 address, which needs brackets to keep it apart from the port.
    return address.find(':') == std::string::npos ? fmt::format("http://{}:{}{}", address, port, path)
                                                  : fmt::format("http://[{}]:{}{}", address, port, path);
}

std::optional<LoopbackUrl> parse_loopback_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    url.remove_prefix(kScheme.size());
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    // The path is sent as it stands, so a query or fragment is refused, and so is user information
    // before the host.
    if (path.find_first_of("?#") != std::string::npos || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        // The port is required: "[::1]:8080" gives host "::1" and port "8080", while "[::1]" alone
        // is refused.
        if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return std::nullopt;
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 2);
    } else {
        const auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character that is no digit, so the end is compared too: "80x"
    // parses as 80 but is refused.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
    auto address = loopback_address(host);
    if (!address) return std::nullopt;
    return LoopbackUrl{std::move(*address), static_cast<std::uint16_t>(number), std::move(path)};
}

struct LoopbackConnection::State {
    // Beast sizes its reads by the buffer's free capacity; clear() keeps that capacity, so the
    // reserve also serves later connections.
    explicit State(asio::any_io_executor executor) : stream(std::move(executor)) { buffer.reserve(limits::kLoopbackReadBytes); }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<tcp::endpoint> peer;

    // Works on a socket that was never opened, since errors are ignored; connect relies on this.
    // The buffer must be emptied, or bytes left from the old connection would be read as the start
    // of the next answer.
    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
        buffer.clear();
        peer.reset();
    }
};

LoopbackConnection::LoopbackConnection(asio::any_io_executor executor) : state_(std::make_unique<State>(std::move(executor))) {}
LoopbackConnection::~LoopbackConnection() = default;

// Replaces whatever connection was there. The URL is taken by value because the coroutine still
// needs it after the caller's expression has ended.
asio::awaitable<std::expected<void, LoopbackError>> LoopbackConnection::connect(LoopbackUrl url, std::chrono::milliseconds timeout) {
    auto& s = *state_;
    s.close();
    // This overload throws on text that is no numeric address; a URL from parse_loopback_url
    // always holds one.
    const tcp::endpoint peer(asio::ip::make_address(url.address), url.port);
    beast::error_code result;
    // Close-on-exec from its first moment, as every socket of the system (Asio opens without it).
    const int fd = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) co_return std::unexpected(LoopbackError{LoopbackFailure::Connect, std::system_category().message(errno)});
    // Once assigned, the descriptor belongs to the stream; if the assignment fails it is still
    // owned here and must be closed by hand.
    s.stream.socket().assign(peer.protocol(), fd, result);
    if (result) {
        ::close(fd);
        co_return std::unexpected(LoopbackError{LoopbackFailure::Connect, result.message()});
    }
    s.stream.expires_after(timeout);
    auto [connected] = co_await s.stream.async_connect(peer, asio::as_tuple(asio::use_awaitable));
    if (connected) {
        s.close();
        co_return std::unexpected(LoopbackError{LoopbackFailure::Connect, connected.message()});
    }
    // The connection works without this option, so its result is not checked.
    s.stream.socket().set_option(tcp::no_delay(true), result);
    // Set last, so that a failed connect leaves no peer behind.
    s.peer = peer;
    co_return std::expected<void, LoopbackError>{};
}

// Answers without waiting and closes a connection found dead, so a false result can be followed
// directly by connect.
bool LoopbackConnection::is_open_to(const LoopbackUrl& url) {
    auto& s = *state_;
    if (!s.peer || s.peer->port() != url.port || s.peer->address().to_string() != url.address) return false;
    // A connection the peer closed reads as the end at once; one with nothing to read is alive.
    pollfd fd{s.stream.socket().native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, 0) == 0) return true;
    char byte;
    // The byte is only peeked at and stays in the socket. Zero is the peer's orderly end and a
    // negative result an error; both close the connection.
    if (::recv(fd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        s.close();
        return false;
    }
    return true;  // bytes nobody asked for: the next answer's read will refuse them
}

// g++ 12 takes the coroutine frame's own operator delete for a mismatch here (a false warning).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<LoopbackReply, LoopbackError>> LoopbackConnection::request(LoopbackRequest request) {
    // Sends one message and reads its whole answer. LoopbackFailure::Closed means there was no
    // connection or the peer dropped it before answering, which a caller can tell apart from
    // failures in the middle of an exchange.
    auto& s = *state_;
    if (!s.peer) co_return std::unexpected(LoopbackError{LoopbackFailure::Closed, "no connection"});
    bhttp::request<bhttp::string_body> message{bhttp::string_to_verb(request.method), request.path, 11};
    message.set(bhttp::field::host, s.peer->address().is_v6() ? fmt::format("[{}]:{}", s.peer->address().to_string(), s.peer->port())
                                                              : fmt::format("{}:{}", s.peer->address().to_string(), s.peer->port()));
    // set replaces a field of the same name, so a caller's Host header overrides the one above,
    // and of two headers with one name the last stays.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    message.body() = std::move(request.body);
    // Takes the Content-Length from the body, so it must come after the body is in place.
    message.prepare_payload();

    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's parser has a body limit of its own, so a request without one has to lift it
    // explicitly.
    if (request.max_body_bytes) parser.body_limit(*request.max_body_bytes);
    else parser.body_limit(boost::none);
    // One deadline covers the rest of the write and the whole read together, not each of them.
    s.stream.expires_after(request.timeout);
    // A request leaves in one system call when the socket takes it whole, as it does a tool call's;
    // the rest, if any, asynchronously.
    const std::string text = wire::text(message);
    beast::error_code failed;
    std::size_t written = 0;
    if (const auto sent = wire::send_now(s.stream.socket().native_handle(), text); sent < 0)
        failed = beast::error_code(errno, asio::error::get_system_category());
    else if (static_cast<std::size_t>(sent) < text.size())
        std::tie(failed, written) = co_await asio::async_write(s.stream, asio::buffer(text.data() + sent, text.size() - sent),
                                                               asio::as_tuple(asio::use_awaitable));
    if (!failed) std::tie(failed, written) = co_await bhttp::async_read(s.stream, s.buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (failed) {
        // The peer ended the connection before a byte of the answer: it read none of the request.
        const bool closed = !parser.got_some() && (failed == bhttp::error::end_of_stream || failed == asio::error::eof ||
                                                   failed == asio::error::connection_reset || failed == asio::error::broken_pipe);
        // After a failure it is unknown where the next answer would begin, so the connection
        // cannot be reused. A timeout is reported as Other even when no byte came, since the peer
        // may still be working on the request.
        s.close();
        co_return std::unexpected(LoopbackError{closed ? LoopbackFailure::Closed : LoopbackFailure::Other,
                                                failed == beast::error::timeout ? "timed out" : failed.message()});
    }
    // Otherwise the deadline of this request would stay set on the idle connection.
    s.stream.expires_never();
    auto response = parser.release();
    // The peer will not serve another request here; closing now makes the next is_open_to return
    // false without touching the socket.
    if (!response.keep_alive()) s.close();
    co_return LoopbackReply{static_cast<int>(response.result_int()), std::move(response.body())};
}

#pragma GCC diagnostic pop

}  // namespace tarnlex::http
