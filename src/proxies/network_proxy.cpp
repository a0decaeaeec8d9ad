/*
 * Turns the stored settings into the proxy for an outgoing connection. The settings are read with
 * their defaults, written as one URL, and that URL is parsed into the form the HTTP layer takes.
 * outbound_proxy adds the per-tool switch in front of this path and returns none for a direct
 * connection, whether the switch is off or the address does not parse.
 */
#include "proxies/network_proxy.h"

#include <charconv>
#include <fmt/format.h>

#include "core/log.h"
#include "core/say.h"
#include "database/database.h"
#include "http/probe_text.h"
#include "proxies/limits.h"

namespace tarnlex::proxies {
namespace {

const std::string* find_setting(const database::SettingPairs& settings, std::string_view key) {
    for (const auto& [k, v] : settings)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace

ProxySettings read_proxy_settings(const database::SettingPairs& settings) {
    ProxySettings out;
    const std::string* host = find_setting(settings, "network.proxyHost");
    out.host = host && !host->empty() ? *host : std::string(limits::kDefaultProxyHost);
    out.port = limits::kDefaultProxyPort;
    if (const std::string* port = find_setting(settings, "network.proxyPort")) {
        std::uint16_t value = 0;
        // The whole text must be a number that fits 16 bits: "7890x", "70000" and "0" all keep the
        // default port.
        auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec == std::errc() && ptr == port->data() + port->size() && value != 0) out.port = value;
    }
    if (const std::string* user = find_setting(settings, "network.proxyUsername")) out.username = *user;
    if (const std::string* password = find_setting(settings, "network.proxyPassword")) out.password = *password;
    return out;
}

bool proxy_enabled_for(const database::SettingPairs& settings, std::string_view name) {
    const std::string* value = find_setting(settings, "network.proxy." + std::string(name));
    return value && *value == "true";
}

std::optional<std::string> proxy_url(const ProxySettings& settings) {
    if (settings.host.empty() || settings.port == 0) return std::nullopt;
    // An IPv6 host needs brackets, or its colons would run into the port: ::1 becomes [::1].
    const bool bracket = settings.host.find(':') != std::string::npos && !settings.host.starts_with("[");
    const std::string host = bracket ? "[" + settings.host + "]" : settings.host;
    std::string credentials;
    // Encoding keeps an "@" or ":" inside a name or password from being read as a URL separator. A
    // password without a username is left out.
    if (!settings.username.empty())
        credentials = http::percent_encode(settings.username) + ":" + http::percent_encode(settings.password) + "@";
    return fmt::format("http://{}{}:{}", credentials, host, settings.port);
}

Fallible<http::Proxy> build_proxy(std::string_view url) {
    auto proxy = http::parse_proxy_url(url);
    if (!proxy) return std::unexpected(proxy.error().cause());
    return *std::move(proxy);
}

Fallible<http::Proxy> configured_proxy(const database::SettingPairs& settings) {
    const auto url = proxy_url(read_proxy_settings(settings));
    if (!url) return std::unexpected(core::say("proxies.incomplete", "代理配置不完整（请检查主机和端口）"));
    return build_proxy(*url);
}

// `forced` skips the switch only; an address that fails to parse still ends in a logged warning
// and a direct connection.
std::optional<http::Proxy> outbound_proxy(const database::SettingPairs& settings, std::string_view switch_name, bool forced) {
    if (!forced && !proxy_enabled_for(settings, switch_name)) return std::nullopt;
    auto proxy = configured_proxy(settings);
    if (!proxy) {
        core::log::warn(limits::kNetworkLogTarget, "[proxy] 代理地址无效，将直连: {}", proxy.error());
        return std::nullopt;
    }
    return *std::move(proxy);
}

// With no settings at all the switch reads as off, so the result is none.
std::optional<http::Proxy> outbound_proxy(database::Database& db, std::string_view switch_name) {
    return outbound_proxy(database::all_settings_or_empty(database::get_all_settings(db, db.main())), switch_name);
}

}  // namespace tarnlex::proxies
