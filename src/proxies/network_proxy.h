#pragma once
// Area `src/proxies/` in full (docs/ARCHITECTURE.md has one line per area): The network-proxy
// settings (`network_proxy.h`, namespace `tarnlex::proxies`): `read_proxy_settings` with its
// defaults and `proxy_enabled_for` (the per-tool switch `network.proxy.<name>`). The translating
// proxies are not built yet.
//
// The network-proxy settings shared by outgoing connections and child processes: the outbound
// proxy the user configured and the per-tool switches that say who goes through it.
#include <cstdint>
#include <string>
#include <string_view>

#include "database/settings.h"

namespace tarnlex::proxies {

struct ProxySettings {
    std::string host;      // never empty
    std::uint16_t port = 0;  // never 0
    std::string username;  // may be empty
    std::string password;  // may be empty
};

// network.proxyHost ("127.0.0.1" when missing or empty), network.proxyPort (7890 when missing,
// not a number or 0), network.proxyUsername and network.proxyPassword (empty when missing).
ProxySettings read_proxy_settings(const database::SettingPairs& settings);

// True exactly when the setting "network.proxy.<name>" is "true".
bool proxy_enabled_for(const database::SettingPairs& settings, std::string_view name);

}  // namespace tarnlex::proxies
