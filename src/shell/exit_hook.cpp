/*
 * Decides how the process ends and carries the end out. A close or quit goes through exit_app,
 * which stores the code and the user's intent and stops the main loop; on_run_event then runs the
 * clean-ups and picks one outcome: a forced exit, a re-exec, or the graceful flag. Window events
 * feed into this through the close setting, and focus gains trigger a throttled hook. The intent,
 * the exit code and the time of the last focus run are shared as globals.
 */
#include "shell/exit_hook.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/long_lived_child.h"
#include "core/proc_stat.h"
#include "core/text.h"
#include "platform/main_loop.h"
#include "shell/diagnostics_state.h"
#include "shell/limits.h"
#include "shell/shell.h"
#include "tray/tray.h"
#include "window/focus.h"
#include "window/native.h"

namespace tarnlex::shell {

namespace {

constexpr std::string_view kExitHookLogTarget = "tarnlex_lib";
std::atomic<bool> g_user_quit{false};
std::atomic<int> g_exit_code{0};
std::mutex g_focus_mu;
// Starts a minute in the past so that the first focus gain passes the interval check.
std::chrono::steady_clock::time_point g_last_focus_run =
    std::chrono::steady_clock::now() - std::chrono::seconds(60);

// This process's children now, from every thread's list.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    std::error_code ec;
    // With the error code passed in, a /proc that can't be opened gives an empty list instead of
    // an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;) out.push_back(pid);
    }
    return out;
}

// The web engine's processes end once the exec closes their connections, but as children the new
// run never started nobody would wait for them: they would stay as zombies. They end here first.
void end_web_engine_children() {
    std::vector<pid_t> engine;
    for (pid_t pid : own_children())
        if (auto stat = core::read_proc_stat(pid); stat && stat->comm.starts_with("WebKit")) engine.push_back(pid);
    // All get SIGTERM before any wait starts, so they shut down side by side and can share one
    // deadline.
    for (pid_t pid : engine) ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + shell::limits::kEngineExitWait;
    for (pid_t pid : engine) {
        // What is left of the shared 2 s: if the first process takes 1.5 s, the second gets 0.5 s.
        // Once the deadline has passed the value is negative and is clamped to 0, so the rest are
        // just polled before SIGKILL.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (core::wait_for_exit(pid, std::max(left, std::chrono::milliseconds(0)))) continue;
        ::kill(pid, SIGKILL);
        if (!core::wait_for_exit(pid, shell::limits::kEngineExitWait))
            core::log::warn(kExitHookLogTarget, "[shutdown] 重启前 Web 引擎进程 {} 未退出", pid);
    }
}

}  // namespace

void forced_exit_after(std::chrono::milliseconds delay, int code) {
    try {
        std::thread([delay, code] {
            std::this_thread::sleep_for(delay);
            // _Exit skips atexit handlers and static destructors, so the end can't hang in them,
            // but nothing is flushed or cleaned up here either.
            std::_Exit(code);
        }).detach();
    } catch (...) {
    }
}

void write_graceful_exit_flag() {
    const char* raw = std::getenv("TARNLEX_MAIN_SHUTDOWN_FLAG");
    // An unset or blank variable means that nobody waits for the flag, which is no error.
    if (!raw || core::trim(raw).empty()) return;
    std::string path = raw;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, "graceful-exit", 13) == 13;
    // Kept before close and the logging, either of which may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (ok) core::log::info(kExitHookLogTarget, "[shutdown] 写入退出标志: {}", path);
    else core::log::warn(kExitHookLogTarget, "[shutdown] 写入退出标志失败: {} ({})", path, std::strerror(err));
}

