#include "shell/main_window_setup.h"

#include <fmt/format.h>

#include "core/file_logs.h"
#include "power/keep_awake.h"
#include "platform/uri_schemes.h"
#include "shell/exit_hook.h"
#include "window/focus.h"
#include "window/geometry.h"
#include "window/state.h"
#include "shell/process_failure.h"
#include "shell/shell.h"

namespace tarnlex::shell {

platform::WindowOptions main_window_options(const shell::WindowConfig& w, bool disable_gpu) {
    platform::WindowOptions o;
    o.label = w.label;
    o.title = w.title;
    o.url = fmt::format("{}/{}", platform::kAppOrigin, w.url);
    o.own_origin = std::string(platform::kAppOrigin);
    o.width = w.width, o.height = w.height, o.min_width = w.min_width, o.min_height = w.min_height;
    o.center = w.center;
    o.visible = w.visible;
    o.decorations = w.decorations;
    o.resizable = w.resizable;
    o.background = {w.background_color.r, w.background_color.g, w.background_color.b, w.background_color.a};
    o.disable_gpu = disable_gpu;
    return o;
}

void setup_main_window() {
    core::startup_log("主窗口获取成功");
    std::optional<std::string> saved;
    if (auto& read = shell_services().read_setting) saved = read("app.mainWindowState");
    if (auto text = window::restore_main_window(saved); !text.empty()) core::startup_log(text);
    // Nothing saved (or nothing usable): the configured size may be wider than this screen.
    else if (auto size = window::apply_default_geometry(); size)
        core::startup_log(fmt::format("窗口几何: 默认尺寸适配工作区 {}x{}", size->width, size->height));
    // Both live for the process; the exit saves the last geometry and stops the saver.
    static window::WindowStateHolder holder;
    static window::StateSaver saver(holder, [](const std::string& json) -> Fallible<void> {
        auto& write = shell_services().write_setting;
        if (!write) return std::unexpected(std::string("数据库不可用"));
        return write("app.mainWindowState", json);
    });
    auto [min_w, min_h] = window::main_min_size(window::main_definition());
    platform::add_window_event_handler("main", [min_w, min_h](const platform::WindowEvent& e, bool&) {
        window::record_snapshot(holder, e, min_w, min_h);
    });
    saver.start();
    shell_services().exit_cleanups.push_back([min_w, min_h] {
        saver.stop();
        // The last move may not have reached the listener before the loop ended.
        if (auto rect = platform::inner_rect("main"))
            window::record_snapshot(holder, {platform::WindowEventKind::Moved, *rect, platform::scale_factor("main").value_or(1.0)},
                                    min_w, min_h);
        saver.save_if_changed();
    });
    // The sleep inhibitor ends with the application, whoever still held it.
    shell_services().exit_cleanups.push_back([] { power::keep_awake().release_all(); });
    register_process_failed_handler("main");
    platform::add_window_event_handler("main", on_main_window_event);
    platform::add_window_event_handler("main", [](const platform::WindowEvent& e, bool&) {
        // The main window gone means the application is done.
        if (e.kind == platform::WindowEventKind::Destroyed) exit_app(requested_exit_code(), user_quit_requested());
    });
    window::start_focus_watchdog();
}

}  // namespace tarnlex::shell
