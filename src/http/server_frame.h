#pragma once
// What the server frame's own sources share: Beast's and Asio's names, the hand-over between a
// handler's thread and a connection's strand, and the connection itself. Included by the frame's
// sources only: Beast stays out of the area's public headers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "ipc/runtime_asio.h"

namespace tarnlex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kServerLogTarget = "tarnlex_lib::http::server";
inline constexpr auto kServerAwait = asio::as_tuple(asio::use_awaitable);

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

struct Listener::Impl {
    tcp::acceptor acceptor;
    asio::any_io_executor pool;  // of its connections
};

namespace detail {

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

}  // namespace detail

}  // namespace tarnlex::http
