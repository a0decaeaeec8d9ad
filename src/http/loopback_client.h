#pragma once
// A kept-alive HTTP/1.1 connection to a server on this machine: the stdio bridge's hop to the
// application's private route. It is not the system's client (client.h): a loopback hop has no
// proxy, TLS, redirect or name to resolve, and the bridge starts once per agent session, where
// loading libcurl and the libraries it needs took longer than the whole start may. Its library,
// tarnlex_http_loopback, links no libcurl; Beast stays in loopback_client.cpp. Its operations are
// coroutines on the executor it was made with, so a call waits in no thread of its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnlex::http {

// Plain http to 127.0.0.0/8, ::1 or localhost, with a port; no user information, query or fragment.
struct LoopbackUrl {
    std::string address;  // numeric
    std::uint16_t port = 0;
    std::string path;     // "/" when none

    // "http://127.0.0.1:47800/mcp-rpc", as messages name it.
    std::string text() const;
};

// None for anything else than a loopback URL as above.
std::optional<LoopbackUrl> parse_loopback_url(std::string_view url);

struct LoopbackRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30'000};  // the whole exchange
    std::optional<std::size_t> max_body_bytes;  // none: the answer's body is not capped
};

struct LoopbackReply {
    int status = 0;
    std::string body;
};

enum class LoopbackFailure {
    Connect,  // nothing accepted the connection
    Closed,   // no connection is held, or the peer closed it before answering any of the request
    Other,    // a time-out, a malformed or too large answer, a connection lost mid-answer
};

struct LoopbackError {
    LoopbackFailure kind;
    std::string cause;
};

// One connection, used by one coroutine at a time, on its executor.
class LoopbackConnection {
public:
    explicit LoopbackConnection(boost::asio::any_io_executor executor);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // Opens a new connection to the URL's address and port, closing the one held.
    boost::asio::awaitable<std::expected<void, LoopbackError>> connect(LoopbackUrl url, std::chrono::milliseconds timeout);
    // Whether a connection to this URL's address and port is held and its peer has not closed it.
    bool is_open_to(const LoopbackUrl& url);
    // One request over the held connection. After a failure the connection is closed.
    boost::asio::awaitable<std::expected<LoopbackReply, LoopbackError>> request(LoopbackRequest request);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnlex::http
