#pragma once
// Loopback ports for servers that tests start themselves.
#include <cstdint>

namespace tarnlex::testing {

// A port on 127.0.0.1 that was free a moment ago (the kernel's choice).
std::uint16_t free_loopback_port();
// True when something accepts connections on 127.0.0.1:port.
bool loopback_port_accepts(std::uint16_t port);

// A listening socket on 127.0.0.1 at a port the kernel chose, closed with it: a test that plays
// a peer accepts on fd() itself.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A listener on 127.0.0.1 that never accepts: connections are made (the kernel's backlog) and
// requests sent, but no answer ever comes, for tests of time-outs.
class SilentListener {
public:
    std::uint16_t port() const { return listener_.port(); }

private:
    LoopbackListener listener_;
};

}  // namespace tarnlex::testing
