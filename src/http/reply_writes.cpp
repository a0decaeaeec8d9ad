/*
 * Writes replies to a connection's socket as coroutines: refusals, whole replies and chunked
 * streams. A streamed body has two writers in turn: write_streamed first sends what is queued in
 * `chunks`, then lends the socket to the producer, and takes it back when an empty chunk marks the
 * end. The stream's write_mutex guards the lending, and its `gone` flag tells the producer to
 * stop.
 */
#include "http/reply_writes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <array>

#include "http/server_messages.h"
#include "http/wire.h"

namespace tarnlex::http::detail {

asio::awaitable<void> refuse(Connection& c, ServerReply reply) {
    auto message = to_message(std::move(reply), 11, false);
    c.stream.expires_after(std::chrono::seconds(limits::kRefusalWriteSeconds));
    if (auto [ec, n] = co_await bhttp::async_write(c.stream, message, kServerAwait); ec) co_return;
    beast::error_code ignored;
    // Only the sending side is shut, so the client sees the answer end while its remaining bytes
    // can still be read.
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    // The deadline set before the write is not renewed, so the write and this drain share it.
    while (drained < limits::kRefusalDrainBytes) {
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kServerAwait);
        if (ec) break;
        drained += n;
    }
}

asio::awaitable<bool> write_whole(Connection& c, bhttp::response<bhttp::string_body>& out, std::chrono::seconds transfer_timeout) {
    if (out.body().size() > limits::kDirectReplyBytes) {
        c.stream.expires_after(transfer_timeout);
        auto [write_ec, n] = co_await bhttp::async_write(c.stream, out, kServerAwait);
        co_return !write_ec;
    }
    // If the socket takes 1,000 of 3,000 bytes, the other 2,000 follow asynchronously from offset
    // 1,000; `text` stays in the coroutine frame until then.
    const std::string text = wire::text(out);
    const auto sent = wire::send_now(c.stream.socket().native_handle(), text);
    if (sent < 0) co_return false;
    if (static_cast<std::size_t>(sent) == text.size()) co_return true;
    c.stream.expires_after(transfer_timeout);
    auto [write_ec, n] = co_await asio::async_write(c.stream, asio::buffer(text.data() + sent, text.size() - sent), kServerAwait);
    co_return !write_ec;
}

asio::awaitable<bool> write_streamed(Connection& c, Answer& answer, unsigned version, bool keep_alive,
                                     std::chrono::seconds transfer_timeout) {
    auto& stream = *answer.stream;
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(answer.reply.status), version};
    // Of headers with the same name, the last one is kept.
    for (auto& [name, value] : answer.reply.headers) head.set(name, value);
    head.keep_alive(keep_alive);
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{head};
    bool ended = false;
    // Sets `gone` first so that further pushes fail, then empties the queue up to the end marker.
    // If `take` has already seen that marker, nothing is awaited, since no more would come.
    auto abandon = [&]() -> asio::awaitable<bool> {
        stream.gone = true;
        while (!ended) {
            auto [ec, chunk] = co_await stream.chunks.async_receive(kServerAwait);
            ended = ec || chunk.empty();
        }
        co_return false;
    };
    c.stream.expires_after(transfer_timeout);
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
            // Lending needs both the lock and an empty queue, or the producer's direct writes
            // would overtake queued chunks. A successful try_receive has already put its chunk in
            // `batch`, which is then written below. The lock is only tried, so the executor's
            // thread never blocks on it.
            if (lock.owns_lock() && !stream.chunks.try_receive(take)) {
                stream.lent_socket = c.stream.socket().native_handle();
                stream.write_timeout = transfer_timeout;
                c.lent = true;
                break;
            }
        }
        if (batch.empty() && !ended) {
            auto [ec, first] = co_await stream.chunks.async_receive(kServerAwait);
            take(ec, std::move(first));
        }
        // The limit is checked before each chunk is taken, so the last one may carry the batch
        // past it.
        while (!ended && bytes < limits::kReplyStreamWriteBatch && stream.chunks.try_receive(take)) {
        }
        if (batch.empty()) break;
        buffers.clear();
        for (const auto& chunk : batch) buffers.emplace_back(asio::buffer(chunk));
        c.stream.expires_after(transfer_timeout);
        // The batch leaves as one HTTP chunk: three pieces of 100 bytes make one of 300. `buffers`
        // points into `batch`, which must stay unchanged until the write ends.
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
        // After a failed write by the producer, a chunk may be cut short on the wire, so no end
        // marker may follow.
        if (stream.gone || c.closed) co_return false;
    }
    ended = true;
    c.stream.expires_after(transfer_timeout);
    // The zero-length chunk tells the client that the body is complete, so a kept-alive connection
    // can carry the next reply.
    auto [ec, n] = co_await asio::async_write(c.stream, bhttp::make_chunk_last(), kServerAwait);
    co_return !ec;
}

// Returns at once; the draining runs on the runtime pool, where the captured pointer keeps the
// queue alive until its end marker or an error.
void abandon(std::shared_ptr<ReplyStream::State> stream) {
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

}  // namespace tarnlex::http::detail
