#pragma once
// The reverse-tunnel route table of one connection: remote port -> local target "host:port".
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnlex::ssh {

struct RouteTable {
    mutable std::mutex mu;
    std::map<std::uint32_t, std::string> routes;

    void insert(std::uint32_t port, std::string target) {
        std::lock_guard l(mu);
        routes[port] = std::move(target);
    }
    bool empty() const {
        std::lock_guard l(mu);
        return routes.empty();
    }
    // The target of a forwarded channel for its connected port: its own entry, else the only
    // entry whatever its port, else none.
    std::optional<std::string> target_for(std::uint32_t port) const {
        std::lock_guard l(mu);
        if (auto it = routes.find(port); it != routes.end()) return it->second;
        if (routes.size() == 1) return routes.begin()->second;
        return std::nullopt;
    }
};

}  // namespace tarnlex::ssh
