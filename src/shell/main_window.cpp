/*
 * Saves and restores the main window's geometry across screens of different scale. Sizes are kept
 * in logical pixels and positions as physical offsets from the monitor's origin. On restore, the
 * saved text is parsed, a monitor is chosen, the size is scaled for it and the rectangle is fitted
 * into its work area. While running, window events update a mutex-guarded holder with the latest
 * normal geometry and the maximised flag.
 */
#include "shell/main_window.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/main_loop.h"

namespace tarnlex::shell {
namespace {

constexpr std::string_view kTarget = "tarnlex_lib";

// Compares the full area, not the work area, and leaves the scale out, so a changed scale factor
// alone doesn't make it a different place.
bool same_place(const platform::MonitorInfo& m, const MonitorRef& r) {
    return m.area.x == r.x && m.area.y == r.y && m.area.width == r.width && m.area.height == r.height;
}

}  // namespace

Result<MainWindowState> parse_main_window_state(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    // Parsing is told not to throw, so malformed text shows up as a discarded value.
    if (j.is_discarded() || !j.is_object()) return std::unexpected(AppError::json("not a JSON object"));
    try {
        MainWindowState s;
        // Version, width and height are required: at() throws when one is missing, and the catch
        // below turns that into an error for the whole record.
        s.v = j.at("v").get<std::uint32_t>();
        s.width = j.at("width").get<double>();
        s.height = j.at("height").get<double>();
        if (j.contains("offset_x") && !j["offset_x"].is_null()) s.offset_x = j["offset_x"].get<int>();
        if (j.contains("offset_y") && !j["offset_y"].is_null()) s.offset_y = j["offset_y"].get<int>();
        // A monitor that is absent or not an object is skipped, but one that lacks a number fails
        // the whole record. Its name may be missing.
        if (j.contains("monitor") && j["monitor"].is_object()) {
            auto& m = j["monitor"];
            MonitorRef r;
            r.name = m.value("name", "");
            r.x = m.at("x").get<int>(), r.y = m.at("y").get<int>();
            r.width = m.at("width").get<int>(), r.height = m.at("height").get<int>();
            r.scale = m.at("scale").get<double>();
            s.monitor = r;
        }
        s.maximized = j.value("maximized", false);
        return s;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::json(e.what()));
    }
}

std::string main_window_state_json(const MainWindowState& s) {
    nlohmann::json j{{"v", s.v}, {"width", s.width}, {"height", s.height}, {"maximized", s.maximized}};
    // Empty optionals are left out rather than written as null; the parser accepts both.
    if (s.offset_x) j["offset_x"] = *s.offset_x;
    if (s.offset_y) j["offset_y"] = *s.offset_y;
    if (s.monitor)
        j["monitor"] = {{"name", s.monitor->name}, {"x", s.monitor->x}, {"y", s.monitor->y},
                        {"width", s.monitor->width}, {"height", s.monitor->height}, {"scale", s.monitor->scale}};
    return j.dump();
}

// Tries name and place together, then the name alone, then the place alone. The first pass tells
// two screens with the same name apart, the second finds a screen that was moved or changed
// resolution, the third one whose name changed. Failing these it takes the primary screen, or else
// the first, marked as not the saved one.
std::optional<MonitorChoice> choose_monitor(const std::vector<platform::MonitorInfo>& ms,
                                            const std::optional<MonitorRef>& saved) {
    if (ms.empty()) return std::nullopt;
    if (saved) {
        for (std::size_t i = 0; i < ms.size(); ++i)
            if (!saved->name.empty() && ms[i].name == saved->name && same_place(ms[i], *saved)) return MonitorChoice{i, true};
        for (std::size_t i = 0; i < ms.size(); ++i)
            if (!saved->name.empty() && ms[i].name == saved->name) return MonitorChoice{i, true};
        for (std::size_t i = 0; i < ms.size(); ++i)
            if (same_place(ms[i], *saved)) return MonitorChoice{i, true};
    }
    for (std::size_t i = 0; i < ms.size(); ++i)
        if (ms[i].primary) return MonitorChoice{i, false};
    return MonitorChoice{0, false};
}

platform::Rect fit_rect(const platform::Rect& area, int width, int height, std::optional<std::pair<int, int>> pos) {
    platform::Rect r;
    r.width = std::clamp(width, 1, std::max(1, area.width));
    r.height = std::clamp(height, 1, std::max(1, area.height));
    if (pos) {
        // Moves the window back inside: with an area from 0 to 1920 and a width of 800, a saved x
        // of 1800 becomes 1120. This relies on the size having been limited first.
        r.x = std::clamp(pos->first, area.x, area.x + area.width - r.width);
        r.y = std::clamp(pos->second, area.y, area.y + area.height - r.height);
    } else {
        // Centred: an area starting at 1920 and 1920 wide puts a window of 1200 at 1920 + 360 =
        // 2280.
        r.x = area.x + (area.width - r.width) / 2;
        r.y = area.y + (area.height - r.height) / 2;
    }
    return r;
}

