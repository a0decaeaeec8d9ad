#pragma once
// Every fixed figure of the network-proxy settings.
#include <cstdint>
#include <string_view>

namespace tarnlex::proxies::limits {

// A local proxy client (Clash and the like) listens here out of the box.
inline constexpr std::string_view kDefaultProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultProxyPort = 7890;

}  // namespace tarnlex::proxies::limits
