#pragma once
// The DevTools port plan and the routes: each route is one Chromium with its own profile folder
// and port, so one port serves every page of that route.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnlex::browser {

enum class RouteKind { Direct, Proxy, Tunnel, Preview };

struct Route {
    RouteKind kind = RouteKind::Direct;
    std::uint8_t slot = 0;  // tunnel slot 0-3; unused otherwise
    bool operator==(const Route&) const = default;
};

// Ports of instance n (none counts as 0), in 16-bit arithmetic: previews 9333 + 10n, direct tabs
// 9334 + 10n, proxied tabs +5, tunnel slot s +6+s.
std::uint16_t preview_devtools_port(std::uint16_t instance);
std::uint16_t tab_devtools_port(std::uint16_t instance);
std::uint16_t proxied_tab_devtools_port(std::uint16_t instance);
std::uint16_t tunnel_tab_devtools_port(std::uint16_t instance, std::uint8_t slot);
std::uint16_t route_port(Route route, std::uint16_t instance);

// The route's profile folder name: "preview-cdp-embed", "-proxy", "-tunnel-<s>" (previews:
// "preview-cdp-urlhover"), with "-<n>" appended in a numbered instance.
std::string route_folder(Route route, std::uint16_t instance);

// "direct", "proxy", "tunnel-<s>", "preview": for logs.
std::string route_name(Route route);

}  // namespace tarnlex::browser
