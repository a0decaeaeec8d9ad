#pragma once
// The one HTTP client (with SMTP submission), the stdio bridge's loopback connection, and the one
// HTTP server frame with its WebSocket upgrade and connection limits.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The one HTTP client of the system, over libcurl: every outgoing request goes through here, but
// the stdio bridge's hop to the application on this machine (loopback_client.h).
// It never writes credentials into a URL, never puts a URL's query text into a message or log,
// and every request has a total time-out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnlex::http {

// An outbound proxy. The URL carries scheme, host and port only; the credentials go to libcurl
// apart from it.
struct Proxy {
    std::string url;  // "http://127.0.0.1:7890", "socks5h://host:1080", ...
    std::string username;
    std::string password;
};

// Idle connections kept for the requests that share this pool, so a keep-alive connection to the
// same server is used again instead of a new one per request. Safe to share across threads:
// each request borrows a connection handle of its own and gives it back when done.
class ConnectionPool {
public:
    ConnectionPool();
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend struct PoolAccess;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Total time for the whole exchange, connect to last byte (stream() has none: see there).
    std::chrono::milliseconds timeout{30'000};
    // Time to establish the connection; zero leaves it to the total time-out.
    std::chrono::milliseconds connect_timeout{0};
    // None: a direct connection (proxy variables of the environment are ignored).
    std::optional<Proxy> proxy;
    bool follow_redirects = false;
    // Refuses a plain-http URL (and a redirect to one) unless the host is loopback, and a
    // plain-http connection to any address but a loopback one, whatever the name resolved to.
    bool require_https = false;
    // False only where the user chose to accept a server's invalid certificate (self-signed).
    bool verify_tls = true;
    // A PEM file of the authorities to trust in place of the system's; empty: the system's.
    std::filesystem::path ca_file;
    // None: a connection of this request's own, closed after it.
    std::shared_ptr<ConnectionPool> connections;
    // A body larger than this is refused (TooLarge): a declared Content-Length before any byte
    // is read, an undeclared length as soon as the bytes pass it. None: the client's own cap.
    std::optional<std::size_t> max_body_bytes;
    // Connects only to public addresses: loopback, private, link-local, shared, multicast and
    // unspecified ones are refused at connect time for every hop (Forbidden), whatever name or
    // redirect led there, so a resolver answer cannot steer the request inside the network.
    bool public_addresses_only = false;
    // A transfer slower than one byte a second for this long is cut (a Timeout error): a read
    // time-out for bodies with no total time-out. Zero: none.
    std::chrono::seconds low_speed_time{0};
    // Sends only over a connection the pool already holds: a request that would open a new one
    // fails (NewConnection) before a byte of it is sent, and that connection is dropped. For a
    // caller that first makes the peer of each new connection prove who it is.
    bool kept_connection_only = false;
};

// Response header fields, names lower-cased, in the order received.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    long status = 0;
    std::string body;
    std::string url;           // where the body came from, after redirects
    std::string content_type;  // the Content-Type header, empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // of the last response, names lower-cased

    // The first value of a header, by name in any case; null when absent.
    const std::string* header(std::string_view name) const;
};

enum class ErrorKind { InvalidUrl, Insecure, Resolve, Connect, Timeout, Tls, HttpStatus, Io, TooLarge, Forbidden, NewConnection, Other };

struct Error {
    ErrorKind kind;
    std::string message;  // user-facing, names the URL without its query
    long status = 0;      // the HTTP status for HttpStatus
    std::string reason;   // the bare cause of a transport failure (libcurl's text), without the URL

    // The bare cause when there is one, else the message.
    const std::string& cause() const { return reason.empty() ? message : reason; }
};

// Any status is a response; only transport failures are errors.
std::expected<Response, Error> send(const Request& request);

// A response read as it arrives. on_head gets the final status and headers before any body byte;
// on_body gets the body in the pieces the network delivers. Either returning false stops the
// exchange at once (the connection is dropped).
struct StreamHandlers {
    std::function<bool(long status, const Headers& headers)> on_head;
    std::function<bool(std::string_view bytes)> on_body;
};
// Sends the request and streams the response through the handlers. Only the wait for the
// response head is bounded (head_timeout, from the start, connect included; a Timeout error), the
// connect by connect_timeout when set; the body may take as long as the server keeps sending.
// Request::timeout does not apply, nor redirects. Answers the status once the body has ended; a
// failure after on_head is still an error (the body was cut short), and a stop by a handler is an
// Io error.
std::expected<long, Error> stream(const Request& request, std::chrono::milliseconds head_timeout,
                                  const StreamHandlers& handlers);

