#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/crash_hook.h"
#include "core/file_logs.h"
#include "core/log.h"
#include "platform/automation.h"
#include "platform/main_loop.h"
#include "platform/message_box.h"
#include "platform/window.h"
#include "shell/context.h"
#include "shell/diagnostics_state.h"
#include "shell/exit_hook.h"
#include "shell/ipc_bridge.h"
#include "shell/main_window.h"
#include "shell/process_failure.h"
#include "shell/shell.h"

namespace fs = std::filesystem;

namespace tarnlex::lib {
namespace {

constexpr std::string_view kTarget = "tarnlex_lib";

bool inside(const fs::path& dir, const fs::path& base) {
    auto d = dir.lexically_normal(), b = base.lexically_normal();
    auto [bi, di] = std::mismatch(b.begin(), b.end(), d.begin(), d.end());
    return bi == b.end() || (bi != b.end() && bi->empty() && std::next(bi) == b.end());
}

void start_logs() {
    rotate_startup_log();
    startup_log("=== Tarnlex 启动 ===");
    startup_log(fmt::format("版本: {}", kVersion));
    auto dir = log_dir();
    std::fprintf(stderr, "[tarnlex] 日志目录: %s\n", dir.c_str());
    startup_log(fmt::format("日志目录: {}", dir.string()));
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (!ec && inside(dir, tmp)) {
        std::string warning = fmt::format(
            "警告：家目录解析失败，日志已降级写入临时目录（会被系统定期清理）：{}。可设环境变量 TARNLEX_LOG_DIR 指定一个固定位置。",
            dir.string());
        std::fprintf(stderr, "[tarnlex] %s\n", warning.c_str());
        startup_log(warning);
    }
    forensics_log(fmt::format("=== 启动 v{} ===", kVersion));
    startup_log("fix_path_env: PATH 已修复");
}

// A shell that could not be built: the start-up log, the panic log, a box and stderr.
void report_build_failure(const std::string& error) {
    startup_log(fmt::format("应用启动失败: {}", error));
    auto dir = log_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto panic_log = dir / "tarnlex-panic.log";
    std::string line = fmt::format("[{}] RUN ERROR: {}\n", local_timestamp_ms(), error);
    if (int fd = ::open(panic_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
    platform::show_error_box("启动错误", fmt::format("Tarnlex 启动失败:\n\n{}\n\n诊断日志已保存到:\n{}\n{}", error,
                                                     (dir / "tarnlex-startup.log").string(), panic_log.string()));
    std::fprintf(stderr, "%s\n", error.c_str());
}

platform::WindowOptions main_window_options(const context::WindowConfig& w, bool disable_gpu) {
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

// The main window's part of the set-up: geometry, state tracking, recovery and close handling.
void setup_main_window(const context::WindowConfig& config) {
    startup_log("主窗口获取成功");
    std::optional<std::string> saved;
    if (auto& read = shell_services().read_setting) saved = read("app.mainWindowState");
    if (auto text = restore_main_window(saved); !text.empty()) startup_log(text);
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

bool g_accept_automation = false;

}  // namespace

void accept_automation() { g_accept_automation = true; }

ShellServices& shell_services() {
    static ShellServices services;
    return services;
}

int run(SetupHook setup, shell::CommandHandler commands) {
    install_crash_hook();
    (void)diagnostics_state();
    start_logs();
    log::init_file(log_dir());

    auto flag = gpu_disabled_flag_path();
    std::error_code ec;
    bool disable_gpu = flag && fs::exists(*flag, ec);
    if (disable_gpu) startup_log("「禁用 GPU 加速」已开启：本进程 WebKitGTK 关闭硬件加速（软件渲染）");

    auto context = context::build_application_context(embedded_assets::EmbeddedAssets(embedded_assets::frontend_table()),
                                                      context::scope_folders());
    if (!context) {
        report_build_failure(fmt::format("generated context failed during creation: {}", context.error().display()));
        return 0;
    }
    const auto& ctx = **context;
    shell::install_ipc_bridge(ctx, std::move(commands));
    if (auto display = platform::init_display(); !display) {
        // Without a display there is no box to show; say so plainly and fail.
        startup_log(fmt::format("应用启动失败: {}", display.error()));
        std::fprintf(stderr, "[tarnlex] %s\n", display.error().c_str());
        // Not a crash: restarting without a display would fail the same way.
        write_graceful_exit_flag();
        return 1;
    }
    startup_log(fmt::format("WebKitGTK: {}", platform::web_engine_version()));
    if (g_accept_automation) {
        startup_log("测试开关 --automation：允许 WebDriver 驱动主窗口");
        platform::allow_automation(std::string(context::kMainLabel));
    }
    const context::WindowConfig* main = ctx.window(context::kMainLabel);
    if (auto created = platform::create_window(main_window_options(*main, disable_gpu)); !created) {
        report_build_failure(created.error());
        return 0;
    }
    if (setup) {
        if (auto r = setup(); !r) {
            report_build_failure(r.error());
            return 0;
        }
    }
    setup_main_window(*main);
    platform::show_window("main");

    platform::run_main_loop();
    ExitAction action = on_run_event(RunEvent::ExitRequested);
    for (auto& label : platform::window_labels()) platform::destroy_window(label);
    on_run_event(RunEvent::Exit);
    // The forced-exit thread also ends the process if the teardown stalls; returning the same
    // code keeps a quick teardown from ending it with another.
    if (action == ExitAction::ForcedExit2) return 2;
    if (action == ExitAction::ForcedExit0) return 0;
    return requested_exit_code();
}

}  // namespace tarnlex::lib
