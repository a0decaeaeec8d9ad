#pragma once
// A whole HTTP message as its bytes, and a send that waits for nothing: the loopback client's
// requests and the server frame's small replies leave in one system call, without the
// serializer's asynchronous rounds and a turn through the executor (internal to the http area).
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnlex::http::wire {

// The message as Beast writes it.
template <bool isRequest>
std::string text(boost::beast::http::message<isRequest, boost::beast::http::string_body>& message) {
    boost::beast::http::serializer<isRequest, boost::beast::http::string_body> serializer{message};
    std::string out;
    out.reserve(message.body().size() + 512);
    boost::beast::error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            std::size_t size = 0;
            for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(piece.data()), piece.size());
                size += piece.size();
            }
            serializer.consume(size);
        });
    }
    return out;
}

// Sends what the socket takes now: the bytes sent (fewer when its buffer is full), or -1 when the
// connection failed.
std::ptrdiff_t send_now(int fd, std::string_view bytes);

}  // namespace tarnlex::http::wire
