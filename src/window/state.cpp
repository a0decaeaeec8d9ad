/*
 * Keeps the main window's geometry across runs as versioned JSON. Window events go through
 * record_snapshot into the holder, and StateSaver copies the holder out and writes it when it
 * changed. At start restore_main_window parses that text, lets resolve_target pick a monitor and a
 * rectangle, and applies them. Sizes are stored in logical pixels and offsets relative to the
 * monitor, so a record can be applied on a monitor with another scale or place. A reset goes its
 * own way: it posts apply_default_geometry to the main thread and polls for the resulting size.
 */
#include "window/state.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_json.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "platform/main_loop.h"
#include "window/geometry.h"
#include "window/limits.h"
#include "window/main_thread.h"

namespace tarnlex::window {
namespace {

constexpr std::string_view kStateTarget = "tarnlex_lib::services::window_state";

// A missing key and a null both give none, while a value of the wrong type throws and ends up in
// the catch of parse_main_window_state.
template <class T>
std::optional<T> optional_field(const nlohmann::json& j, const char* key) {
    // contains has to come first, because operator[] on a const json object with a missing key is
    // undefined behaviour.
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return j[key].get<T>();
}

// Reads either an object or an array in the order name, x, y, width, height, scale. Only the name
// may be null; anything else missing throws through at().
MonitorRef monitor_from(const nlohmann::json& m) {
    MonitorRef r;
    if (m.is_array()) {
        r.name = m.at(0).is_null() ? std::nullopt : std::optional(m.at(0).get<std::string>());
        r.x = m.at(1).get<int>(), r.y = m.at(2).get<int>();
        r.width = m.at(3).get<std::uint32_t>(), r.height = m.at(4).get<std::uint32_t>();
        r.scale = m.at(5).get<double>();
        return r;
    }
    r.name = optional_field<std::string>(m, "name");
    r.x = m.at("x").get<int>(), r.y = m.at("y").get<int>();
    r.width = m.at("width").get<std::uint32_t>(), r.height = m.at("height").get<std::uint32_t>();
    r.scale = m.at("scale").get<double>();
    return r;
}

// Name and scale are not compared, so a monitor whose scale was changed can still be recognised by
// its place.
bool same_place(const platform::MonitorInfo& m, const MonitorRef& r) {
    return m.area.x == r.x && m.area.y == r.y && m.area.width == static_cast<int>(r.width) &&
           m.area.height == static_cast<int>(r.height);
}

// An empty name becomes none, so resolve_target skips its name passes for such a monitor.
std::optional<std::string> name_of(const platform::MonitorInfo& m) {
    return m.name.empty() ? std::nullopt : std::optional(m.name);
}

void apply_target(const RestoreTarget& t) {
    // Wayland does not let a client place its windows; only the size is restored there.
    if (!platform::is_wayland()) platform::set_outer_position(kMainLabel, t.rect.x, t.rect.y);
    platform::set_inner_size(kMainLabel, t.rect.width, t.rect.height);
}

}  // namespace

Fallible<MainWindowState> parse_main_window_state(std::string_view text) {
    auto j = core::parse_json(text);
    if (j.is_discarded() || !(j.is_object() || j.is_array()))
        return std::unexpected(AppError::json("not a JSON object").display());
    try {
        MainWindowState s;
        if (j.is_array()) {
            s.v = j.at(0).get<std::uint32_t>();
            s.width = j.at(1).get<double>();
            s.height = j.at(2).get<double>();
            // The first three elements are required, but the later ones may be null or cut off at
            // the end. For those this gives a null pointer and the field keeps its default.
            auto at = [&](std::size_t i) { return i < j.size() && !j[i].is_null() ? &j[i] : nullptr; };
            if (auto* v = at(3)) s.offset_x = v->get<int>();
            if (auto* v = at(4)) s.offset_y = v->get<int>();
            if (auto* v = at(5)) s.monitor = monitor_from(*v);
            if (auto* v = at(6)) s.maximized = v->get<bool>();
            return s;
        }
        // A record without v parses as version 0, which restore_main_window then refuses as older
        // than 3.
        s.v = optional_field<std::uint32_t>(j, "v").value_or(0);
        s.width = j.at("width").get<double>();
        s.height = j.at("height").get<double>();
        s.offset_x = optional_field<int>(j, "offset_x");
        s.offset_y = optional_field<int>(j, "offset_y");
        if (j.contains("monitor") && !j["monitor"].is_null()) s.monitor = monitor_from(j["monitor"]);
        s.maximized = optional_field<bool>(j, "maximized").value_or(false);
        return s;
    } catch (const nlohmann::json::exception& e) {
        // Catches wrong types, missing keys and short arrays, those from monitor_from included, so
        // a damaged setting comes back as an error value.
        return std::unexpected(AppError::json(e.what()).display());
    }
}

constexpr auto fields_of(const MonitorRef*) {
    using M = MonitorRef;
    return std::tuple{core::field("name", &M::name).absent_omitted(), core::field("x", &M::x), core::field("y", &M::y),
                      core::field("width", &M::width),  core::field("height", &M::height), core::field("scale", &M::scale)};
}
// These keys must stay the ones parse_main_window_state looks up. A renamed width would make every
// later parse fail, and a renamed optional field would silently fall back to its default.
constexpr auto fields_of(const MainWindowState*) {
    using S = MainWindowState;
    return std::tuple{core::field("v", &S::v),
                      core::field("width", &S::width),
                      core::field("height", &S::height),
                      core::field("offset_x", &S::offset_x).absent_omitted(),
                      core::field("offset_y", &S::offset_y).absent_omitted(),
                      core::field("monitor", &S::monitor).absent_omitted(),
                      core::field("maximized", &S::maximized)};
}

std::string main_window_state_json(const MainWindowState& s) { return core::dump_json(core::record_json(s)); }

// Tries the strictest match first and stops at the first hit: name and place, name alone, place
// alone, the primary monitor, then the first in the list. The first pass tells apart two monitors
// with the same name, and the third finds a monitor that now reports another name.
std::optional<RestoreTarget> resolve_target(const MainWindowState& s, const std::vector<platform::MonitorInfo>& ms) {
    if (ms.empty()) return std::nullopt;
    std::optional<std::size_t> found;
    if (s.monitor && s.monitor->name) {
        for (std::size_t i = 0; i < ms.size() && !found; ++i)
            if (ms[i].name == *s.monitor->name && same_place(ms[i], *s.monitor)) found = i;
        for (std::size_t i = 0; i < ms.size() && !found; ++i)
            if (ms[i].name == *s.monitor->name) found = i;
    }
    if (s.monitor)
        for (std::size_t i = 0; i < ms.size() && !found; ++i)
            if (same_place(ms[i], *s.monitor)) found = i;
    // Taken before the fallback to the primary monitor, because the saved offsets only make sense
    // on the monitor they were measured on. An unmatched record is centred instead.
    bool matched = found.has_value();
    if (!found)
        for (std::size_t i = 0; i < ms.size() && !found; ++i)
            if (ms[i].primary) found = i;
    const auto& m = ms[found.value_or(0)];
    std::optional<std::pair<int, int>> position;
    // A monitor starting at x 1920 with a saved offset of 100 gives 2020. With either offset
    // absent the window is centred.
    if (matched && s.offset_x && s.offset_y) position = std::pair{m.area.x + *s.offset_x, m.area.y + *s.offset_y};
    // A logical 1000 x 700 at scale 1.5 becomes 1500 x 1050 before centered_rect limits it to the
    // area.
    return RestoreTarget{name_of(m), m.scale,
                         centered_rect(m, position, to_physical(s.width, m.scale), to_physical(s.height, m.scale)),
                         matched};
}

Fallible<DefaultPlacement> apply_default_geometry() {
    auto [w, h] = main_default_size(main_definition());
    if (!platform::window_exists(kMainLabel)) return std::unexpected(core::say("browser.main_window_missing", "主窗口不存在"));
    // The maximised state is left first, so that the size below is asked of a normal window.
    if (platform::is_maximized(kMainLabel)) platform::unmaximize_window(kMainLabel);
    const bool placeable = !platform::is_wayland();
    auto monitor = current_monitor_area(kMainLabel);
    if (!monitor) {
        // Without a monitor there is no scale to convert with and no area to fit into, so the
        // logical size is handed over as it is.
        platform::set_logical_size(kMainLabel, static_cast<int>(w), static_cast<int>(h));
        if (placeable) platform::center_window(kMainLabel);
        return DefaultPlacement{w, h, placeable};
    }
    double s = monitor->scale;
    auto rect = centered_rect(*monitor, std::nullopt, to_physical(w, s), to_physical(h, s));
    platform::set_inner_size(kMainLabel, rect.width, rect.height);
    if (placeable) platform::set_outer_position(kMainLabel, rect.x, rect.y);
    // Converted back from the fitted rectangle, so the caller compares with what could fit. For
    // 1520 x 880 in a 1280 x 700 area at scale 1 this answers 1280 x 700.
    return DefaultPlacement{static_cast<std::uint32_t>(std::lround(rect.width / s)),
                            static_cast<std::uint32_t>(std::lround(rect.height / s)), placeable};
}

constexpr auto fields_of(const WindowReset*) {
    using R = WindowReset;
    return std::tuple{core::field("width", &R::width), core::field("height", &R::height),
                      core::field("sizeApplied", &R::size_applied), core::field("centred", &R::centred)};
}
nlohmann::ordered_json to_json(const WindowReset& reset) { return core::record_json(reset); }
core::RecordType record_type(const WindowReset*) { return core::record_type_of<WindowReset>("WindowReset"); }

// Belongs on a worker thread: its sleeps would otherwise hold up the main loop that has to process
// the resize.
Fallible<WindowReset> reset_main_window() {
    auto asked = on_main<Fallible<DefaultPlacement>>(apply_default_geometry, limits::kDispatchProbeTimeout);
    if (!asked) return std::unexpected(core::say("browser.main_window_silent", "主窗口无响应"));
    const DefaultPlacement want = TRY(std::move(*asked));
    // A desktop may refuse a size or give another (a tiled or maximised window): the answer is
    // what the window has once the desktop applied it, never only what was asked.
    auto now = [] {
        // A main loop that did not answer and a missing window both come out as none here.
        // Dividing by the scale makes the size comparable with the logical one asked for.
        return on_main<std::optional<std::pair<double, double>>>(
                   [] -> std::optional<std::pair<double, double>> {
                       auto rect = platform::inner_rect(kMainLabel);
                       if (!rect) return std::nullopt;
                       double s = platform::scale_factor(kMainLabel).value_or(1.0);
                       return std::pair{rect->width / s, rect->height / s};
                   },
                   limits::kDispatchProbeTimeout)
            .value_or(std::nullopt);
    };
    auto reached = [&](const std::pair<double, double>& size) {
        // One logical pixel of slack absorbs rounding: 1333 physical pixels at scale 1.5 are
        // 888.67, while the size asked for was reported as 889.
        return std::abs(size.first - want.width) <= 1 && std::abs(size.second - want.height) <= 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + limits::kResizeAnswerWait;
    auto size = now();
    // The deadline is checked between looks, and one look may itself wait for the main loop, so
    // the total can exceed 2000 ms. Running out of time is not an error; size_applied reports it
    // as false.
    while (size && !reached(*size) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(limits::kResizeAnswerPoll);
        size = now();
    }
    if (!size) return std::unexpected(core::say("browser.main_window_missing", "主窗口不存在"));
    return WindowReset{static_cast<std::uint32_t>(std::lround(size->first)), static_cast<std::uint32_t>(std::lround(size->second)),
                       reached(*size), want.centred};
}

// Calls the platform directly, so it has to run on the main thread.
std::string restore_main_window(const std::optional<std::string>& setting) {
    if (!setting) return {};
    auto parsed = parse_main_window_state(*setting);
    if (!parsed) {
        core::log::warn(kStateTarget, "[window-state] 解析失败，回退默认尺寸: {}", parsed.error());
        return {};
    }
    const MainWindowState& s = *parsed;
    // Older records count in physical pixels, which cannot be read reliably across monitors of
    // different scales.
    if (s.v < 3) {
        core::log::warn(kStateTarget, "[window-state] 丢弃旧版本记录 v{}（物理像素语义，混合 DPI 多屏下无法安全解读），回退默认尺寸", s.v);
        return {};
    }
    // Must come before any use of the size, since record_snapshot can store a maximised record
    // with a width and height of 0.
    if (s.maximized) {
        platform::maximize_window(kMainLabel);
        return "窗口几何: 还原为最大化";
    }
    auto target = resolve_target(s, platform::monitors());
    if (!target) return "窗口几何: 取不到显示器信息，保持默认尺寸";
    apply_target(*target);
    std::string note;
    // The window may land on another monitor than the one chosen. If that one's scale differs, the
    // size is worked out once more for it alone: a logical width of 1000 changes from 1500 at
    // scale 1.5 to 1000 at scale 1.
    if (auto now = current_monitor_area(kMainLabel); now && std::abs(now->scale - target->scale) > limits::kScaleEpsilon) {
        // A list of one monitor is never empty, so there is always a target to dereference.
        auto again = resolve_target(s, {*now});
        apply_target(*again);
        note = fmt::format("；实际落在缩放 {} 的屏上，已按该屏重算为 {}x{}", now->scale, again->rect.width, again->rect.height);
    }
    return fmt::format("窗口几何: 还原 逻辑 {}x{} → 物理 {}x{} @ ({},{})，屏 {}{}{}", s.width, s.height, target->rect.width,
                       target->rect.height, target->rect.x, target->rect.y, target->name.value_or("<未命名>"),
                       target->matched ? "" : "（上次那块屏不在了，落主屏居中）", note);
}

void record_snapshot(WindowStateHolder& holder, const platform::WindowEvent& event, double min_w, double min_h) {
    using platform::WindowEventKind;
    if (event.kind != WindowEventKind::Resized && event.kind != WindowEventKind::Moved &&
        event.kind != WindowEventKind::ScaleChanged)
        return;
    // A minimised window leaves the holder as it is, which preserves the last usable geometry.
    if (platform::is_minimized(kMainLabel)) return;
    if (platform::is_maximized(kMainLabel)) {
        std::lock_guard lock(holder.mu);
        // Only the flag changes when a record exists, so the last normal size and place survive.
        // Without one, zeros stand in for the unknown size.
        if (!holder.state) holder.state = MainWindowState{3, 0, 0, {}, {}, {}, true};
        holder.state->maximized = true;
        return;
    }
    double scale = event.scale > 0 ? event.scale : 1.0;
    double w = event.inner.width / scale, h = event.inner.height / scale;
    // With a minimum width of 900, a width of 899 is still recorded and 898.5 is dropped.
    if (w + limits::kMinSizeTolerance < min_w || h + limits::kMinSizeTolerance < min_h) return;
    MainWindowState s{3, w, h, {}, {}, {}, false};
    // When no monitor is found, the monitor and both offsets stay absent, and a later restore
    // centres the window on the primary or first monitor.
    if (auto m = platform::current_monitor(kMainLabel)) {
        s.monitor = MonitorRef{name_of(*m), m->area.x, m->area.y, static_cast<std::uint32_t>(m->area.width),
                               static_cast<std::uint32_t>(m->area.height), m->scale};
        s.offset_x = event.inner.x - m->area.x;
        s.offset_y = event.inner.y - m->area.y;
    }
    // Locked only for the assignment, after the platform queries, so the saver is not kept waiting
    // by them.
    std::lock_guard lock(holder.mu);
    holder.state = s;
}

StateSaver::StateSaver(WindowStateHolder& holder, Writer write) : holder_(holder), write_(std::move(write)) {}

// The thread must be joined before the members it uses go away, and destroying a joinable
// std::thread would end the process.
StateSaver::~StateSaver() { stop(); }

bool StateSaver::save_if_changed() {
    std::optional<MainWindowState> now;
    {
        // The record is copied out so that a slow write does not block the listener on the
        // holder's lock.
        std::lock_guard lock(holder_.mu);
        now = holder_.state;
    }
    // A maximised record may have no size, but a normal one needs a positive width.
    if (!now || (!now->maximized && !(now->width > 0))) return false;
    // Rounds from the thread and the exit's last round never overlap.
    std::lock_guard saved(saved_mu_);
    // last_saved_ starts empty, so the first usable record is written even if the setting already
    // holds the same one.
    if (last_saved_ == now) return false;
    if (auto r = write_(main_window_state_json(*now)); !r) {
        core::log::warn("tarnlex_lib", "[window-state] 保存失败: {}", r.error());
        return false;
    }
    // Set only after a successful write, so a failed one is tried again in the next round.
    last_saved_ = now;
    return true;
}

void StateSaver::start() {
    // A second call while the thread exists does nothing. stopping_ is not cleared anywhere, so a
    // saver serves for one start and one stop.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        std::unique_lock lock(stop_mu_);
        // wait_for answers false when the interval has passed, which runs a round, and true once
        // stopping_ is set, which ends the loop. It tests the flag before sleeping, so a stop that
        // came earlier is noticed.
        while (!stop_cv_.wait_for(lock, limits::kSaveInterval, [this] { return stopping_; })) {
            // Released during the write so that stop() can set its flag without waiting for it.
            lock.unlock();
            save_if_changed();
            lock.lock();
        }
    });
}

void StateSaver::stop() {
    {
        // Setting the flag under the mutex keeps the thread from missing the wake-up between its
        // test and its sleep.
        std::lock_guard lock(stop_mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // Waits for a round in progress but saves nothing itself; a last round needs its own call of
    // save_if_changed.
    if (thread_.joinable()) thread_.join();
}

}  // namespace tarnlex::window
