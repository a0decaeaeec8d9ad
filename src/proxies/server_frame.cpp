#include "proxies/server_frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "ipc/runtime_asio.h"
#include "proxies/limits.h"

namespace tarnlex::proxies {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The frame's own pieces, apart from the names other files of the area use.
namespace frame {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Executor = asio::thread_pool::executor_type;
// A streamed body: non-empty chunks, then an empty one that ends it.
using ChunkChannel = asio::experimental::concurrent_channel<void(error_code, std::string)>;

struct Reply {
    ProxyResponse response;
    std::shared_ptr<ChunkSink::State> body;  // set for a streamed answer
};
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, Reply)>;

inline Executor runtime_executor() { return ipc::runtime_pool().get_executor(); }

}  // namespace frame


// ---- answers ----

// Shared by the producer and the connection writing the body. When the client goes, the writer
// sets `gone` and keeps taking chunks until the end marker, so a producer waiting for room is
// always released and learns of it at its next push.
struct ChunkSink::State {
    explicit State(frame::Executor ex) : channel(ex, limits::kStreamQueueChunks) {}
    frame::ChunkChannel channel;
    std::atomic<bool> gone{false};
    std::mutex spare_mu;
    std::vector<std::string> spare;  // written chunks' storage, for the producer's next ones

    void recycle(std::vector<std::string>& written) {
        std::lock_guard lock(spare_mu);
        for (auto& chunk : written) {
            if (spare.size() >= limits::kStreamSpareBuffers) break;
            chunk.clear();
            spare.push_back(std::move(chunk));
        }
    }
};

