#pragma once
// Loopback ports for servers that tests start themselves.
#include <cstdint>

namespace tarnlex::testing {

// A port on 127.0.0.1 that was free a moment ago (the kernel's choice).
std::uint16_t free_loopback_port();
// True when something accepts connections on 127.0.0.1:port.
bool loopback_port_accepts(std::uint16_t port);

}  // namespace tarnlex::testing
