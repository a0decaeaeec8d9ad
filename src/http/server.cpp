#include "http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

#include "core/large_buffer.h"
#include "core/log.h"
#include "http/reply_writes.h"
#include "http/server_frame.h"
#include "http/server_messages.h"
#include "http/websocket_session.h"
#include "ipc/runtime_asio.h"

namespace tarnlex::http {

namespace {

namespace websocket = boost::beast::websocket;
using detail::Answer;
using detail::Connection;
using detail::Upgrade;
using detail::WebSocketSession;
using detail::abandon;
using detail::configure_parser;
using detail::expects_continue;
using detail::parse_buffered;
using detail::refuse;
using detail::run_websocket;
using detail::to_message;
using detail::to_server_head;
using detail::to_server_request;
using detail::write_streamed;
using detail::write_whole;

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
public:
    ServerImpl(tcp::acceptor acceptor, asio::any_io_executor pool, RequestHandler handler, ServerOptions options, StopHandler on_stopped)
        : acceptor_(std::move(acceptor)), pool_(std::move(pool)), handler_(std::move(handler)), options_(options),
          on_stopped_(std::move(on_stopped)) {
        beast::error_code ec;
        auto endpoint = acceptor_.local_endpoint(ec);
        port_ = ec ? 0 : endpoint.port();
        if (!ec) protocol_ = endpoint.protocol();
    }

    void run() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    std::uint16_t port() const override { return port_; }

    bool accepting() const override {
        std::lock_guard lock(mutex_);
        return accepting_;
    }

    std::size_t untrusted() const override {
        std::lock_guard lock(mutex_);
        return untrusted_;
    }

    void stop() override { shut(false); }

    void drain() override { shut(true); }

    void drain(std::function<void()> done) override {
        {
            std::lock_guard lock(mutex_);
            drained_ = std::move(done);
        }
        shut(true);
        maybe_drained();
    }

