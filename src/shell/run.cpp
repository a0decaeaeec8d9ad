#include <cstdio>

#include "core/crash_hook.h"
#include "core/file_logs.h"
#include "core/log.h"
#include "platform/automation.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "shell/build_failure.h"
#include "shell/context.h"
#include "shell/updater_operations.h"
#include "shell/diagnostics_state.h"
#include "shell/exit_hook.h"
#include "shell/ipc_bridge.h"
#include "shell/main_window_setup.h"
#include "shell/process_failure.h"
#include "shell/shell.h"
#include "shell/start_logs.h"
#include "tray/tray.h"
#include "window/geometry.h"
#include "window/native.h"

namespace fs = std::filesystem;

namespace tarnlex::shell {
namespace {

bool g_accept_automation = false;

}  // namespace

void accept_automation() { g_accept_automation = true; }

namespace {

// The tray and the window commands reach the application through these.
void install_window_hooks() {
    tray::tray_hooks().exit_app = [](int code) { exit_app(code, true); };
    tray::tray_hooks().data_dir = [] { return shell_services().data_dir; };
    window::window_hooks().exit_app = [](int code) { exit_app(code, true); };
    window::window_hooks().read_setting = [](std::string_view key) -> std::optional<std::string> {
        if (auto& read = shell_services().read_setting) return read(key);
        return std::nullopt;
    };
}

}  // namespace

ShellServices& shell_services() {
    static ShellServices services;
    return services;
}

int run(SetupHook setup, shell::CommandHandler commands) {
    core::install_crash_hook();
    (void)diagnostics_state();
    start_logs();
    core::log::init_file(core::log_dir());

    auto flag = core::gpu_disabled_flag_path();
    std::error_code ec;
    bool disable_gpu = flag && fs::exists(*flag, ec);
    if (disable_gpu) core::startup_log("「禁用 GPU 加速」已开启：本进程 WebKitGTK 关闭硬件加速（软件渲染）");

    auto context = shell::build_application_context(shell::EmbeddedAssets(shell::frontend_table()),
                                                      shell::scope_folders());
    if (!context) {
        return end_failed_start(fmt::format("generated context failed during creation: {}", context.error()));
    }
    const auto& ctx = **context;
    // The install command verifies against the built key; the check reads the settings afresh.
    updater::configure(shell::updater_config(ctx, std::nullopt));
    shell::install_ipc_bridge(ctx, std::move(commands));
    if (auto display = platform::init_display(); !display) {
        // Without a display there is no box to show; say so plainly and fail.
        core::startup_log(fmt::format("应用启动失败: {}", display.error()));
        std::fprintf(stderr, "[tarnlex] %s\n", display.error().c_str());
        // Not a crash: restarting without a display would fail the same way.
        write_graceful_exit_flag();
        return 1;
    }
    // Log-out, kill and service managers end the application the way a quit from the page does:
    // clean-ups run and the watchdog is told not to restart it.
    platform::on_quit_signals([] { exit_app(0, true); });
    core::startup_log(fmt::format("WebKitGTK: {}", platform::web_engine_version()));
    if (g_accept_automation) {
        core::startup_log("测试开关 --automation：允许 WebDriver 驱动主窗口");
        platform::allow_automation(std::string(shell::kMainLabel));
    }
    const shell::WindowConfig* main = ctx.window(shell::kMainLabel);
    window::set_main_definition(window::MainDefinition{main->width, main->height, main->min_width, main->min_height});
    install_window_hooks();
    if (auto created = platform::create_window(main_window_options(*main, disable_gpu)); !created) {
        return end_failed_start(created.error());
    }
    if (setup) {
        if (auto r = setup(); !r) {
            return end_failed_start(r.error());
        }
    }
    // Without a tray the window stays visible and reachable; the tray is never worth a failed start.
    if (auto tray_made = tray::create_tray(std::string(core::kVersion), shell_services().instance); !tray_made)
        core::log::error("tarnlex_lib::tray", "[tray] 创建系统托盘失败: {}", tray_made.error());
    setup_main_window();
    platform::show_window("main");

    platform::run_main_loop();
    ExitAction action = on_run_event(RunEvent::ExitRequested);
    for (auto& label : platform::window_labels()) platform::destroy_window(label);
    on_run_event(RunEvent::Exit);
    // The forced-exit thread also ends the process if the teardown stalls; returning the same
    // code keeps a quick teardown from ending it with another.
    if (action == ExitAction::Reexec) reexec_self();
    if (action == ExitAction::ForcedExit2) return 2;
    if (action == ExitAction::ForcedExit0) return 0;
    return requested_exit_code();
}

}  // namespace tarnlex::shell
