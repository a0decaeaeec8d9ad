/*
 * Brings a window back inside a monitor by moving it, without changing its size.
 * ensure_window_visible picks the monitor and its usable area, and position_inside works out the
 * nearest place there. It calls the platform directly, so it runs on the main thread.
 */
#include "window/visibility.h"

#include <algorithm>

#include "core/record_type_of.h"
#include "core/say.h"
#include "window/geometry.h"

namespace tarnlex::window {

constexpr auto fields_of(const EnsureVisibleResult*) {
    using R = EnsureVisibleResult;
    return std::tuple{core::field("moved", &R::moved), core::field("x", &R::x), core::field("y", &R::y)};
}
nlohmann::ordered_json to_json(const EnsureVisibleResult& placed) { return core::record_json(placed); }
core::RecordType record_type(const EnsureVisibleResult*) { return core::record_type_of<EnsureVisibleResult>("EnsureVisibleResult"); }

std::pair<int, int> position_inside(const platform::Rect& area, int x, int y, int w, int h) {
    // Each axis is handled alone. In a span from 0 to 1920, an 800 wide window at 1500 moves to
    // 1120 and one at -50 moves to 0.
    auto axis = [](int start, int span, int pos, int size) {
        // A window as large as the area or larger is pinned to the start, which keeps its top left
        // corner on the monitor.
        if (span - size <= 0 || pos < start) return start;
        return std::min(pos, start + span - size);
    };
    return {axis(area.x, area.width, x, w), axis(area.y, area.height, y, h)};
}

Fallible<EnsureVisibleResult> ensure_window_visible(std::string_view label) {
    auto rect = platform::inner_rect(label);
    if (!rect) return std::unexpected(core::say("browser.window_gone", "窗口不存在"));
    // A window asked to be visible that sits minimised is no help where it lies either.
    if (platform::is_minimized(label)) platform::unminimize_window(label);
    // A maximised window is not moved; its current position is reported.
    if (platform::is_maximized(label)) return EnsureVisibleResult{false, rect->x, rect->y};
    auto monitor = current_monitor_area(label);
    // A window with no current monitor goes to the primary one, or to the first listed when none
    // is primary.
    if (!monitor) {
        auto all = platform::monitors();
        auto primary = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.primary; });
        if (primary != all.end()) monitor = *primary;
        else if (!all.empty()) monitor = all.front();
    }
    if (!monitor) return std::unexpected(core::say("browser.no_monitor", "未检测到可用显示器"));
    // The work area keeps the window off the panels; a monitor without one uses its whole area.
    const platform::Rect area = monitor->work_area && monitor->work_area->width > 0 && monitor->work_area->height > 0
                                    ? *monitor->work_area
                                    : monitor->area;
    auto [nx, ny] = position_inside(area, rect->x, rect->y, rect->width, rect->height);
    const bool moved = nx != rect->x || ny != rect->y;
    if (moved) platform::set_outer_position(label, nx, ny);
    // The position is the one asked for, not read back after the move.
    return EnsureVisibleResult{moved, nx, ny};
}

}  // namespace tarnlex::window
