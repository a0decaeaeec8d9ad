#pragma once
// test_proxy: whether the configured outbound proxy carries traffic, and the exit address it
// gives. The four probe addresses are settings whose defaults are public services.
#include <array>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/settings.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::proxies {

// Two services answering with the caller's IP address as plain text, then two connectivity
// checks answering 204; probed in this order.
struct ProxyProbeEndpoints {
    std::array<std::string, 2> exit_ip;
    std::array<std::string, 2> connectivity;
};
inline constexpr std::array<std::string_view, 2> kExitIpUrlKeys = {"network.proxyTestExitIpUrl1",
                                                                   "network.proxyTestExitIpUrl2"};
inline constexpr std::array<std::string_view, 2> kConnectivityUrlKeys = {"network.proxyTestConnectivityUrl1",
                                                                         "network.proxyTestConnectivityUrl2"};
// The settings' values, the public defaults where one is missing or blank.
ProxyProbeEndpoints read_probe_endpoints(const database::SettingPairs& settings);

// The exit address as {"origin":"<address>"}, or "代理连通（未获取到出口 IP）" when only a
// connectivity check got through. Errors carry the codes the front-end reads: INVALID_INPUT for
// an incomplete configuration, INTERNAL for an unusable proxy or four failed probes (with the
// last failure only), the settings' own code when they cannot be read.
std::expected<std::string, core::CommandError> test_proxy(database::Database& db);
std::expected<std::string, core::CommandError> test_proxy(const database::SettingPairs& settings);

}  // namespace tarnlex::proxies