// Picks the outcome in order of precedence: dead web view, tray restart, re-exec, normal exit. The
// flag is written in the last case alone; the others return before it so that a watchdog doesn't
// take them for a finished run.
ExitAction on_run_event(RunEvent event) {
    // Runs for both kinds of event, ahead of the kind check, so a clean-up must bear being called
    // again if ExitRequested is followed by Exit.
    for (auto& cleanup : shell_services().exit_cleanups) cleanup();
    if (event != RunEvent::ExitRequested) return ExitAction::Nothing;

    // A quit the user chose is never a dead web view, whatever the heartbeats say.
    auto judgement = judge_webview(diagnostics_state(), unix_ms_now());
    if (!g_user_quit && judgement.dead()) {
        core::log::warn(kExitHookLogTarget, "[shutdown] WebView 死亡判定: {}", judgement.describe());
        core::log::error(kExitHookLogTarget, "[shutdown] 跳过 shutdown flag：WebView 已不可用，让 watchdog 重启");
        forced_exit_after(shell::limits::kForcedExitDelay, 2);
        return ExitAction::ForcedExit2;
    }
    if (tray::RESTART_REQUESTED) {
        core::log::info(kExitHookLogTarget, "[shutdown] 托盘重启请求：跳过 shutdown flag，exit(0) 让 watchdog 重启");
        forced_exit_after(shell::limits::kForcedExitDelay, 0);
        return ExitAction::ForcedExit0;
    }
    // The process lives on as its own new run, so this is no exit for a watchdog to learn of.
    if (tray::REEXEC_REQUESTED) {
        core::log::info(kExitHookLogTarget, "[shutdown] 应用自身重启：跳过 shutdown flag，拆除后重新执行本程序");
        return ExitAction::Reexec;
    }
    write_graceful_exit_flag();
    return ExitAction::WriteFlag;
}

void exit_app(int code, bool user_asked) {
    // Both values are stored before the loop is told to quit, so whatever runs after it sees them.
    if (user_asked) g_user_quit = true;
    g_exit_code = code;
    platform::quit_main_loop();
}

bool user_quit_requested() { return g_user_quit; }
int requested_exit_code() { return g_exit_code; }

// Replaces the process image with the same program and the same arguments. It returns only on
// failure, and after a failed execv the web engine's processes have already been ended.
void reexec_self() {
    const auto& args = shell_services().arguments;
    if (args.empty()) {
        core::log::error(kExitHookLogTarget, "[shutdown] 应用自身重启失败: 不知道启动参数");
        return;
    }
    std::vector<char*> argv;
    // The pointers refer to the strings held by shell_services(), which must stay unchanged until
    // execv; the list has to end with a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    end_web_engine_children();
    ::execv("/proc/self/exe", argv.data());
    core::log::error(kExitHookLogTarget, "[shutdown] 应用自身重启失败: {}", std::strerror(errno));
}

void on_main_window_event(const platform::WindowEvent& event, bool& prevent_close) {
    using platform::WindowEventKind;
    if (event.kind == WindowEventKind::Focused && event.focused) {
        window::repair_after_focus();
        // A focus gain arriving while another thread is still in the hook is dropped rather than
        // made to wait. The lock stays held through the hook call.
        std::unique_lock lock(g_focus_mu, std::try_to_lock);
        if (!lock) return;
        auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration_cast<std::chrono::seconds>(now - g_last_focus_run) < shell::limits::kFocusReconcileInterval)
            return;
        // Stamped before the hook runs, so a failed run also counts and is not retried until the
        // interval has passed.
        g_last_focus_run = now;
        if (auto& hook = shell_services().on_main_focus) {
            if (auto r = hook(); !r) core::log::warn(kExitHookLogTarget, "Focused reconcile_oauth 失败: {}", r.error());
        }
        return;
    }
    if (event.kind != WindowEventKind::CloseRequested) return;
    if (tray::RESTART_REQUESTED) {
        core::log::info(kExitHookLogTarget, "[close] RESTART_REQUESTED 命中，绕过 closeBehavior 直接 exit");
        prevent_close = true;
        // Passing true makes on_run_event skip the dead-view judgement and reach its tray restart
        // branch, which exits with 0.
        exit_app(0, true);
        return;
    }
    std::optional<std::string> setting;
    // Without a reader the setting stays empty, and close_action decides for that case too.
    if (auto& read = shell_services().read_setting) setting = read("app.closeBehavior");
    switch (window::close_action(setting)) {
    case window::CloseAction::Exit:
        prevent_close = true;   // the exit sequence closes the windows
        exit_app(0, true);
        break;
    case window::CloseAction::Ask:
        prevent_close = true;
        // The window stays open and the front-end is told to ask; the payload is the JSON text
        // null.
        platform::emit_to_all("show-close-dialog", "null");
        break;
    case window::CloseAction::Hide:
        prevent_close = true;
        window::hide_to_tray("main");
        break;
    }
}

}  // namespace tarnlex::shell