ChunkSink::ChunkSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChunkSink::ChunkSink(ChunkSink&&) noexcept = default;
ChunkSink& ChunkSink::operator=(ChunkSink&& other) noexcept {
    if (this != &other) {
        ChunkSink ending(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

namespace frame {

// Queues one chunk (the empty one ends the body), waiting while the queue is full.
inline void hand_over(ChunkChannel& channel, std::string chunk) {
    if (channel.try_send(error_code{}, std::move(chunk))) return;
    try {
        channel.async_send(error_code{}, std::move(chunk), asio::use_future).get();
    } catch (const std::exception&) {
        // Never closed while a producer lives; nothing else can fail here.
    }
}

}  // namespace frame

bool ChunkSink::push(std::string chunk) {
    if (!state_ || state_->gone) return false;
    if (chunk.empty()) return true;
    frame::hand_over(state_->channel, std::move(chunk));
    return !state_->gone;
}

std::string ChunkSink::buffer() {
    if (!state_) return {};
    std::lock_guard lock(state_->spare_mu);
    if (state_->spare.empty()) return {};
    std::string out = std::move(state_->spare.back());
    state_->spare.pop_back();
    return out;
}

ChunkSink::~ChunkSink() {
    if (state_) frame::hand_over(state_->channel, std::string());
}

struct Responder::State {
    std::shared_ptr<frame::ReplyChannel> channel;
    std::string tag;
    std::string log_target;
    std::string path;
};

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        Responder ending(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Responder::~Responder() {
    if (!state_) return;
    core::log::error(state_->log_target, "{} {} 的处理没有给出应答", state_->tag, state_->path);
    std::move(*this).respond({500, "text/plain; charset=utf-8", {}, "internal error: no answer"});
}

void Responder::respond(ProxyResponse response) && {
    auto state = std::move(state_);
    if (!state) return;
    // Capacity one and one answer: this never has to wait. A closed channel means the connection
    // has gone, and the answer with it.
    (void)state->channel->try_send(frame::error_code{}, frame::Reply{std::move(response), nullptr});
}

ChunkSink Responder::respond_streamed(ProxyResponse head) && {
    auto state = std::move(state_);
    auto sink = std::make_shared<ChunkSink::State>(frame::runtime_executor());
    head.body.clear();
    if (!state || !state->channel->try_send(frame::error_code{}, frame::Reply{std::move(head), sink})) {
        // Nobody will read this body: the producer stops at its first push.
        sink->gone = true;
    }
    return ChunkSink(std::move(sink));
}

const std::string* ProxyRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

// ---- the server ----

namespace frame {

// One accepted connection; its fields are touched only on its own strand.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool idle = true;      // waiting for the next request
    bool stopping = false;  // close after the answer in flight
};

// One listening period, from a start to a stop (or to the accept loop's failure).
struct Run {
    explicit Run(Executor ex) : strand(asio::make_strand(ex)), acceptor(strand) {}
    asio::strand<Executor> strand;
    tcp::acceptor acceptor;
    std::uint64_t token = 0;
    std::uint16_t port = 0;
    std::mutex mu;
    std::set<std::shared_ptr<Connection>> connections;
    bool stopping = false;
};

bool transient_accept_error(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec.value() == ENFILE;
}

}  // namespace frame

struct ProxyServer::Impl {
    FrameConfig config;
    std::uint16_t port = 0;
    mutable std::mutex mu;  // the listener slot
    std::shared_ptr<frame::Run> run;
    std::uint64_t next_token = 1;

    const Route* route_for(const std::string& path, const std::string& method, bool& path_known) const {
        path_known = false;
        for (const auto& r : config.routes) {
            if (r.path != path) continue;
            path_known = true;
            if (r.method == method) return &r;
        }
        return nullptr;
    }

    // The Host must name this proxy on loopback and no page's Origin may come with the request:
    // the refusal text, or empty.
    std::string refusal(const ProxyRequest& req, std::uint16_t bound) const {
        if (req.header("origin")) return "本机代理不接受带 Origin 的请求";
        const std::string* host = req.header("host");
        const std::string suffix = ":" + std::to_string(bound);
        const std::string h = host ? core::ascii_lower(*host) : std::string();
        if (h != "127.0.0.1" + suffix && h != "localhost" + suffix) return "本机代理不接受此 Host";
        return {};
    }

    asio::awaitable<void> serve_connection(std::shared_ptr<frame::Run> run, std::shared_ptr<frame::Connection> conn);
    asio::awaitable<void> accept_loop(std::shared_ptr<frame::Run> run, std::shared_ptr<Impl> self);
    // Called when a run's accept loop has ended: the slot is cleared only while it still holds
    // that run, so a stopped-and-restarted proxy is never marked stopped by an old run.
    void run_ended(const std::shared_ptr<frame::Run>& run);
};

namespace frame {

ProxyResponse plain(int status, std::string text) { return {status, "text/plain; charset=utf-8", {}, std::move(text)}; }

// After refusing a request whose body is still coming, read and drop what the client sends for a
// while, so the refusal is read before the connection closes.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(5));
    std::vector<char> sink(64 * 1024);
    std::size_t total = 0;
    while (total < 2 * limits::kMaxRequestBody) {
        auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
        total += n;
    }
    stream.socket().close(ec);
}

asio::awaitable<bool> write_whole(beast::tcp_stream& stream, const ProxyResponse& response, unsigned version,
                                  bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), version};
    if (!response.content_type.empty()) res.set(bhttp::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res.set(name, value);
    res.body() = response.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
}

// Writes the head, then every chunk as it comes; what is already queued goes out in one write.
// False when the client has gone.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, const ProxyResponse& head, ChunkSink::State& sink,
                                     unsigned version, bool keep_alive) {
    ChunkChannel& body = sink.channel;
    // The client has gone: tell the producer and take what it still hands over until its end.
    auto abandon = [&]() -> asio::awaitable<bool> {
        sink.gone = true;
        for (;;) {
            auto [ec, chunk] = co_await body.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec || chunk.empty()) co_return false;
        }
    };
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(head.status), version};
    if (!head.content_type.empty()) res.set(bhttp::field::content_type, head.content_type);
    for (const auto& [name, value] : head.headers) res.set(name, value);
    res.keep_alive(keep_alive);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{res};
    if (auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable)); ec)
        co_return co_await abandon();
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> buffers;
    bool ended = false;
    while (!ended) {
        batch.clear();
        auto [ec, first] = co_await body.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || first.empty()) {
            ended = true;
        } else {
            std::size_t bytes = first.size();
            batch.push_back(std::move(first));
            while (!ended && bytes < limits::kStreamWriteBatchBytes &&
                   body.try_receive([&](error_code e, std::string chunk) {
                       if (e || chunk.empty()) {
                           ended = true;
                           return;
                       }
                       bytes += chunk.size();
                       batch.push_back(std::move(chunk));
                   })) {
            }
        }
        if (batch.empty()) continue;
        buffers.clear();
        for (const auto& chunk : batch) buffers.emplace_back(asio::buffer(chunk));
        if (auto [write_ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(buffers), asio::as_tuple(asio::use_awaitable));
            write_ec) {
            if (!ended) co_return co_await abandon();
            sink.gone = true;
            co_return false;
        }
        sink.recycle(batch);
    }
    auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace frame

