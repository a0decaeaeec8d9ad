/*
 * Carries text frames over a loopback WebSocket, turning asynchronous stream operations into calls
 * that block until a result or a deadline. A blocking call hands over an operation whose
 * completion lambda sets a local done flag, then runs the io_context on its own thread until the
 * flag is set. Work from other threads is posted to that context, so it runs only while the owning
 * thread waits in such a call. Writes share one outbox, and a wait that times out closes the
 * connection.
 */
#include "browser/cdp_socket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fmt/format.h>
#include <functional>

namespace tarnlex::browser {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct Address {
    std::string host, port, target;
};

// Refuses hosts other than the three loopback spellings, and a missing port, as there is no
// default. With localhost:9222/devtools/page/A after the scheme, the port is 9222 and the target
// /devtools/page/A; without a slash the target is /.
std::optional<Address> parse_ws(std::string_view address) {
    constexpr std::string_view scheme = "ws://";
    if (!address.starts_with(scheme)) return std::nullopt;
    auto rest = address.substr(scheme.size());
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    Address a;
    a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // The last colon is the one before the port, because a bracketed IPv6 host holds colons of its
    // own.
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a.host = std::string(authority.substr(0, colon));
    a.port = std::string(authority.substr(colon + 1));
    if (a.host != "127.0.0.1" && a.host != "localhost" && a.host != "[::1]") return std::nullopt;
    if (a.host == "[::1]") a.host = "::1";
    return a;
}

}  // namespace

struct CdpSocket::Impl {
    asio::io_context ioc;
    ws::stream<beast::tcp_stream> stream{ioc};
    beast::flat_buffer buffer;
    // Every write goes through this queue, so the driving thread's sends and sends posted from
    // other threads never overlap on the stream.
    std::deque<std::pair<std::string, std::function<void(beast::error_code)>>> outbox;
    bool writing = false;

    // Uses the outbox without a lock, so it must run on the thread that drives ioc. While a write
    // is in flight the entry just waits, and that write's completion pumps it.
    void enqueue(std::string text, std::function<void(beast::error_code)> done) {
        outbox.emplace_back(std::move(text), std::move(done));
        if (!writing) pump();
    }
    void pump() {
        if (outbox.empty()) {
            writing = false;
            return;
        }
        writing = true;
        stream.text(true);
        // The buffer points into the front entry's string, so the entry stays queued until the
        // write completes. Entries appended meanwhile do not disturb it, since growing a deque at
        // its end keeps references to its elements valid.
        stream.async_write(asio::buffer(outbox.front().first), [this](beast::error_code e, std::size_t) {
            auto done = std::move(outbox.front().second);
            outbox.pop_front();
            if (done) {
                done(e);
            } else if (e) {  // a posted frame that failed ends the connection, and so the reader's wait
                beast::error_code ignored;
                stream.next_layer().socket().close(ignored);
                return;
            }
            pump();
        });
    }

    // Runs the io_context until the started operation finishes or the deadline passes; at the
    // deadline the connection is closed, which completes the operation with an error.
    bool run_until(const bool& done, std::optional<Clock::time_point> deadline) {
        // A context that ran out of work stays stopped, and run_one would return 0 at once without
        // this.
        ioc.restart();
        while (!done) {
            std::size_t ran = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
            if (done) break;
            if (ran == 0 && (!deadline || Clock::now() >= *deadline)) {
                beast::error_code ignored;
                stream.next_layer().socket().close(ignored);
                ioc.restart();
                // The completion lambda writes to locals of the caller, so handlers are run on
                // until it has fired or no work is left.
                while (!done && ioc.run_one() > 0) {
                }
                return false;
            }
        }
        return true;
    }
};

CdpSocket::CdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpSocket::~CdpSocket() = default;

std::expected<std::unique_ptr<CdpSocket>, SocketError> CdpSocket::open(std::string_view address, Clock::time_point deadline) {
    auto parsed = parse_ws(address);
    if (!parsed) return std::unexpected(SocketError{SocketFailure::Connect, fmt::format("not a loopback DevTools address: {}", address)});
    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    tcp::resolver resolver(impl->ioc);
    auto endpoints = resolver.resolve(parsed->host, parsed->port, tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(SocketError{SocketFailure::Connect, ec.message()});

    bool done = false;
    impl->stream.next_layer().async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
    });
    if (!impl->run_until(done, deadline)) return std::unexpected(SocketError{SocketFailure::Timeout, "connect timed out"});
    if (ec) return std::unexpected(SocketError{SocketFailure::Connect, ec.message()});
    // Requests are small frames sent one after another (a paused request's answer right after
    // the previous one): without this each waits for the browser's delayed acknowledgement.
    impl->stream.next_layer().socket().set_option(tcp::no_delay(true), ec);

    impl->stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
    impl->stream.read_message_max(64 * 1024 * 1024);
    // Reset for the second wait, which would otherwise return at once on the flag left by the
    // connect.
    done = false;
    impl->stream.async_handshake(fmt::format("{}:{}", parsed->host, parsed->port), parsed->target, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    if (!impl->run_until(done, deadline)) return std::unexpected(SocketError{SocketFailure::Timeout, "handshake timed out"});
    if (ec) return std::unexpected(SocketError{SocketFailure::Connect, ec.message()});
    return std::unique_ptr<CdpSocket>(new CdpSocket(std::move(impl)));
}

std::expected<void, SocketError> CdpSocket::send_text(std::string_view text, Clock::time_point deadline) {
    beast::error_code ec;
    bool done = false;
    // Frames queued earlier are written first, so their time counts against this deadline too.
    impl_->enqueue(std::string(text), [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    if (!impl_->run_until(done, deadline)) return std::unexpected(SocketError{SocketFailure::Timeout, "send timed out"});
    if (ec) return std::unexpected(SocketError{SocketFailure::Send, ec.message()});
    return {};
}

std::expected<Frame, SocketError> CdpSocket::read(std::optional<Clock::time_point> deadline) {
    beast::error_code ec;
    bool done = false;
    impl_->buffer.clear();
    impl_->stream.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!impl_->run_until(done, deadline)) return std::unexpected(SocketError{SocketFailure::Timeout, "read timed out"});
    // An ending by the peer and one by cancel(), whose close aborts the pending read, both count
    // as Closed; a passed deadline was already returned as Timeout above.
    if (ec == ws::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == beast::error::timeout)
        return std::unexpected(SocketError{SocketFailure::Closed, ec.message()});
    if (ec) return std::unexpected(SocketError{SocketFailure::Read, ec.message()});
    Frame f;
    f.kind = impl_->stream.got_text() ? FrameKind::Text : FrameKind::Binary;
    f.data = beast::buffers_to_string(impl_->buffer.data());
    return f;
}

void CdpSocket::post_text(std::string text) {
    // The calling thread only posts; the outbox is reached later, when the owner runs the context.
    // The handler holds a bare Impl pointer, so the socket must stay alive throughout this call.
    asio::post(impl_->ioc, [impl = impl_.get(), text = std::move(text)]() mutable { impl->enqueue(std::move(text), nullptr); });
}

void CdpSocket::cancel() {
    // Closing from a handler keeps the stream on the owning thread. A cancel that arrives between
    // waits stays queued and takes effect in the next one.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        impl->stream.next_layer().socket().close(ignored);
    });
}

}  // namespace tarnlex::browser
