#include "proxies/network_proxy.h"

#include <charconv>

#include "proxies/limits.h"

namespace tarnlex::proxies {
namespace {

const std::string* find(const database::SettingPairs& settings, std::string_view key) {
    for (const auto& [k, v] : settings)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace

ProxySettings read_proxy_settings(const database::SettingPairs& settings) {
    ProxySettings out;
    const std::string* host = find(settings, "network.proxyHost");
    out.host = host && !host->empty() ? *host : std::string(limits::kDefaultProxyHost);
    out.port = limits::kDefaultProxyPort;
    if (const std::string* port = find(settings, "network.proxyPort")) {
        std::uint16_t value = 0;
        auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec == std::errc() && ptr == port->data() + port->size() && value != 0) out.port = value;
    }
    if (const std::string* user = find(settings, "network.proxyUsername")) out.username = *user;
    if (const std::string* password = find(settings, "network.proxyPassword")) out.password = *password;
    return out;
}

bool proxy_enabled_for(const database::SettingPairs& settings, std::string_view name) {
    const std::string* value = find(settings, "network.proxy." + std::string(name));
    return value && *value == "true";
}

}  // namespace tarnlex::proxies
