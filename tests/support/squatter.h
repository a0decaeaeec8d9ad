#pragma once
// Another user of this machine holding a loopback port while the application is stopped: a
// listener as the user "nobody" (when the tests run as root) that hands back what the first
// connection to it sent.
#include <cstdint>
#include <functional>
#include <string>

namespace tarnlex::testing {

// Binds 127.0.0.1:port as "nobody", runs send (the client's request) once it listens, and
// answers the bytes the first connection sent before it went quiet: nothing when send returned
// without connecting.
std::string what_a_squatter_receives(std::uint16_t port, const std::function<void()>& send);

}  // namespace tarnlex::testing
