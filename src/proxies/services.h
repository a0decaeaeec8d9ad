#pragma once
// The proxies area's side of api_config::ProxyServices: the real proxy environment of a tool's
// children (and, once running, the local Anthropic-to-Chat-Completions proxy), installed at
// set-up.
#include <cstdint>

namespace tarnlex::proxies {

// Creates the local proxies' states with the instance's port offset (kept when they exist) and
// installs the services for every later caller.
void install_proxy_services(std::uint32_t port_offset);

}  // namespace tarnlex::proxies
