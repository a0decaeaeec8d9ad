#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <tuple>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/large_buffer.h"
#include "core/log.h"
#include "core/text.h"
#include "http/limits.h"
#include "http/wire.h"
#include "ipc/runtime_asio.h"

namespace tarnlex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServerLogTarget = "tarnlex_lib::http::server";
constexpr auto kServerAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

// A wake-up of a connection waiting for its reply: sent from any thread, taken on its strand.
using ReplyWake = asio::experimental::concurrent_channel<void(beast::error_code)>;
// A streamed body: non-empty chunks, then an empty one that ends it.
using ReplyChunks = asio::experimental::concurrent_channel<void(beast::error_code, std::string)>;

// Shared by the producer and the connection writing the body. The connection writes the head and
// what was queued meanwhile, then lends its socket to the producer, which writes each chunk itself
// as it pushes it: no thread is woken per chunk, and a client that does not read holds the
// producer back in its write. When the client goes before the lend, the writer sets `gone` and
// keeps taking chunks until the end marker, so a producer waiting for room is always released and
// learns of it at its next push; after the lend, the producer's failed write sets `gone`.
struct ReplyStream::State {
    State() : chunks(ipc::runtime_pool().get_executor(), limits::kReplyStreamChunks) {}
    ReplyChunks chunks;  // the chunks before the lend, and the end marker
    std::atomic<bool> gone{false};
    std::mutex spare_mutex;
    std::vector<std::string> spare;  // written chunks' storage, for the producer's next ones
    // Held by the producer while it hands a chunk over (waiting for room included) or writes one:
    // the connection lends its socket only when it takes this at once and finds nothing queued,
    // so every chunk goes out in the order pushed.
    std::mutex write_mutex;
    int lent_socket = -1;  // the connection's socket while the producer writes the body
    std::chrono::seconds write_timeout{0};  // each chunk written on the lent socket passes within this

    void recycle(std::string& written) {
        std::lock_guard lock(spare_mutex);
        if (spare.size() >= limits::kReplyStreamSpare) return;
        written.clear();
        spare.push_back(std::move(written));
    }
    // Queues one chunk (the empty one ends the body), waiting while the queue is full.
    void hand_over(std::string chunk) {
        if (chunks.try_send(beast::error_code{}, std::move(chunk))) return;
        try {
            chunks.async_send(beast::error_code{}, std::move(chunk), asio::use_future).get();
        } catch (const std::exception&) {
            // The channel is never closed while a producer lives; nothing else fails here.
        }
    }
};

