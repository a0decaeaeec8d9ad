// The window commands: the main window's default geometry and its reset, what the desktop session
// allows, the native window operations on the calling window, and the keyboard focus repair.
#include <cmath>

#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/log.h"
#include "core/record_json.h"
#include "database/settings.h"
#include "ipc/registrar.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "window/desktop_session.h"
#include "window/focus.h"
#include "window/geometry.h"
#include "window/native.h"
#include "window/state.h"

namespace tarnlex::commands {
namespace {

// Logical pixels.
struct DefaultGeometry {
    // Fields match by position the braces in get_default_window_geometry, so their order matters:
    // reordering these equally typed members would swap values without a compile error.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Zero when the window definition yields no positive minimum width.
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
};
// The unnamed pointer is never read and only selects this overload by type. The strings are the
// JSON keys, which differ from the member names in minWidth and minHeight.
constexpr auto fields_of(const DefaultGeometry*) {
    using G = DefaultGeometry;
    return std::tuple{core::field("width", &G::width), core::field("height", &G::height),
                      core::field("minWidth", &G::min_width), core::field("minHeight", &G::min_height)};
}

}  // namespace

void register_window_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The window is reset before the saved geometry goes, so a failed reset returns early and
    // keeps the setting.
    reg.async("reset_main_window_size", args(db()), [](database::Database& db) -> Fallible<window::WindowReset> {
        auto reset = TRY(window::reset_main_window());
        // If this deletion fails, the command reports an error although the window has already
        // been reset.
        TRY_MSG(database::delete_setting(db.main(), "app.mainWindowState"));
        core::log::info("tarnlex_lib::commands::window_state", "[window-state] 已还原默认窗口大小，实际 {}x{}{}，已清除保存的几何",
                        reset.width, reset.height, reset.size_applied ? "" : "（桌面未采用所请求的尺寸）");
        return reset;
    });
    reg.sync("desktop_session_info", args(), [] { return window::desktop_session(); });
    reg.sync("get_default_window_geometry", args(), [] {
        const auto& definition = window::main_definition();
        auto [w, h] = window::main_default_size(definition);
        auto [min_w, min_h] = window::main_min_size(definition);
        // Converting a double outside the target's range is undefined, so the value is bounded
        // first. 640.9 becomes 640, -5 and NaN fail the comparison and become 0, and 5000000000
        // becomes 4294967295.
        auto clamp = [](double v) { return v > 0 ? static_cast<std::uint32_t>(std::min(v, 4294967295.0)) : 0u; };
        // Braces reject narrowing, so w and h must already have a type that fits std::uint32_t,
        // while the minimums get theirs from clamp.
        return core::record_json(DefaultGeometry{w, h, clamp(min_w), clamp(min_h)});
    });
    // The window to act on comes from the caller's own label, not from a named argument, here and
    // in the native commands below.
    reg.async("window_dispatch_healthy", args(ipc::params::window()),
              [](const ipc::CallingWindow& w) { return window::window_dispatch_healthy(w.label); });
    reg.async("window_native_minimize", args(ipc::params::window()),
              [](const ipc::CallingWindow& w) { return window::native_minimize(w.label); });
    reg.async("window_native_toggle_maximize", args(ipc::params::window()),
              [](const ipc::CallingWindow& w) { return window::native_toggle_maximize(w.label); });
    // The args list and the lambda's parameters stand in the same order, value first and window
    // second. Change both together.
    reg.async("window_native_set_always_on_top", args(boolean("value"), ipc::params::window()),
              [](bool value, const ipc::CallingWindow& w) { return window::native_set_always_on_top(w.label, value); });
    reg.async("window_native_close", args(ipc::params::window()),
              [](const ipc::CallingWindow& w) { return window::native_close(w.label); });
    reg.async("window_native_start_drag", args(ipc::params::window()),
              [](const ipc::CallingWindow& w) { return window::native_start_drag(w.label); });
    reg.async("window_native_state", args(ipc::params::window()),
              [](const ipc::CallingWindow& w) { return window::native_state(w.label); });
    reg.async("window_in_use", args(ipc::params::window()), [](const ipc::CallingWindow& w) { return window::window_in_use(w.label); });
    reg.async("ensure_webview_focus", args(), [] { return window::ensure_webview_focus(); });
    reg.async("sink_keyboard_focus_to_webview_host", args(), [] { return window::sink_keyboard_focus_to_webview_host(); });
}

}  // namespace tarnlex::commands
