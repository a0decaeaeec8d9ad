/*
 * Derives a browser's DevTools port, folder name and readable name from its route and the instance
 * number. The functions keep no state, so equal input gives equal results, and instances are told
 * apart by steps of ten ports and a folder suffix.
 */
#include "browser/ports.h"

#include <fmt/format.h>

namespace tarnlex::browser {

// Instance 2 gets 9353 for the preview, 9354 for direct tabs, 9359 for the proxy and 9360 for
// tunnel slot 0.
std::uint16_t preview_devtools_port(std::uint16_t instance) { return static_cast<std::uint16_t>(9333 + 10 * instance); }
std::uint16_t tab_devtools_port(std::uint16_t instance) { return static_cast<std::uint16_t>(9334 + 10 * instance); }
std::uint16_t proxied_tab_devtools_port(std::uint16_t instance) { return static_cast<std::uint16_t>(tab_devtools_port(instance) + 5); }
std::uint16_t tunnel_tab_devtools_port(std::uint16_t instance, std::uint8_t slot) {
    // Slots 0 to 2 stay below the next instance's preview port: for instance 0 they are 9340 to
    // 9342, and 9343 begins instance 1.
    return static_cast<std::uint16_t>(tab_devtools_port(instance) + 6 + slot);
}

std::uint16_t route_port(Route route, std::uint16_t instance) {
    switch (route.kind) {
        case RouteKind::Direct: return tab_devtools_port(instance);
        case RouteKind::Proxy: return proxied_tab_devtools_port(instance);
        case RouteKind::Tunnel: return tunnel_tab_devtools_port(instance, route.slot);
        case RouteKind::Preview: return preview_devtools_port(instance);
    }
    // Reached only for a kind outside the listed ones.
    return tab_devtools_port(instance);
}

std::string route_folder(Route route, std::uint16_t instance) {
    std::string name;
    switch (route.kind) {
        case RouteKind::Direct: name = "preview-cdp-embed"; break;
        case RouteKind::Proxy: name = "preview-cdp-embed-proxy"; break;
        case RouteKind::Tunnel: name = fmt::format("preview-cdp-embed-tunnel-{}", route.slot); break;
        case RouteKind::Preview: name = "preview-cdp-urlhover"; break;
    }
    // Instance 0 has no suffix; tunnel slot 1 of instance 2 gives "preview-cdp-embed-tunnel-1-2".
    if (instance != 0) name += fmt::format("-{}", instance);
    return name;
}

std::string route_name(Route route) {
    switch (route.kind) {
        case RouteKind::Direct: return "direct";
        case RouteKind::Proxy: return "proxy";
        case RouteKind::Tunnel: return fmt::format("tunnel-{}", route.slot);
        case RouteKind::Preview: return "preview";
    }
    return "direct";
}

}  // namespace tarnlex::browser
