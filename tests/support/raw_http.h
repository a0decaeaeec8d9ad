#pragma once
// A blocking HTTP/1.1 client on one kept-alive loopback connection, for tests of our own servers
// that must see the wire: the same connection reused, bytes sent as they are, the close.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnlex::testing {

struct RawReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool keep_alive = false;
};

class RawHttpClient {
public:
    // Connects to 127.0.0.1:port; connected() says whether it worked.
    explicit RawHttpClient(std::uint16_t port);
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool connected() const;
    // One request on this connection (Host and Content-Length are added); none when the
    // connection failed or was closed by the server.
    std::optional<RawReply> request(const std::string& method, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    const std::string& body = {});
    // Writes bytes as they are, then reads one reply.
    void write(const std::string& bytes);
    std::optional<RawReply> read_reply();
    // True when the server has closed the connection (reads until end of stream).
    bool closed_by_server();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::testing
