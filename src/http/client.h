#pragma once
// Area `src/http/` in full (docs/ARCHITECTURE.md has one line per area): The one HTTP client
// (namespace `tarnlex::http`, libcurl kept in its .cpp files): `send` (method, headers, body,
// total time-out, optional redirects) and `download` to a 0600 file with `curl -f` semantics
// (`client.h`); proxies get their user and password through libcurl's own options, never in a URL,
// and a request without a proxy ignores the environment's proxy variables; the probes' shared
// texts (`probe_text.h`: base normalisation, the 240-character body excerpt, query escaping);
// `require_https` refuses plain http (and redirects to it) except to loopback; messages name URLs
// through `redact_url` (no user information, query or fragment). The one HTTP server frame
// (`server.h`, Beast kept in `server.cpp`): `bind_listener`, then `Server::start` accepts on the
// runtime's executors, one coroutine per HTTP/1.1 keep-alive connection on its own strand, a body
// limit answered 413 before any handler, `Expect: 100-continue`, idle and transfer time-outs, and
// a handler that answers each request once through the move-only `ReplySender` from any thread (a
// dropped one answers 500); `stop()` closes the listener and every connection. Limits in
// `limits.h`.
//
// The one HTTP client of the system, over libcurl: every outgoing request goes through here.
// It never writes credentials into a URL, never puts a URL's query text into a message or log,
// and every request has a total time-out.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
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

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Total time for the whole exchange, connect to last byte.
    std::chrono::milliseconds timeout{30'000};
    // None: a direct connection (proxy variables of the environment are ignored).
    std::optional<Proxy> proxy;
    bool follow_redirects = false;
    // Refuses a plain-http URL (and a redirect to one) unless the host is loopback.
    bool require_https = false;
    // False only where the user chose to accept a server's invalid certificate (self-signed).
    bool verify_tls = true;
};

struct Response {
    long status = 0;
    std::string body;
};

enum class ErrorKind { InvalidUrl, Insecure, Resolve, Connect, Timeout, Tls, HttpStatus, Io, Other };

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

// Streams the body into `destination`, created with mode 0600 (replacing a file there). A status
// of 400 or more is an error (HttpStatus); on any error the file is removed. Answers the status.
std::expected<long, Error> download(const Request& request, const std::filesystem::path& destination);

// Checks the https rule of Request::require_https on one URL.
std::expected<void, Error> check_https(const std::string& url);

// The URL as it may appear in messages and logs: scheme, host, port and path; no user
// information, query or fragment. A URL that does not parse gives "<invalid url>".
std::string redact_url(const std::string& url);

// "404 Not Found": the status and its standard reason phrase, or "<unknown status code>".
std::string status_text(long status);

// The host name of a URL (lower-case as written, IPv6 without brackets), or empty.
std::string url_host(const std::string& url);

}  // namespace tarnlex::http