namespace {

// One chunk of a chunked body written on the lent (non-blocking) socket: its size line, the
// bytes and the CRLF in one call as far as the client's window allows, waiting for room within
// `timeout`. False when the client has gone or did not read in time.
bool write_body_chunk(int socket, std::string_view bytes, std::chrono::seconds timeout) {
    char size_line[24];
    char* end = std::to_chars(size_line, size_line + sizeof size_line - 2, bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    static constexpr char kCrlf[] = "\r\n";
    std::array<iovec, 3> parts{{{size_line, static_cast<std::size_t>(end - size_line)},
                                {const_cast<char*>(bytes.data()), bytes.size()},
                                {const_cast<char*>(kCrlf), 2}}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            auto left = static_cast<std::size_t>(sent);
            while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
            if (first < parts.size()) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (wait.count() <= 0) return false;
        pollfd writable{socket, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

}  // namespace

namespace detail {

// The answer of one request, handed from whichever thread answers to the connection's strand.
struct PendingReply {
    explicit PendingReply(asio::any_io_executor strand) : wake(std::move(strand), 1) {}
    std::mutex mutex;
    std::optional<ServerReply> reply;
    std::shared_ptr<ReplyStream::State> stream;  // set with a streamed reply's head
    std::shared_ptr<WebSocketSource> upgrade;    // set when the answer is the WebSocket handshake
    bool abandoned = false;  // the connection closed before the reply came: nobody reads it
    // Waited on by the connection; signalled when the reply is there (or the connection closes).
    // One signal stands for any number: the waiter looks at the state again each time.
    ReplyWake wake;
};

// A head check's verdict, handed from whichever thread decides to the connection's strand.
struct PendingVerdict {
    explicit PendingVerdict(asio::any_io_executor strand) : wake(std::move(strand), 1) {}
    std::mutex mutex;
    std::optional<HeadVerdict> verdict;
    ReplyWake wake;
};

}  // namespace detail

HeadSender::~HeadSender() {
    if (!pending_) return;
    core::log::error(kServerLogTarget, "a request head was dropped without a verdict");
    HeadVerdict refused;
    refused.refusal = ServerReply::text(500, "internal error: the request was not judged");
    std::move(*this).send(std::move(refused));
}

void HeadSender::send(HeadVerdict verdict) && {
    auto pending = std::exchange(pending_, nullptr);
    if (!pending) return;
    {
        std::lock_guard lock(pending->mutex);
        pending->verdict = std::move(verdict);
    }
    (void)pending->wake.try_send(beast::error_code{});
}

ReplyStream::ReplyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ReplyStream::ReplyStream(ReplyStream&&) noexcept = default;
ReplyStream& ReplyStream::operator=(ReplyStream&& other) noexcept {
    if (this != &other) {
        ReplyStream ending(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ReplyStream::~ReplyStream() {
    if (!state_) return;
    std::lock_guard lock(state_->write_mutex);
    state_->lent_socket = -1;  // the connection writes again: the end of the body
    state_->hand_over(std::string());
}

bool ReplyStream::push(std::string chunk) {
    if (!state_ || state_->gone) return false;
    if (chunk.empty()) return true;
    State& state = *state_;
    std::lock_guard lock(state.write_mutex);
    if (state.lent_socket < 0) {
        state.hand_over(std::move(chunk));
    } else {
        if (!write_body_chunk(state.lent_socket, chunk, state.write_timeout)) state.gone = true;
        state.recycle(chunk);
    }
    return !state.gone;
}

std::string ReplyStream::buffer() {
    if (!state_) return {};
    std::lock_guard lock(state_->spare_mutex);
    if (state_->spare.empty()) return {};
    std::string out = std::move(state_->spare.back());
    state_->spare.pop_back();
    return out;
}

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
    (void)pending->wake.try_send(beast::error_code{});
}

ReplyStream ReplySender::send_streamed(ServerReply head) && {
    auto stream = std::make_shared<ReplyStream::State>();
    auto pending = std::exchange(pending_, nullptr);
    head.body.clear();
    if (!pending) {
        stream->gone = true;  // nobody will read this body: the producer stops at its first push
        return ReplyStream(std::move(stream));
    }
    {
        std::lock_guard lock(pending->mutex);
        if (pending->abandoned) {
            stream->gone = true;
            return ReplyStream(std::move(stream));
        }
        pending->reply = std::move(head);
        pending->stream = stream;
    }
    (void)pending->wake.try_send(beast::error_code{});
    return ReplyStream(std::move(stream));
}

void ReplySender::upgrade(std::shared_ptr<WebSocketSource> source) && {
    auto pending = std::exchange(pending_, nullptr);
    if (!pending) return;
    {
        std::lock_guard lock(pending->mutex);
        pending->reply = ServerReply{101, {}, {}};
        pending->upgrade = std::move(source);
    }
    (void)pending->wake.try_send(beast::error_code{});
}

struct Listener::Impl {
    tcp::acceptor acceptor;
    asio::any_io_executor pool;  // of its connections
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

Fallible<Listener> bind_listener(std::string_view host, std::uint16_t port, ListenOptions options) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::unexpected(ec.message());
    // Never destroyed, as the runtime's pools: a server may still stop on it at exit.
    static auto* own_thread = new asio::thread_pool(1);
    asio::any_io_executor pool = options.own_thread ? own_thread->get_executor() : ipc::runtime_pool().get_executor();
    // The acceptor's own strand: stop() closes it from another thread.
    auto impl = std::make_unique<Listener::Impl>(Listener::Impl{tcp::acceptor(asio::make_strand(pool)), pool});
    auto& acceptor = impl->acceptor;
    const tcp::endpoint endpoint(address, port);
    // Close-on-exec from its first moment (Asio opens without it): a child forked meanwhile on
    // another thread never holds the listener. Non-blocking, since accept_close_on_exec takes
    // connections itself once the listener turns readable.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return std::unexpected(beast::error_code(errno, asio::error::get_system_category()).message());
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
    if (!ec) acceptor.non_blocking(true, ec);
    // Linux still refuses a port another socket listens on; this only lets a restart bind
    // while the old connections sit in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(!options.dual_stack), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(options.backlog.value_or(int{asio::socket_base::max_listen_connections}), ec);
    if (ec) return std::unexpected(ec.message());
    return Listener(std::move(impl));
}

namespace {

struct Connection {
    Connection(tcp::socket socket, std::string from, bool untrusted_at_start)
        : stream(std::move(socket)), peer(std::move(from)), untrusted(untrusted_at_start) {}
    beast::tcp_stream stream;
    const std::string peer;  // the client's address, "" when it could not be read
    std::shared_ptr<detail::PendingReply> pending;  // while a handler holds the request
    std::shared_ptr<detail::PendingVerdict> judging;  // while a head check decides
    // Touched on the connection's strand only.
    bool closed = false;
    bool busy = false;  // from a whole request read to its reply written
    bool lent = false;  // a streamed reply's producer writes on the socket: it is not closed under it
    // Counted among the untrusted connections of its address; changed under the server's mutex.
    std::atomic<bool> untrusted = false;
    // Waiting for a request's head: nothing of a request is under way, so closing loses nothing.
    std::atomic<bool> idle = false;
};

// A reply as the connection writes it: whole, its head with the stream of its body, or the
// WebSocket handshake.
struct Answer {
    ServerReply reply;
    std::shared_ptr<ReplyStream::State> stream;
    std::shared_ptr<WebSocketSource> upgrade;
};

// A connection that turned into a WebSocket, with what the handshake needs.
struct Upgrade {
    std::shared_ptr<WebSocketSource> source;
    bhttp::request<bhttp::empty_body> head;
};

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

// A request's head as a check sees it: everything but the body.
ServerRequest to_server_head(const bhttp::request<bhttp::string_body>& message, const std::string& peer) {
    ServerRequest request;
    request.version = message.version();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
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
    for (auto& [name, value] : reply.headers) message.set(name, value);
    message.body() = std::move(reply.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    return message;
}

// Every request parser of the frame: Beast's own header limit, the server's largest body.
void configure_parser(bhttp::request_parser<bhttp::string_body>& parser, std::size_t body_limit) {
    parser.header_limit(limits::kRequestHeadBytes);
    parser.body_limit(body_limit);
}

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

// The rest of a request when the read of its head already brought it (a small request comes in
// one segment): parsed from the buffer at once, without an asynchronous read and its turn through
// the executor. False when more must be read, or when the bytes are refused (`ec` says why).
bool parse_buffered(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
    while (!parser.is_done() && buffer.size() > 0) {
        const auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            return false;
        }
        if (ec || used == 0) return false;
    }
    return parser.is_done();
}

bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser) {
    auto it = parser.get().find(bhttp::field::expect);
    return it != parser.get().end() && core::ascii_lower(core::trim(std::string(it->value()))) == "100-continue";
}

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

    // The handshake, then frames from the source one at a time until either side ends it.
    static asio::awaitable<void> run_websocket(std::shared_ptr<WebSocketSession> s, bhttp::request<bhttp::empty_body> head) {
        auto& ws = s->ws;
        beast::get_lowest_layer(ws).expires_never();
        configure_websocket(ws);
        if (auto [ec] = co_await ws.async_accept(head, kServerAwait); ec) {
            s->close_socket();
            s->source->ended(WebSocketSource::Ending::WriteFailed, ec.message());
            co_return;
        }
        s->source->start([wake = s->wake] { (void)wake->try_send(beast::error_code{}); });
        asio::co_spawn(ws.get_executor(), read_websocket(s), asio::detached);
        while (!s->why) {
            auto next = s->source->take();
            using Kind = WebSocketSource::Next::Kind;
            if (next.kind == Kind::End) {
                s->finish(WebSocketSource::Ending::Done);
            } else if (next.kind == Kind::Idle) {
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

    // Reads and drops what the client sends; Beast answers Ping and Close itself.
    static asio::awaitable<void> read_websocket(std::shared_ptr<WebSocketSession> s) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await s->ws.async_read(buffer, kServerAwait);
            if (ec) {
                const bool peer_closed = ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                                         ec == asio::error::connection_reset;
                if (s->stopped)
                    s->finish(WebSocketSource::Ending::Stopped);
                else
                    s->finish(peer_closed ? WebSocketSource::Ending::PeerClosed : WebSocketSource::Ending::ReadFailed, ec.message());
                co_return;
            }
            buffer.clear();
            if (buffer.capacity() > limits::kIdleBufferKeep) buffer = beast::flat_buffer();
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
                if (!co_await write_streamed(self, c, *answer, version, again) || !again) co_return std::nullopt;
            } else {
                auto out = to_message(std::move(answer->reply), version, again);
                const bool written = co_await write_whole(self, c, out);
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

    // Writes a whole reply. A small one (a tool call's answer) is sent in one system call from
    // here, without the serializer's asynchronous rounds, a timer and a turn through the executor
    // before its bytes leave; what the socket does not take at once, and a larger reply, go out
    // asynchronously within the transfer time-out. False when the client has gone.
    static asio::awaitable<bool> write_whole(ServerImpl& self, Connection& c, bhttp::response<bhttp::string_body>& out) {
        if (out.body().size() > limits::kDirectReplyBytes) {
            c.stream.expires_after(self.options_.transfer_timeout);
            auto [write_ec, n] = co_await bhttp::async_write(c.stream, out, kServerAwait);
            co_return !write_ec;
        }
        const std::string text = wire::text(out);
        const auto sent = wire::send_now(c.stream.socket().native_handle(), text);
        if (sent < 0) co_return false;
        if (static_cast<std::size_t>(sent) == text.size()) co_return true;
        c.stream.expires_after(self.options_.transfer_timeout);
        auto [write_ec, n] = co_await asio::async_write(c.stream, asio::buffer(text.data() + sent, text.size() - sent), kServerAwait);
        co_return !write_ec;
    }

    // Writes a streamed reply: the head, then the chunks queued meanwhile, what is queued at once
    // in one write, each write within the transfer time-out; then lends the socket to the producer
    // until the body's end. False when the client has gone (the producer is told, and what it
    // still hands over is taken until its end).
    static asio::awaitable<bool> write_streamed(ServerImpl& self, Connection& c, Answer& answer, unsigned version, bool keep_alive) {
        auto& stream = *answer.stream;
        bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(answer.reply.status), version};
        for (auto& [name, value] : answer.reply.headers) head.set(name, value);
        head.keep_alive(keep_alive);
        head.chunked(true);
        bhttp::response_serializer<bhttp::empty_body> serializer{head};
        bool ended = false;
        auto abandon = [&]() -> asio::awaitable<bool> {
            stream.gone = true;
            while (!ended) {
                auto [ec, chunk] = co_await stream.chunks.async_receive(kServerAwait);
                ended = ec || chunk.empty();
            }
            co_return false;
        };
        c.stream.expires_after(self.options_.transfer_timeout);
        if (auto [ec, n] = co_await bhttp::async_write_header(c.stream, serializer, kServerAwait); ec) co_return co_await abandon();
        std::vector<std::string> batch;
        std::vector<asio::const_buffer> buffers;
        std::size_t bytes = 0;
        auto take = [&](beast::error_code e, std::string chunk) {
            if (e || chunk.empty()) {
                ended = true;
                return;
            }
            bytes += chunk.size();
            batch.push_back(std::move(chunk));
        };
        while (!ended) {
            // Closed by a stop between a write's end and here: nothing is lent to a closed socket.
            if (c.closed) co_return co_await abandon();
            {
                // The producer holds the lock only while it hands a chunk over, which then comes.
                std::unique_lock lock(stream.write_mutex, std::try_to_lock);
                if (lock.owns_lock() && !stream.chunks.try_receive(take)) {
                    stream.lent_socket = c.stream.socket().native_handle();
                    stream.write_timeout = self.options_.transfer_timeout;
                    c.lent = true;
                    break;
                }
            }
            if (batch.empty() && !ended) {
                auto [ec, first] = co_await stream.chunks.async_receive(kServerAwait);
                take(ec, std::move(first));
            }
            while (!ended && bytes < limits::kReplyStreamWriteBatch && stream.chunks.try_receive(take)) {
            }
            if (batch.empty()) break;
            buffers.clear();
            for (const auto& chunk : batch) buffers.emplace_back(asio::buffer(chunk));
            c.stream.expires_after(self.options_.transfer_timeout);
            if (auto [write_ec, n] = co_await asio::async_write(c.stream, bhttp::make_chunk(buffers), kServerAwait); write_ec)
                co_return co_await abandon();
            for (auto& chunk : batch) stream.recycle(chunk);
            batch.clear();
            bytes = 0;
        }
        if (c.lent) {
            // The producer writes the body; only the end marker comes now.
            [[maybe_unused]] auto [ended_ec, end_marker] = co_await stream.chunks.async_receive(kServerAwait);
            c.lent = false;
            if (stream.gone || c.closed) co_return false;
        }
        ended = true;
        c.stream.expires_after(self.options_.transfer_timeout);
        auto [ec, n] = co_await asio::async_write(c.stream, bhttp::make_chunk_last(), kServerAwait);
        co_return !ec;
    }

    // A streamed reply nobody will write: its producer is told, and what it still hands over is
    // taken until its end, so it never waits for room.
    static void abandon(std::shared_ptr<ReplyStream::State> stream) {
        stream->gone = true;
        asio::co_spawn(
            ipc::runtime_pool(),
            [stream]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, chunk] = co_await stream->chunks.async_receive(kServerAwait);
                    if (ec || chunk.empty()) co_return;
                }
            },
            asio::detached);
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

std::expected<ServerRequest, int> intake::parse_request(std::string_view bytes, std::size_t body_limit) {
    bhttp::request_parser<bhttp::string_body> parser;
    configure_parser(parser, body_limit);
    parser.eager(true);
    beast::error_code ec;
    while (!bytes.empty() && !parser.is_done()) {
        const auto used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec == bhttp::error::need_more) break;
        if (ec == bhttp::error::body_limit) return std::unexpected(413);
        if (ec) return std::unexpected(400);
        bytes.remove_prefix(used);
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

std::size_t intake::read_websocket(std::string_view client_bytes) {
    asio::io_context io;
    beast::test::stream ours(io), theirs(io);
    ours.connect(theirs);
    theirs.write_some(asio::buffer(std::string_view(
        "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
    if (!client_bytes.empty()) theirs.write_some(asio::buffer(client_bytes.data(), client_bytes.size()));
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
        buffer.clear();
    }
    return messages;
}

std::shared_ptr<Server> Server::start(Listener listener, RequestHandler handler, ServerOptions options, StopHandler on_stopped) {
    auto impl = std::move(listener.impl_);
    auto server = std::make_shared<ServerImpl>(std::move(impl->acceptor), std::move(impl->pool), std::move(handler), options, std::move(on_stopped));
    server->run();
    return server;
}

}  // namespace tarnlex::http
