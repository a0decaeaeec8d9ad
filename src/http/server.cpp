#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <map>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "http/limits.h"
#include "ipc/runtime_asio.h"

namespace tarnlex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServerLogTarget = "tarnlex_lib::http::server";
constexpr auto kServerAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

namespace detail {

// The answer of one request, handed from whichever thread answers to the connection's strand.
struct PendingReply {
    explicit PendingReply(asio::any_io_executor strand) : wake(std::move(strand)) {}
    std::mutex mutex;
    std::optional<ServerReply> reply;
    // Waited on by the connection; cancelled to say the reply is there (or the server stops).
    asio::steady_timer wake;
};

}  // namespace detail

const std::string* ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (core::ascii_lower(key) == core::ascii_lower(name)) return &value;
    return nullptr;
}

ServerReply ServerReply::json(int status, const nlohmann::json& body) {
    return {status, {{"content-type", "application/json"}}, core::dump_json(body, -1, core::JsonText::utf8_replaced)};
}

ServerReply ServerReply::text(int status, std::string body) {
    return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

ReplySender::~ReplySender() {
    if (!pending_) return;
    core::log::error(kServerLogTarget, "a request was dropped without a reply");
    std::move(*this).send(ServerReply::text(500, "internal error: the request was not answered"));
}

void ReplySender::send(ServerReply reply) && {
    auto pending = std::exchange(pending_, nullptr);
    if (!pending) return;
    {
        std::lock_guard lock(pending->mutex);
        pending->reply = std::move(reply);
    }
    asio::post(pending->wake.get_executor(), [pending] { pending->wake.cancel(); });
}

struct Listener::Impl {
    tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
    beast::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

Fallible<Listener> bind_listener(std::string_view host, std::uint16_t port) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::unexpected(ec.message());
    // The acceptor's own strand: stop() closes it from another thread.
    auto impl = std::make_unique<Listener::Impl>(Listener::Impl{tcp::acceptor(asio::make_strand(ipc::runtime_pool()))});
    auto& acceptor = impl->acceptor;
    const tcp::endpoint endpoint(address, port);
    // Linux still refuses a port another socket listens on; this only lets a restart bind
    // while the old connections sit in TIME_WAIT.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    return Listener(std::move(impl));
}

namespace {

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    std::shared_ptr<detail::PendingReply> pending;  // while a handler holds the request
    bool closed = false;                            // touched on the connection's strand only
};

ServerRequest to_server_request(bhttp::request<bhttp::string_body>&& message, const std::string& peer) {
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.peer = peer;
    return request;
}

bhttp::response<bhttp::string_body> to_message(ServerReply&& reply, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(reply.status), version};
    for (auto& [name, value] : reply.headers) message.set(name, value);
    message.body() = std::move(reply.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    return message;
}

bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser) {
    auto it = parser.get().find(bhttp::field::expect);
    return it != parser.get().end() && core::ascii_lower(core::trim(std::string(it->value()))) == "100-continue";
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
public:
    ServerImpl(tcp::acceptor acceptor, RequestHandler handler, ServerOptions options, StopHandler on_stopped)
        : acceptor_(std::move(acceptor)), handler_(std::move(handler)), options_(options), on_stopped_(std::move(on_stopped)) {
        beast::error_code ec;
        auto endpoint = acceptor_.local_endpoint(ec);
        port_ = ec ? 0 : endpoint.port();
    }

    void run() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    std::uint16_t port() const override { return port_; }

    void stop() override {
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            for (auto& [id, weak] : connections_)
                if (auto c = weak.lock()) open.push_back(std::move(c));
        }
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->acceptor_.close(ignored);
        });
        for (auto& c : open) asio::post(c->stream.get_executor(), [c] { close_connection(*c); });
    }

    std::size_t connections() const override {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    static void close_connection(Connection& c) {
        c.closed = true;
        beast::error_code ignored;
        c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c.stream.socket().close(ignored);
        if (c.pending) c.pending->wake.cancel();
    }

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        std::optional<std::string> failure;
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::make_strand(ipc::runtime_pool()), kServerAwait);
            if (self->stopping()) break;
            if (ec == asio::error::connection_aborted) continue;  // the client gave up before we took it
            if (ec) {
                failure = ec.message();
                break;
            }
            auto c = std::make_shared<Connection>(std::move(socket));
            std::uint64_t id = 0;
            {
                std::lock_guard lock(self->mutex_);
                id = ++self->next_id_;
                self->connections_.emplace(id, c);
            }
            asio::co_spawn(c->stream.get_executor(), serve(self, c, id), asio::detached);
        }
        beast::error_code ignored;
        self->acceptor_.close(ignored);
        if (self->on_stopped_) self->on_stopped_(std::move(failure));
    }

    // Answers a request the handler never saw, then ends the connection. The client may still be
    // sending the body: what it sends is read and dropped for a while, since closing with unread
    // data would reset the connection and lose the answer on its way.
    static asio::awaitable<void> refuse(Connection& c, ServerReply reply) {
        auto message = to_message(std::move(reply), 11, false);
        c.stream.expires_after(std::chrono::seconds(limits::kRefusalWriteSeconds));
        if (auto [ec, n] = co_await bhttp::async_write(c.stream, message, kServerAwait); ec) co_return;
        beast::error_code ignored;
        c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 16 * 1024> sink;
        std::size_t drained = 0;
        while (drained < limits::kRefusalDrainBytes) {
            auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kServerAwait);
            if (ec) break;
            drained += n;
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<ServerImpl> self, std::shared_ptr<Connection> c, std::uint64_t id) {
        co_await serve_requests(*self, *c);
        beast::error_code ignored;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream.socket().close(ignored);
        std::lock_guard lock(self->mutex_);
        self->connections_.erase(id);
    }

    static asio::awaitable<void> serve_requests(ServerImpl& self, Connection& c) {
        beast::error_code ec;
        const auto remote = c.stream.socket().remote_endpoint(ec);
        const std::string peer = ec ? std::string() : remote.address().to_string();
        beast::flat_buffer buffer;
        while (!c.closed) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(self.options_.body_limit);
            c.stream.expires_after(self.options_.idle_timeout);
            auto [header_ec, header_bytes] = co_await bhttp::async_read_header(c.stream, buffer, parser, kServerAwait);
            if (header_ec == bhttp::error::body_limit) co_return co_await refuse(c, too_large());
            if (header_ec == bhttp::error::end_of_stream || header_ec == beast::error::timeout || c.closed) co_return;
            if (header_ec) co_return co_await refuse(c, ServerReply::text(400, "bad request: " + header_ec.message()));
            c.stream.expires_after(self.options_.transfer_timeout);
            if (expects_continue(parser)) {
                bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
                if (auto [write_ec, n] = co_await bhttp::async_write(c.stream, go_on, kServerAwait); write_ec) co_return;
            }
            auto [body_ec, body_bytes] = co_await bhttp::async_read(c.stream, buffer, parser, kServerAwait);
            if (body_ec == bhttp::error::body_limit) co_return co_await refuse(c, too_large());
            if (body_ec == beast::error::timeout || c.closed) co_return;
            if (body_ec) co_return co_await refuse(c, ServerReply::text(400, "bad request: " + body_ec.message()));
            auto message = parser.release();
            const unsigned version = message.version();
            const bool keep_alive = message.keep_alive();
            c.stream.expires_never();  // a tool may take its time; the client decides how long to wait

            auto reply = co_await handle(self, c, to_server_request(std::move(message), peer));
            if (!reply) co_return;
            auto out = to_message(std::move(*reply), version, keep_alive && !self.stopping());
            c.stream.expires_after(self.options_.transfer_timeout);
            if (auto [write_ec, n] = co_await bhttp::async_write(c.stream, out, kServerAwait); write_ec) co_return;
            if (!out.keep_alive()) co_return;
            // An idle connection keeps no large buffer from an earlier request.
            if (buffer.size() == 0 && buffer.capacity() > limits::kIdleBufferKeep) buffer = beast::flat_buffer();
        }
    }

    // Runs the handler and waits on the connection's strand for its answer; none when the
    // connection was closed meanwhile.
    static asio::awaitable<std::optional<ServerReply>> handle(ServerImpl& self, Connection& c, ServerRequest request) {
        auto pending = std::make_shared<detail::PendingReply>(c.stream.get_executor());
        c.pending = pending;
        try {
            self.handler_(std::move(request), ReplySender(pending));
        } catch (const std::exception& e) {
            // The sender went down with the handler and answered 500.
            core::log::error(kServerLogTarget, "request handler failed: {}", e.what());
        }
        std::optional<ServerReply> reply;
        for (;;) {
            {
                std::lock_guard lock(pending->mutex);
                if (pending->reply) {
                    reply = std::move(pending->reply);
                    break;
                }
            }
            if (c.closed) break;
            // The sender cancels this wait after storing the reply (posted to this strand, so
            // it cannot slip in between the check above and the wait).
            pending->wake.expires_at(asio::steady_timer::time_point::max());
            co_await pending->wake.async_wait(kServerAwait);
        }
        c.pending.reset();
        co_return reply;
    }

    static ServerReply too_large() { return ServerReply::text(413, "request body too large"); }

    tcp::acceptor acceptor_;
    RequestHandler handler_;
    ServerOptions options_;
    StopHandler on_stopped_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
};

}  // namespace

std::shared_ptr<Server> Server::start(Listener listener, RequestHandler handler, ServerOptions options, StopHandler on_stopped) {
    auto impl = std::move(listener.impl_);
    auto server = std::make_shared<ServerImpl>(std::move(impl->acceptor), std::move(handler), options, std::move(on_stopped));
    server->run();
    return server;
}

}  // namespace tarnlex::http
