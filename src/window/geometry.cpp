/*
 * Works out sizes in physical pixels and fits rectangles into a monitor, as the base for placing
 * the main window. A logical size goes through to_physical with the monitor's scale, and
 * centered_rect then shrinks and positions the result. The main window's definition is one
 * unlocked global, so it has to be set before other threads read it.
 */
#include "window/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "window/limits.h"

namespace tarnlex::window {
namespace {

std::optional<MainDefinition> g_main_definition;

// NaN fails the comparison and gives 0 like a negative number. The upper cap comes before the
// cast, because converting an out-of-range double to an integer is undefined.
std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    return static_cast<std::uint32_t>(std::min(v, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

// Scale and work area are left out, so a difference in those alone does not break the match.
bool same_monitor(const platform::MonitorInfo& a, const platform::MonitorInfo& b) {
    return a.name == b.name && a.area.x == b.area.x && a.area.y == b.area.y && a.area.width == b.area.width &&
           a.area.height == b.area.height;
}

}  // namespace

void set_main_definition(std::optional<MainDefinition> definition) { g_main_definition = std::move(definition); }
const std::optional<MainDefinition>& main_definition() { return g_main_definition; }

std::pair<std::uint32_t, std::uint32_t> main_default_size(const std::optional<MainDefinition>& d) {
    if (!d) return {limits::kDefaultWidth, limits::kDefaultHeight};
    return {clamp_u32(d->width), clamp_u32(d->height)};
}

std::pair<double, double> main_min_size(const std::optional<MainDefinition>& d) {
    if (!d) return {limits::kDefaultMinWidth, limits::kDefaultMinHeight};
    return {d->min_width.value_or(limits::kDefaultMinWidth), d->min_height.value_or(limits::kDefaultMinHeight)};
}

std::optional<platform::MonitorInfo> current_monitor_area(std::string_view label) {
    auto now = platform::current_monitor(label);
    if (!now) return std::nullopt;
    for (auto& m : platform::monitors())
        if (same_monitor(m, *now)) return m;
    return std::nullopt;
}

platform::Rect centered_rect(const platform::MonitorInfo& monitor, std::optional<std::pair<int, int>> position,
                             std::uint32_t width, std::uint32_t height) {
    platform::Rect area = monitor.area;
    if (monitor.work_area && monitor.work_area->width > 0 && monitor.work_area->height > 0) area = *monitor.work_area;
    // A side of at least 1 keeps the bounds of std::clamp below in order, since r.width then never
    // exceeds area.width.
    area.width = std::max(area.width, 1);
    area.height = std::max(area.height, 1);
    platform::Rect r;
    r.width = width == 0 ? 1 : static_cast<int>(std::min<std::int64_t>(width, area.width));
    r.height = height == 0 ? 1 : static_cast<int>(std::min<std::int64_t>(height, area.height));
    if (position) {
        // With an area from 0 to 1920 and a width of 800, a wanted x of 1500 becomes 1120.
        r.x = std::clamp(position->first, area.x, area.x + area.width - r.width);
        r.y = std::clamp(position->second, area.y, area.y + area.height - r.height);
    } else {
        r.x = area.x + (area.width - r.width) / 2;
        r.y = area.y + (area.height - r.height) / 2;
    }
    return r;
}

std::uint32_t to_physical(double logical, double scale) {
    return std::max<std::uint32_t>(1, clamp_u32(std::round(logical * scale)));
}

}  // namespace tarnlex::window