// Wakes the wait of a streaming transfer from any thread (curl_multi_wakeup), so the transfer's
// on_wake handler looks at whatever the waking side changed. A wake while no transfer waits is
// kept for the next transfer's first wait. Shared between the transfer and its controllers.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void wake();
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend struct WakerAccess;
};

// How a streamed exchange is bounded and interrupted.
struct StreamControl {
    // The wait for the response head, from the start (connect included); zero: unbounded.
    std::chrono::milliseconds head_timeout{0};
    // The whole exchange, body included; zero: none.
    std::chrono::milliseconds total_timeout{0};
    // When set, the transfer waits on it and calls on_wake after every wake-up (data, a wake or
    // a poll interval); on_wake returning false stops the exchange at once (an Io error).
    Waker* waker = nullptr;
    std::function<bool()> on_wake;
    // The most one read hands to on_body; zero: limits::kStreamBufferBytes.
    std::size_t read_bytes = 0;
};
// stream() with these bounds; follows redirects when the request asks (each hop's head is
// skipped, only the final one reaches on_head).
std::expected<long, Error> stream(const Request& request, const StreamControl& control, const StreamHandlers& handlers);

// Streams the body into `destination`, created with mode 0600 (replacing a file there). A status
// of 400 or more is an error (HttpStatus); on any error the file is removed. Answers the status.
std::expected<long, Error> download(const Request& request, const std::filesystem::path& destination);

// One message submitted over SMTP with a login. TLS is never optional: smtps from the first byte
// (implicit_tls), else STARTTLS required; the certificate and the host name are always checked.
// The password goes to libcurl apart from the URL.
struct MailRequest {
    std::string host;
    std::uint16_t port = 0;
    bool implicit_tls = true;
    // The name this side greets the server with (EHLO).
    std::string helo_name = "localhost";
    std::string username;
    std::string password;
    std::string from;                     // the envelope sender address
    std::vector<std::string> recipients;  // envelope recipient addresses
    std::string message;                  // the whole message (headers and body, CRLF line ends)
    std::chrono::milliseconds timeout{60'000};
    // A PEM file of the authorities to trust in place of the system's; empty: the system's.
    std::filesystem::path ca_file;
};

// Submits the message; an error carries libcurl's cause in `reason`, and a message naming the
// server (host and port) but never the login.
std::expected<void, Error> send_mail(const MailRequest& request);

// Checks the https rule of Request::require_https on one URL.
std::expected<void, Error> check_https(const std::string& url);

// The URL as it may appear in messages and logs: scheme, host, port and path; no user
// information, query or fragment. A URL that does not parse gives "<invalid url>".
std::string redact_url(const std::string& url);

// "404 Not Found": the status and its standard reason phrase, or "<unknown status code>".
std::string status_text(long status);

// A proxy URL read the way the client uses it: the schemes http, https, socks4, socks4a, socks5
// and socks5h; no scheme reads as http; a socks URL without a port gets 1080. User and password in
// the URL are percent-decoded into the Proxy and left out of its url. An error says why the URL
// cannot be used, without repeating it (it may carry a password).
std::expected<Proxy, Error> parse_proxy_url(std::string_view url);

// `reference` resolved against the absolute URL `base` by the standard rules (RFC 3986), in
// normalised form; none when either does not parse.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// An absolute URL in libcurl's normalised form (any scheme; host names to punycode where the
// platform's IDNA allows; a bare host gains the path "/"), or the parser's reason.
std::expected<std::string, std::string> normalise_absolute_url(const std::string& url);

// A local absolute path as a file:// URL, each segment percent-encoded.
std::string file_url_of_path(const std::string& absolute_path);

// The host name of a URL (lower-case as written, IPv6 without brackets), or empty.
std::string url_host(const std::string& url);

}  // namespace tarnlex::http
