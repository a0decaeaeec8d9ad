/*
 * Turns the host window's physical size into a tab's logical rectangle: 1500 by 1000 at scale 2
 * gives 750 by 430 at y 70.
 */
#include "browser/surfaces.h"

#include <algorithm>

namespace tarnlex::browser {

namespace {
constexpr double kBarHeight = 70;
constexpr double kMinUsableHeight = 80;
}  // namespace

TabBounds tab_bounds(const HostSize& host) {
    double s = host.scale > 0 ? host.scale : 1;
    double aw = std::max(host.width / s, 1.0);
    double ah = std::max(host.height / s - kBarHeight, kMinUsableHeight);
    return {0, kBarHeight, aw, ah};
}

}  // namespace tarnlex::browser