asio::awaitable<void> ProxyServer::Impl::serve_connection(std::shared_ptr<frame::Run> run, std::shared_ptr<frame::Connection> conn) {
    auto& stream = conn->stream;
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(limits::kMaxRequestBody);
        parser.header_limit(limits::kMaxRequestHead);
        conn->idle = true;
        if (conn->stopping) break;
        stream.expires_after(limits::kIdleConnection);
        auto [read_ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        conn->idle = false;
        if (read_ec == bhttp::error::body_limit) {
            const unsigned version = parser.get().version();
            co_await frame::write_whole(stream, frame::plain(413, fmt::format("请求体超过 {} 字节", limits::kMaxRequestBody)), version, false);
            co_await frame::drain_and_close(stream);
            break;
        }
        if (read_ec) {
            // A connection closed or timed out between requests ends quietly; anything else that
            // could not be read as a request gets 400.
            const bool quiet = read_ec == bhttp::error::end_of_stream || read_ec == asio::error::eof ||
                               read_ec == beast::error::timeout || read_ec == asio::error::operation_aborted ||
                               read_ec == asio::error::connection_reset || buffer.size() == 0;
            if (!quiet) co_await frame::write_whole(stream, frame::plain(400, "无法读取请求"), 11, false);
            break;
        }
        stream.expires_never();
        auto& req = parser.get();
        const unsigned version = req.version();
        const bool keep_alive = req.keep_alive();

        ProxyRequest request;
        request.method = std::string(req.method_string());
        const std::string_view target = req.target();
        request.path = std::string(target.substr(0, target.find('?')));
        for (const auto& field : req) request.headers.emplace_back(core::ascii_lower(field.name_string()), std::string(field.value()));
        request.body = std::move(req.body());

        ProxyResponse whole;
        std::shared_ptr<ChunkSink::State> body;
        bool path_known = false;
        if (auto refused = refusal(request, run->port); !refused.empty()) {
            core::log::warn(config.log_target, "{} 拒绝请求 {} {}: {}", config.tag, request.method, request.path, refused);
            whole = frame::plain(403, refused);
        } else if (request.path == "/health" && request.method == "GET") {
            whole = frame::plain(200, "ok");
        } else if (const Route* route = route_for(request.path, request.method, path_known)) {
            auto replies = std::make_shared<frame::ReplyChannel>(frame::runtime_executor(), 1);
            auto state = std::make_shared<Responder::State>(Responder::State{replies, config.tag, config.log_target, request.path});
            route->handler(std::move(request), Responder(std::move(state)));
            auto [reply_ec, reply] = co_await replies->async_receive(asio::as_tuple(asio::use_awaitable));
            if (reply_ec) break;
            whole = std::move(reply.response);
            body = std::move(reply.body);
        } else if (path_known || request.path == "/health") {
            whole = {405, "", {}, ""};
        } else {
            whole = {404, "", {}, ""};
        }
        const bool again = keep_alive && !conn->stopping;
        const bool written = body ? co_await frame::write_streamed(stream, whole, *body, version, again)
                                  : co_await frame::write_whole(stream, whole, version, again);
        if (!written || !again) break;
    }
    frame::error_code ec;
    stream.socket().shutdown(frame::tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    std::lock_guard lock(run->mu);
    run->connections.erase(conn);
}

asio::awaitable<void> ProxyServer::Impl::accept_loop(std::shared_ptr<frame::Run> run, std::shared_ptr<Impl> self) {
    for (;;) {
        auto [ec, socket] = co_await run->acceptor.async_accept(asio::make_strand(frame::runtime_executor()),
                                                                asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) break;
        if (ec && frame::transient_accept_error(ec)) {
            // Out of descriptors and the like: wait a moment rather than spin.
            asio::steady_timer pause(run->strand, limits::kAcceptRetryPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (ec) {
            core::log::error(config.log_target, "{} HTTP 服务异常退出: {}", config.tag, ec.message());
            break;
        }
        socket.set_option(frame::tcp::no_delay(true), ec);
        auto conn = std::make_shared<frame::Connection>(std::move(socket));
        {
            std::lock_guard lock(run->mu);
            if (run->stopping) continue;  // the socket closes with conn
            run->connections.insert(conn);
        }
        asio::co_spawn(conn->stream.get_executor(), serve_connection(run, conn), asio::detached);
    }
    self->run_ended(run);
}

void ProxyServer::Impl::run_ended(const std::shared_ptr<frame::Run>& ended) {
    std::lock_guard lock(mu);
    if (run == ended) run.reset();
}

ProxyServer::ProxyServer(FrameConfig config, std::uint32_t port_offset) : impl_(std::make_shared<Impl>()) {
    impl_->port = static_cast<std::uint16_t>(config.base_port + port_offset);
    impl_->config = std::move(config);
}

ProxyServer::~ProxyServer() { (void)stop(); }

std::uint16_t ProxyServer::port() const { return impl_->port; }

bool ProxyServer::running() const {
    std::lock_guard lock(impl_->mu);
    return impl_->run != nullptr;
}

Fallible<std::uint16_t> ProxyServer::start() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.mu);
    if (impl.run) return impl.run->port;
    const std::uint16_t port = impl.port;
    auto run = std::make_shared<frame::Run>(frame::runtime_executor());
    run->port = port;
    run->token = impl.next_token++;
    frame::error_code ec;
    auto fail_bind = [&](const frame::error_code& e) {
        return std::unexpected(fmt::format("{}绑定 127.0.0.1:{} 失败: {}", impl.config.label, port, e.message()));
    };
    const frame::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    if (run->acceptor.open(endpoint.protocol(), ec); ec) return fail_bind(ec);
    // A port left in TIME_WAIT by the previous run binds again; one another program listens on
    // does not.
    if (run->acceptor.set_option(frame::tcp::acceptor::reuse_address(true), ec); ec) return fail_bind(ec);
    if (run->acceptor.bind(endpoint, ec); ec) return fail_bind(ec);
    if (run->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail_bind(ec);
    if (run->acceptor.non_blocking(true, ec); ec) {
        frame::error_code ignored;
        run->acceptor.close(ignored);
        return std::unexpected(fmt::format("{}设置 nonblocking 失败: {}", impl.config.label, ec.message()));
    }
    impl.run = run;
    asio::co_spawn(run->strand, impl.accept_loop(run, impl_), asio::detached);
    core::log::info(impl.config.log_target, "{} 已启动 127.0.0.1:{}", impl.config.tag, port);
    return port;
}

Fallible<void> ProxyServer::stop() {
    std::shared_ptr<frame::Run> run;
    {
        std::lock_guard lock(impl_->mu);
        run = std::move(impl_->run);
    }
    if (!run) return {};
    std::vector<std::shared_ptr<frame::Connection>> connections;
    {
        std::lock_guard lock(run->mu);
        run->stopping = true;
        connections.assign(run->connections.begin(), run->connections.end());
    }
    // The listener closes on its own strand; a caller off the runtime waits for it, so the port
    // is free for the next start as soon as stop returns.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(run->strand, [run, closed] {
        frame::error_code ec;
        run->acceptor.close(ec);
        closed->set_value();
    });
    if (!frame::runtime_executor().running_in_this_thread()) done.wait();
    for (auto& conn : connections) {
        asio::post(conn->stream.get_executor(), [conn] {
            conn->stopping = true;
            if (conn->idle) conn->stream.cancel();
        });
    }
    core::log::info(impl_->config.log_target, "{} 已停止 127.0.0.1:{}", impl_->config.tag, run->port);
    return {};
}

}  // namespace tarnlex::proxies