std::string restore_main_window(const std::optional<std::string>& setting) {
    if (!setting) return {};
    auto parsed = parse_main_window_state(*setting);
    if (!parsed) {
        core::log::warn(kTarget, "[window-state] 解析失败，回退默认尺寸: {}", parsed.error().display());
        return {};
    }
    const MainWindowState& s = *parsed;
    // Comes before the maximised check, so an old record is dropped even if it only says
    // maximised.
    if (s.v < 3) {
        core::log::warn(kTarget, "[window-state] 丢弃旧版本记录 v{}（物理像素语义，混合 DPI 多屏下无法安全解读），回退默认尺寸", s.v);
        return {};
    }
    // Returns before any size is used, because a record first made while maximised holds a size of
    // 0 x 0.
    if (s.maximized) {
        platform::maximize_window("main");
        return "窗口几何: 还原为最大化";
    }
    auto ms = platform::monitors();
    auto choice = choose_monitor(ms, s.monitor);
    if (!choice) return "窗口几何: 取不到显示器信息，保持默认尺寸";
    // Wayland does not let a client place its windows; only the size is restored there.
    const bool can_place = !platform::is_wayland();
    auto apply = [&](const platform::MonitorInfo& m, bool on_its) {
        // Logical to physical: 1200 at scale 1.5 becomes 1800.
        int w = static_cast<int>(std::lround(s.width * m.scale));
        int h = static_cast<int>(std::lround(s.height * m.scale));
        std::optional<std::pair<int, int>> pos;
        // The offset counts from the full area, as it was recorded, while the fit uses the work
        // area. A window saved at the very top of a screen with a 40 pixel top panel is thus
        // pushed down to 40.
        if (on_its && s.offset_x && s.offset_y) pos = std::pair{m.area.x + *s.offset_x, m.area.y + *s.offset_y};
        platform::Rect r = fit_rect(m.work_area.value_or(m.area), w, h, pos);
        platform::set_inner_size("main", r.width, r.height);
        if (can_place) platform::set_outer_position("main", r.x, r.y);
        return r;
    };
    const auto& chosen = ms[choice->index];
    platform::Rect r = apply(chosen, choice->on_its_monitor);
    std::string note;
    // The window may land on a screen other than the chosen one. If its scale differs, the
    // physical size is wrong there: 1200 logical sized for scale 2 is 2400, but needs 1200 at
    // scale 1. It is computed again and centred, since the saved offset belongs to another screen.
    if (auto now = platform::current_monitor("main"); now && std::abs(now->scale - chosen.scale) > 0.000001) {
        r = apply(*now, false);
        note = fmt::format("；实际落在缩放 {} 的屏上，已按该屏重算为 {}x{}", now->scale, r.width, r.height);
    }
    return fmt::format("窗口几何: 还原 逻辑 {}x{} → 物理 {}x{} @ ({},{})，屏 {}{}{}", s.width, s.height, r.width,
                       r.height, r.x, r.y, chosen.name.empty() ? "<未命名>" : chosen.name,
                       choice->on_its_monitor ? "" : "（上次那块屏不在了，落主屏居中）", note);
}

void record_window_state(WindowStateHolder& holder, const platform::WindowEvent& event, double min_w, double min_h) {
    using platform::WindowEventKind;
    if (event.kind != WindowEventKind::Resized && event.kind != WindowEventKind::Moved &&
        event.kind != WindowEventKind::ScaleChanged)
        return;
    // A minimised window's geometry is not worth restoring, so the last record stays.
    if (platform::is_minimized("main")) return;
    if (platform::is_maximized("main")) {
        std::lock_guard lock(holder.mu);
        if (!holder.state) holder.state = MainWindowState{3, 0, 0, {}, {}, {}, true};
        // Only the flag changes, so the normal size recorded earlier survives.
        holder.state->maximized = true;
        return;
    }
    double scale = event.scale > 0 ? event.scale : 1.0;
    double w = event.inner.width / scale, h = event.inner.height / scale;
    // Sizes below the minimum are ignored, with one pixel of tolerance for scaling: with a minimum
    // of 800, 799.3 is recorded and 798 is not.
    if (w + 1 < min_w || h + 1 < min_h) return;
    MainWindowState s{3, w, h, {}, {}, {}, false};
    // Without a known monitor the offsets stay empty, and a later restore centres the window.
    if (auto m = platform::current_monitor("main")) {
        s.monitor = MonitorRef{m->name, m->area.x, m->area.y, m->area.width, m->area.height, m->scale};
        s.offset_x = event.inner.x - m->area.x;
        s.offset_y = event.inner.y - m->area.y;
    }
    std::lock_guard lock(holder.mu);
    holder.state = s;
}

}  // namespace tarnlex::shell
