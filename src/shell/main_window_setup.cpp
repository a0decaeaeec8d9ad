#include "shell/main_window_setup.h"

#include <fmt/format.h>

#include "core/file_logs.h"
#include "platform/uri_schemes.h"
#include "shell/exit_hook.h"
#include "shell/main_window.h"
#include "shell/process_failure.h"
#include "shell/shell.h"

namespace tarnlex::shell {

platform::WindowOptions main_window_options(const shell::WindowConfig& w, bool disable_gpu) {
    platform::WindowOptions o;
    o.label = w.label;
    o.title = w.title;
    o.url = fmt::format("{}/{}", platform::kAppOrigin, w.url);
    o.width = w.width, o.height = w.height, o.min_width = w.min_width, o.min_height = w.min_height;
    o.center = w.center;
    o.visible = w.visible;
    o.decorations = w.decorations;
    o.resizable = w.resizable;
    o.background = {w.background_color.r, w.background_color.g, w.background_color.b, w.background_color.a};
    o.disable_gpu = disable_gpu;
    return o;
}

void setup_main_window(const shell::WindowConfig& config) {
    core::startup_log("主窗口获取成功");
    std::optional<std::string> saved;
    if (auto& read = shell_services().read_setting) saved = read("app.mainWindowState");
    if (auto text = restore_main_window(saved); !text.empty()) core::startup_log(text);
    static WindowStateHolder holder;
    platform::add_window_event_handler("main", [min_w = config.min_width, min_h = config.min_height](
                                                   const platform::WindowEvent& e, bool&) {
        record_window_state(holder, e, min_w, min_h);
    });
    register_process_failed_handler("main");
    platform::add_window_event_handler("main", on_main_window_event);
    platform::add_window_event_handler("main", [](const platform::WindowEvent& e, bool&) {
        // The main window gone means the application is done.
        if (e.kind == platform::WindowEventKind::Destroyed) exit_app(requested_exit_code(), user_quit_requested());
    });
}

}  // namespace tarnlex::shell
