#pragma once
// Tabs whose traffic goes through an SSH host: one local SOCKS listener per host (the SSH
// area's), at most four hosts at a time each on its own environment slot (route), one record
// per tab.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::browser {

struct TunnelEntry {
    std::string host;
    std::uint16_t socks_port = 0;
    std::uint8_t slot = 0;
};

// The pool the SOCKS listeners open their channels on (the application's one pool).
void set_tunnel_pool(ssh::SshConnectionPool* pool);

std::optional<TunnelEntry> find_tunnel_entry(const std::string& label);
// Listener, slot and record for a new tab of host; the texts of a refusal are the user's.
Fallible<TunnelEntry> set_up_tunnel(const std::string& label, const std::string& host);
// Removes the tab's record; the host's slot is freed (and its route ended) with its last tab.
// The host's listener stays for later tabs.
void release_tunnel(const std::string& label);

}  // namespace tarnlex::browser
