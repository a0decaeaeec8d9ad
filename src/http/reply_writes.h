#pragma once
// What a connection writes: a refusal, a whole reply, a streamed one. Included by the frame's sources only.
#include <boost/asio/awaitable.hpp>

#include "http/server_frame.h"

namespace tarnlex::http::detail {

// Answers a request the handler never saw, then ends the connection. The client may still be
// sending the body: what it sends is read and dropped for a while, since closing with unread
// data would reset the connection and lose the answer on its way.
asio::awaitable<void> refuse(Connection& c, ServerReply reply);

// Writes a whole reply. A small one (a tool call's answer) is sent in one system call from
// here, without the serializer's asynchronous rounds, a timer and a turn through the executor
// before its bytes leave; what the socket does not take at once, and a larger reply, go out
// asynchronously within the transfer time-out. False when the client has gone.
asio::awaitable<bool> write_whole(Connection& c, bhttp::response<bhttp::string_body>& out, std::chrono::seconds transfer_timeout);

// Writes a streamed reply: the head, then the chunks queued meanwhile, what is queued at once
// in one write, each write within the transfer time-out; then lends the socket to the producer
// until the body's end. False when the client has gone (the producer is told, and what it
// still hands over is taken until its end).
asio::awaitable<bool> write_streamed(Connection& c, Answer& answer, unsigned version, bool keep_alive,
                                     std::chrono::seconds transfer_timeout);

// A streamed reply nobody will write: its producer is told, and what it still hands over is
// taken until its end, so it never waits for room.
void abandon(std::shared_ptr<ReplyStream::State> stream);

}  // namespace tarnlex::http::detail
