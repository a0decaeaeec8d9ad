#pragma once
// The routes: each route is one Chromium with its own profile folder (whose names the profiles
// already stored rely on) and its own DevTools pipe.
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

// The route's profile folder name: "preview-cdp-embed", "-proxy", "-tunnel-<s>" (previews:
// "preview-cdp-urlhover"), with "-<n>" appended in a numbered instance.
std::string route_folder(Route route, std::uint16_t instance);

// "direct", "proxy", "tunnel-<s>", "preview": for logs.
std::string route_name(Route route);

}  // namespace tarnlex::browser
