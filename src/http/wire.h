#pragma once
// A whole HTTP message as its bytes, and a send that waits for nothing: the loopback client's
// requests and the server frame's small replies leave in one system call, without the
// serializer's asynchronous rounds and a turn through the executor (internal to the http area;
// its callers include Beast, this header does not).
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnlex::http::wire {

// A Beast message (string body) as Beast's serializer writes it, put together with plain appends:
// the serializer's templates, run once in a while with cold caches, took many times longer. For a
// message whose length prepare_payload set (never a chunked one).
template <class Message>
std::string text(const Message& message) {
    const unsigned version = message.version();
    const char http_version[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                                 static_cast<char>('0' + version % 10)};
    std::string out;
    out.reserve(message.body().size() + 512);
    if constexpr (Message::is_request::value) {
        out.append(message.method_string()).append(1, ' ').append(message.target()).append(1, ' ');
        out.append(http_version, sizeof http_version).append("\r\n");
    } else {
        const unsigned code = message.result_int();
        const char status[] = {' ', static_cast<char>('0' + code / 100), static_cast<char>('0' + (code / 10) % 10),
                               static_cast<char>('0' + code % 10), ' '};
        out.append(http_version, sizeof http_version).append(status, sizeof status).append(message.reason()).append("\r\n");
    }
    for (const auto& field : message) out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    out.append("\r\n").append(message.body());
    return out;
}

// Sends what the socket takes now: the bytes sent (fewer when its buffer is full), or -1 when the
// connection failed.
std::ptrdiff_t send_now(int fd, std::string_view bytes);

}  // namespace tarnlex::http::wire
