#pragma once
// The proxies area owns the outbound network proxy (the settings, its URL, the proxy every HTTP
// caller and every child process gets) and the local protocol-translating proxies. No other code
// builds a proxy URL, an http::Proxy or proxy variables from the settings; the local proxies
// listen on 127.0.0.1 only and spend a stored key for nobody but its owner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/settings.h"
#include "http/client.h"

namespace tarnlex::database {
class Database;
}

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

// "http://[user:password@]host:port", none when the host is empty or the port 0. User and
// password are percent-encoded, so a '@', ':', '/', '#' or '?' in them cannot move the URL to
// another host, and an IPv6 host is bracketed.
std::optional<std::string> proxy_url(const ProxySettings& settings);

// The HTTP client's proxy for a proxy URL (see http::parse_proxy_url); the error is the client's
// message.
Fallible<http::Proxy> build_proxy(std::string_view url);

// The configured proxy as the HTTP client takes it, whatever the switches say (for callers that
// test the proxy itself, or were told to use it).
Fallible<http::Proxy> configured_proxy(const database::SettingPairs& settings);

// The proxy an HTTP caller goes through: the configured one when `forced` or the switch of
// `switch_name` is on, none otherwise. A proxy the client cannot use is logged and left out, so
// the caller connects directly.
std::optional<http::Proxy> outbound_proxy(const database::SettingPairs& settings, std::string_view switch_name,
                                          bool forced = false);
// The same with the settings read from the database (none when they cannot be read).
std::optional<http::Proxy> outbound_proxy(database::Database& db, std::string_view switch_name);

}  // namespace tarnlex::proxies
