#pragma once
// A task's port: whether something listens on it on loopback, and freeing it from a leftover
// server. A port kill confirms each owner by its start time and never touches the application
// or its ancestors.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/error.h"
#include "project_task/limits.h"
#include "project_task/process_tree.h"

namespace tarnlex::project_task {

// True when a TCP connection to 127.0.0.1:port is accepted within the probe time; port 0 is false.
bool check_port_listening(std::uint16_t port);

// A process that holds a listening socket of the port, with its start time when it was found.
struct PortOwner {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
};
// The owners of TCP sockets (IPv4 and IPv6) listening on the port, each once, in /proc order.
std::vector<PortOwner> listening_owners(std::uint16_t port);

struct PortKillOptions {
    std::chrono::milliseconds exit_wait = limits::kPortKillExitWait;
    std::function<void(const ProcessHandle&)> kill_tree = [](const ProcessHandle& p) { kill_process_tree(p); };
};

// Kills each owner's process tree and answers how many owners are gone afterwards. Port 0 is
// InvalidInput "端口号无效"; a port held only by the application or an ancestor is refused.
Result<std::uint32_t> stop_port_process(std::uint16_t port);
Result<std::uint32_t> stop_port_owners(std::uint16_t port, const std::vector<PortOwner>& owners,
                                       const PortKillOptions& options = {});

}  // namespace tarnlex::project_task
