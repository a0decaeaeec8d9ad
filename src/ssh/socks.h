#pragma once
// A local SOCKS5 proxy per remote host (CONNECT only, no authentication): every client gets a
// "direct-tcpip" channel through the host's pooled connection to its destination, which the
// host resolves. Listens on 127.0.0.1 and serves only this user's processes.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "ssh/pool.h"

namespace tarnlex::ssh::socks {

// The port of the host's listener, starting one when there is none. The pool must outlive it.
Fallible<std::uint16_t> ensure_listener(SshConnectionPool& pool, const std::string& host_id);
// The port of the host's running listener.
std::optional<std::uint16_t> listener_port(const std::string& host_id);
// Stops the host's listener and its clients, and waits for them.
void stop_listener(const std::string& host_id);

}  // namespace tarnlex::ssh::socks
