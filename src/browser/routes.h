#pragma once
// The running routes: one headless Chromium per route, started on first use with the route's
// profile folder and proxy arguments, reached over its DevTools pipe, watched until it ends, and ended with the
// application. A route that dies unexpectedly is reported to the dead-route handler (its tabs
// turn dormant).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "browser/cdp_pipe.h"
#include "browser/limits.h"
#include "browser/route_plan.h"
#include "core/error.h"

namespace tarnlex::browser {

struct RouteSettings {
    std::filesystem::path data_root;  // the profile folders live here
    std::uint16_t instance = 0;
    bool headless = true;
    bool no_sandbox = false;  // tests running as root only
    // A new page is made, connected and set up within this, or given up (and replaced once).
    std::chrono::milliseconds page_setup_limit = limits::kCdpRequestLimit;
};

class Routes {
public:
    static Routes& instance();

    void configure(RouteSettings settings);
    RouteSettings settings() const;

    // The route's DevTools pipe, starting its Chromium with extra_args when none runs. A route
    // keeps the arguments it was started with until it ends.
    Fallible<std::shared_ptr<CdpPipe>> ensure(Route route, const std::vector<std::string>& extra_args);
    // The running route's pipe; none when its browser is not running.
    std::shared_ptr<CdpPipe> pipe(Route route) const;
    std::optional<pid_t> pid(Route route) const;
    // The Chromium version the route reported when it started ("156.0.8078.149").
    std::optional<std::string> version(Route route) const;

    // Ends one route, or all (the exit hook); waits until each has ended.
    void stop(Route route);
    void stop_all();

    // Called on the watcher's thread when a route ended without being asked to.
    void set_dead_route_handler(std::function<void(Route)> handler);

    struct State;

private:
    Routes();
    State* state_;
};

// "Chrome/156.0.8078.149" or "HeadlessChrome/156.0.8078.149" → "156.0.8078.149"; a Debian version
// "156.0.8078.149-1~deb12u1" (with or without an epoch) → the same.
std::string chromium_version_core(std::string_view text);

}  // namespace tarnlex::browser
