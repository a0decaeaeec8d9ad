#pragma once
// A CONNECT proxy on 127.0.0.1 for tests of outgoing proxy use: it records every CONNECT request
// (target and Proxy-Authorization), refuses one without credentials with 407, and tunnels bytes
// to a target on 127.0.0.1; any other target is acknowledged and then closed, so the client's
// exchange fails after the proxy has seen where it was going.
#include <memory>
#include <string>
#include <vector>

namespace tarnlex::testing {

struct ConnectRequest {
    std::string target;         // "host:port"
    std::string authorization;  // the Proxy-Authorization value, empty when none was sent
};

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::vector<ConnectRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::testing