    std::size_t connections() const override {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

    std::size_t websockets() const override {
        std::lock_guard lock(mutex_);
        return websockets_.size();
    }

private:
    // Closes the listener and the open connections; with `let_busy_finish`, a connection that is
    // answering sees the stop after its reply and closes then.
    void shut(bool let_busy_finish) {
        std::vector<std::shared_ptr<Connection>> open;
        std::vector<std::shared_ptr<WebSocketSession>> streams;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            for (auto& [id, weak] : connections_)
                if (auto c = weak.lock()) open.push_back(std::move(c));
            for (auto& [id, weak] : websockets_)
                if (auto s = weak.lock()) streams.push_back(std::move(s));
        }
        for (auto& s : streams)
            asio::post(s->ws.get_executor(), [s] {
                s->stopped = true;
                s->finish(WebSocketSource::Ending::Stopped);
                s->close_socket();
            });
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            self->accept_pause_.cancel();
        });
        for (auto& c : open)
            asio::post(c->stream.get_executor(), [c, let_busy_finish] {
                if (!let_busy_finish || !c->busy) close_connection(*c);
            });
    }

    static void close_connection(Connection& c) {
        c.closed = true;
        beast::error_code ignored;
        c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        // A lent socket is closed once its producer is done: its next write fails on the shut one.
        if (!c.lent) c.stream.socket().close(ignored);
        if (c.pending) (void)c.pending->wake.try_send(beast::error_code{});
        if (c.judging) (void)c.judging->wake.try_send(beast::error_code{});
    }

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Runs the drain's `done` once nothing is left: no accept loop, no connection.
    void maybe_drained() {
        std::function<void()> done;
        {
            std::lock_guard lock(mutex_);
            if (!drained_ || accepting_ || !connections_.empty()) return;
            done = std::exchange(drained_, nullptr);
        }
        asio::post(ipc::runtime_pool(), std::move(done));
    }

    // Failures that say the process or the system is short of something for now: the pending
    // connection stays queued and is taken once a connection has ended.
    static bool short_of_resources(const beast::error_code& ec) {
        if (ec.category() != asio::error::get_system_category()) return false;
        const int e = ec.value();
        return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
    }

    // The next connection, close-on-exec from its first moment: Asio's accept sets no flag, and a
    // child forked on another thread between an accept and a later fcntl would keep the
    // connection open for its whole life.
    static asio::awaitable<std::tuple<beast::error_code, tcp::socket>> accept_close_on_exec(ServerImpl& self) {
        for (;;) {
            if (auto [wait_ec] = co_await self.acceptor_.async_wait(tcp::acceptor::wait_read, kServerAwait); wait_ec)
                co_return std::tuple{wait_ec, tcp::socket(self.acceptor_.get_executor())};
            const int fd = ::accept4(self.acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Gone before it was taken, or a network error of that one connection, which Linux
            // hands to accept: the next one is waited for.
            if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EPROTO || errno == ENETDOWN ||
                           errno == ENOPROTOOPT || errno == EHOSTDOWN || errno == ENONET || errno == EHOSTUNREACH ||
                           errno == EOPNOTSUPP || errno == ENETUNREACH))
                continue;
            beast::error_code ec;
            tcp::socket socket(asio::make_strand(self.pool_));
            if (fd < 0)
                ec.assign(errno, asio::error::get_system_category());
            else if (socket.assign(self.protocol_, fd, ec); ec)
                ::close(fd);
            co_return std::tuple{ec, std::move(socket)};
        }
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        std::optional<std::string> failure;
        auto pause = limits::kAcceptPauseFirst;
        bool short_of = false;
        for (;;) {
            auto [ec, socket] = co_await accept_close_on_exec(*self);
            if (self->stopping()) break;
            if (ec == asio::error::connection_aborted) continue;  // the client gave up before we took it
            if (short_of_resources(ec)) {
                if (!std::exchange(short_of, true))
                    core::log::warn(kServerLogTarget, "port {}: accepting paused: {}; trying again until it passes", self->port_, ec.message());
                self->accept_pause_.expires_after(pause);
                (void)co_await self->accept_pause_.async_wait(kServerAwait);
                pause = std::min(pause * 2, limits::kAcceptPauseLongest);
                if (self->stopping()) break;
                continue;
            }
            if (ec) {
                failure = ec.message();
                break;
            }
            if (std::exchange(short_of, false)) core::log::info(kServerLogTarget, "port {}: accepting again", self->port_);
            pause = limits::kAcceptPauseFirst;
            if (self->options_.admit_socket && !self->options_.admit_socket(socket.native_handle())) {
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            beast::error_code peer_ec;
            const auto remote = socket.remote_endpoint(peer_ec);
            std::string peer = peer_ec ? std::string() : remote.address().to_string();
            const bool untrusted = static_cast<bool>(self->options_.check_head);
            if (untrusted && !self->admit_untrusted(peer, self)) {
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            // Small writes (a streamed reply's chunks) go out at once, not after the last ACK.
            beast::error_code nodelay_ec;
            socket.set_option(tcp::no_delay(true), nodelay_ec);
            auto c = std::make_shared<Connection>(std::move(socket), std::move(peer), untrusted);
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
        {
            std::lock_guard lock(self->mutex_);
            self->accepting_ = false;
        }
        if (self->on_stopped_) self->on_stopped_(std::move(failure));
        self->maybe_drained();
    }

    // Counts one more untrusted connection from peer; false when the address's share is full, or
    // the total is and no untrusted connection sits idle (logged once until there is room again).
    // A full total makes room by closing the oldest idle untrusted connection: a flood of idle
    // connections from many addresses cannot keep a paired phone's new connection out.
    bool admit_untrusted(const std::string& peer, const std::shared_ptr<ServerImpl>& self) {
        std::shared_ptr<Connection> dropped;
        {
            std::lock_guard lock(mutex_);
            auto& from_peer = untrusted_by_peer_[peer];
            if (untrusted_ >= options_.untrusted_connections && from_peer < options_.untrusted_per_address) {
                for (auto& [id, weak] : connections_) {  // by id: the oldest first
                    auto c = weak.lock();
                    if (!c || !c->idle || !c->untrusted) continue;
                    uncount_untrusted(*c);
                    dropped = std::move(c);
                    break;
                }
            }
            if (untrusted_ >= options_.untrusted_connections || from_peer >= options_.untrusted_per_address) {
                if (from_peer == 0) untrusted_by_peer_.erase(peer);
                if (!std::exchange(untrusted_full_, true))
                    core::log::warn(kServerLogTarget, "port {}: closing new connections from peers not yet authenticated ({} open, {} from {})",
                                    port_, untrusted_, from_peer, peer);
                return false;
            }
            ++untrusted_;
            ++from_peer;
        }
        if (dropped)
            asio::post(dropped->stream.get_executor(), [self, dropped] { close_connection(*dropped); });
        return true;
    }

    // Under the mutex: the connection leaves the untrusted counts.
    void uncount_untrusted(Connection& c) {
        if (!c.untrusted.exchange(false)) return;
        --untrusted_;
        if (auto it = untrusted_by_peer_.find(c.peer); it != untrusted_by_peer_.end() && --it->second == 0) untrusted_by_peer_.erase(it);
        untrusted_full_ = false;
    }

    // The connection leaves the untrusted counts (it proved itself, or it ended).
    void release_untrusted(Connection& c) {
        std::lock_guard lock(mutex_);
        uncount_untrusted(c);
    }

    static asio::awaitable<void> serve(std::shared_ptr<ServerImpl> self, std::shared_ptr<Connection> c, std::uint64_t id) {
        auto upgrade = co_await serve_requests(*self, *c);
        self->release_untrusted(*c);
        std::shared_ptr<WebSocketSession> session;
        {
            // An upgraded connection leaves the HTTP connections: a drain does not wait for it.
            std::lock_guard lock(self->mutex_);
            self->connections_.erase(id);
            if (upgrade && !self->stopping_ && !c->closed) {
                session = std::make_shared<WebSocketSession>(std::move(c->stream), std::move(upgrade->source));
                self->websockets_.emplace(id, session);
            }
        }
        if (!session) {
            beast::error_code ignored;
            c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            c->stream.socket().close(ignored);
            if (upgrade) upgrade->source->ended(WebSocketSource::Ending::Stopped, {});
        }
        self->maybe_drained();
        if (!session) co_return;
        co_await run_websocket(session, std::move(upgrade->head));
        {
            std::lock_guard lock(self->mutex_);
            self->websockets_.erase(id);
        }
    }

    static asio::awaitable<std::optional<Upgrade>> serve_requests(ServerImpl& self, Connection& c) {
        const std::string& peer = c.peer;
        beast::flat_buffer buffer;
        while (!c.closed) {
            bhttp::request_parser<bhttp::string_body> parser;
            configure_parser(parser, self.options_.body_limit);
            c.stream.expires_after(c.untrusted ? self.options_.untrusted_idle_timeout : self.options_.idle_timeout);
            c.idle = buffer.size() == 0;
            auto [header_ec, header_bytes] = co_await bhttp::async_read_header(c.stream, buffer, parser, kServerAwait);
            c.idle = false;
            if (header_ec == bhttp::error::body_limit) {
                co_await refuse(c, self.too_large());
                co_return std::nullopt;
            }
            if (header_ec == bhttp::error::end_of_stream || header_ec == beast::error::timeout || c.closed) co_return std::nullopt;
            if (header_ec) {
                co_await refuse(c, ServerReply::text(400, "bad request: " + header_ec.message()));
                co_return std::nullopt;
            }
            if (parser.get().version() >= 20) {
                // HTTP/2 with prior knowledge ("PRI * HTTP/2.0"): this frame speaks HTTP/1.1 only.
                core::log::info(kServerLogTarget, "closing a connection from {} that opened with the HTTP/2 preface", peer);
                co_return std::nullopt;
            }
            std::any admitted;
            std::optional<ServerReply> judged_too_large;
            if (self.options_.check_head) {
                auto verdict = co_await judge_head(self, c, parser.get(), peer);
                if (!verdict) co_return std::nullopt;
                if (verdict->refusal && !parser.is_done()) {
                    co_await refuse(c, std::move(*verdict->refusal));
                    co_return std::nullopt;
                }
                if (verdict->refusal) {
                    // Nothing of a body to skip: the answer goes out and the connection serves on.
                    auto out = to_message(std::move(*verdict->refusal), parser.get().version(), parser.get().keep_alive() && !self.stopping());
                    c.stream.expires_after(self.options_.transfer_timeout);
                    auto [write_ec, n] = co_await bhttp::async_write(c.stream, out, kServerAwait);
                    if (write_ec || !out.keep_alive()) co_return std::nullopt;
                    continue;
                }
                auto too_large = verdict->too_large ? std::move(*verdict->too_large) : self.too_large();
                const auto length = parser.content_length();
                if (length && *length > verdict->body_limit) {
                    co_await refuse(c, std::move(too_large));
                    co_return std::nullopt;
                }
                // A chunked body is counted against the limit as it comes.
                parser.body_limit(verdict->body_limit);
                judged_too_large = std::move(too_large);
                if (verdict->trusted) self.release_untrusted(c);
                admitted = std::move(verdict->admitted);
            }
            c.stream.expires_after(c.untrusted ? self.options_.untrusted_idle_timeout : self.options_.transfer_timeout);
            if (expects_continue(parser)) {
                bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
                if (auto [write_ec, n] = co_await bhttp::async_write(c.stream, go_on, kServerAwait); write_ec) co_return std::nullopt;
            }
            if (const auto length = parser.content_length(); length && *length > buffer.capacity() - buffer.size())
                buffer.reserve(buffer.size() + std::min<std::uint64_t>(*length, limits::kBodyReadBytes));
            beast::error_code body_ec;
            if (!parse_buffered(parser, buffer, body_ec) && !body_ec)
                std::tie(body_ec, std::ignore) = co_await bhttp::async_read(c.stream, buffer, parser, kServerAwait);
            if (body_ec == bhttp::error::body_limit) {
                // Chosen before the co_await: g++ 12 destroys a conditional's temporary inside a
                // co_await expression twice.
                ServerReply refusal = judged_too_large ? std::move(*judged_too_large) : self.too_large();
                co_await refuse(c, std::move(refusal));
                co_return std::nullopt;
            }
            if (body_ec == beast::error::timeout || c.closed) co_return std::nullopt;
            if (body_ec) {
                co_await refuse(c, ServerReply::text(400, "bad request: " + body_ec.message()));
                co_return std::nullopt;
            }
            auto message = parser.release();
            std::optional<bhttp::request<bhttp::empty_body>> upgrade_head;
            if (websocket::is_upgrade(message)) {
                upgrade_head.emplace();
                upgrade_head->base() = message.base();
            }
            const unsigned version = message.version();
            const bool keep_alive = message.keep_alive();
            c.stream.expires_never();  // a tool may take its time; the client decides how long to wait

            c.busy = true;
            auto request = to_server_request(std::move(message), peer);
            request.admitted = std::move(admitted);
            auto answer = co_await handle(self, c, std::move(request));
            if (!answer) co_return std::nullopt;
            if (answer->upgrade) {
                if (upgrade_head) co_return Upgrade{std::move(answer->upgrade), std::move(*upgrade_head)};
                answer->upgrade->ended(WebSocketSource::Ending::WriteFailed, "not an upgrade request");
                answer->reply = ServerReply::text(400, "not a WebSocket upgrade request");
            }
            const bool again = keep_alive && !self.stopping();
            if (answer->stream) {
                if (!co_await write_streamed(c, *answer, version, again, self.options_.transfer_timeout) || !again) co_return std::nullopt;
            } else {
                auto out = to_message(std::move(answer->reply), version, again);
                const bool written = co_await write_whole(c, out, self.options_.transfer_timeout);
                // A reply of many MiB leaves its room for the next one.
                core::keep_large(std::move(out.body()));
                if (!written || !out.keep_alive()) co_return std::nullopt;
            }
            c.busy = false;
            // An idle connection keeps no large buffer from an earlier request.
            if (buffer.size() == 0 && buffer.capacity() > limits::kIdleBufferKeep) buffer = beast::flat_buffer();
        }
        co_return std::nullopt;
    }

    // While a request is answered its client sends nothing more (or the next request): its end
    // turning readable with nothing to read means it closed, and the request's signal is set.
    static void watch_for_hang_up(tcp::socket& socket, std::shared_ptr<bool> watching, std::shared_ptr<core::CancelSignal> hang_up) {
        socket.async_wait(tcp::socket::wait_read, [&socket, watching, hang_up](beast::error_code ec) {
            // Runs on the connection's strand; `watching` is cleared there before the socket can go.
            if (ec || !*watching) return;
            char byte = 0;
            const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch_for_hang_up(socket, watching, hang_up);
            if (got <= 0) hang_up->cancel();
        });
    }

    // Runs the head check and waits on the connection's strand for its verdict; none when the
    // connection was closed meanwhile.
    static asio::awaitable<std::optional<HeadVerdict>> judge_head(ServerImpl& self, Connection& c,
                                                                  const bhttp::request<bhttp::string_body>& head, const std::string& peer) {
        auto pending = std::make_shared<detail::PendingVerdict>(c.stream.get_executor());
        c.judging = pending;
        try {
            self.options_.check_head(to_server_head(head, peer), HeadSender(pending));
        } catch (const std::exception& e) {
            // The sender went down with the check and refused with 500.
            core::log::error(kServerLogTarget, "request head check failed: {}", e.what());
        }
        std::optional<HeadVerdict> verdict;
        for (;;) {
            {
                std::lock_guard lock(pending->mutex);
                if (pending->verdict) {
                    verdict = std::move(pending->verdict);
                    break;
                }
            }
            if (c.closed) break;
            co_await pending->wake.async_receive(kServerAwait);
        }
        c.judging.reset();
        co_return verdict;
    }

    // Runs the handler and waits on the connection's strand for its answer; none when the
    // connection was closed meanwhile.
    static asio::awaitable<std::optional<Answer>> handle(ServerImpl& self, Connection& c, ServerRequest request) {
        auto pending = std::make_shared<detail::PendingReply>(c.stream.get_executor());
        c.pending = pending;
        auto hang_up = std::make_shared<core::CancelSignal>();
        // Watched only once the handler has returned without its answer: one answered at once
        // has nothing left to stop.
        auto watching = std::make_shared<bool>(false);
        request.hang_up = hang_up;
        try {
            self.handler_(std::move(request), ReplySender(pending));
        } catch (const std::exception& e) {
            // The sender went down with the handler and answered 500.
            core::log::error(kServerLogTarget, "request handler failed: {}", e.what());
        }
        std::optional<Answer> reply;
        for (;;) {
            {
                std::lock_guard lock(pending->mutex);
                if (pending->reply) {
                    reply = Answer{std::move(*pending->reply), std::move(pending->stream), std::move(pending->upgrade)};
                    break;
                }
            }
            if (c.closed) {
                // Closed here (the server stops): nobody will read the answer either.
                hang_up->cancel();
                std::shared_ptr<ReplyStream::State> stream;
                std::shared_ptr<WebSocketSource> upgrade;
                {
                    std::lock_guard lock(pending->mutex);
                    pending->abandoned = true;
                    stream = std::move(pending->stream);
                    upgrade = std::move(pending->upgrade);
                }
                if (stream) abandon(std::move(stream));
                if (upgrade) upgrade->ended(WebSocketSource::Ending::Stopped, {});
                break;
            }
            if (!*watching) {
                *watching = true;
                watch_for_hang_up(c.stream.socket(), watching, hang_up);
            }
            // The sender signals after storing the reply; a signal sent before this wait stays
            // queued, so none is missed.
            co_await pending->wake.async_receive(kServerAwait);
        }
        c.pending.reset();
        if (std::exchange(*watching, false) && !c.closed) {
            beast::error_code ignored;
            c.stream.socket().cancel(ignored);
        }
        co_return reply;
    }

    ServerReply too_large() const { return ServerReply::text(413, options_.too_large_text); }

    tcp::acceptor acceptor_;
    asio::any_io_executor pool_;  // the connections' strands are of it
    asio::steady_timer accept_pause_{acceptor_.get_executor()};  // on the acceptor's strand
    RequestHandler handler_;
    ServerOptions options_;
    StopHandler on_stopped_;
    std::uint16_t port_ = 0;
    tcp protocol_ = tcp::v4();  // of the listener, for the connections it takes
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool accepting_ = true;
    std::function<void()> drained_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
    std::map<std::uint64_t, std::weak_ptr<WebSocketSession>> websockets_;
    std::size_t untrusted_ = 0;
    std::map<std::string, std::size_t> untrusted_by_peer_;
    bool untrusted_full_ = false;  // a refusal was logged and no room has opened since
};

}  // namespace

std::shared_ptr<Server> Server::start(Listener listener, RequestHandler handler, ServerOptions options, StopHandler on_stopped) {
    auto impl = std::move(listener.impl_);
    auto server = std::make_shared<ServerImpl>(std::move(impl->acceptor), std::move(impl->pool), std::move(handler), options, std::move(on_stopped));
    server->run();
    return server;
}

}  // namespace tarnlex::http
