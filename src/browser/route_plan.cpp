/*
 * Turns a route into its profile folder name and into its short log name, both by switching on the
 * kind.
 */
#include "browser/route_plan.h"

#include <fmt/format.h>

namespace tarnlex::browser {

std::string route_folder(Route route, std::uint16_t instance) {
    std::string name;
    switch (route.kind) {
        case RouteKind::Direct: name = "preview-cdp-embed"; break;
        case RouteKind::Proxy: name = "preview-cdp-embed-proxy"; break;
        case RouteKind::Tunnel: name = fmt::format("preview-cdp-embed-tunnel-{}", route.slot); break;
        case RouteKind::Preview: name = "preview-cdp-urlhover"; break;
    }
    // Instance 0 keeps the bare name: tunnel slot 2 gives "preview-cdp-embed-tunnel-2" there and
    // "preview-cdp-embed-tunnel-2-1" in instance 1.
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
