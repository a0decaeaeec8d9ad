#pragma once
// A loopback TCP relay in front of a server, standing for the network between a client and it:
// it can stop carrying what the client sends (the server hears nothing more, while what it
// already sent still arrives) and cut every connection at once.
#include <cstdint>
#include <memory>

namespace tarnlex::testing {

class TcpRelay {
public:
    explicit TcpRelay(std::uint16_t server_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const;
    // From now on the client's bytes are dropped.
    void hold_client();
    // Bytes carried from the server to the client, and the client's bytes dropped, since then.
    std::uint64_t server_bytes_since_hold() const;
    std::uint64_t dropped_client_bytes() const;
    // Closes every relayed connection; new ones are still accepted.
    void cut();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::testing
