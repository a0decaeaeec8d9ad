/*
 * Reacts to failures of the page's web process. The platform's failure is mapped to a kind, and
 * handle_process_failure logs it, updates the shared diagnostics state and returns an action. A
 * crash leads to a reload posted to the main loop, a crash storm to a forced exit with code 2, and
 * the other kinds to log lines alone.
 */
#include "shell/process_failure.h"

#include <chrono>
#include <cstdlib>

#include "core/file_logs.h"
#include "core/log.h"
#include "platform/main_loop.h"
#include "shell/diagnostics_state.h"
#include "shell/exit_hook.h"
#include "shell/limits.h"

namespace tarnlex::shell {
namespace {

constexpr std::string_view kTarget = "tarnlex_lib";

}  // namespace

FailureKind failure_kind(platform::WebProcessFailure f) {
    switch (f) {
    case platform::WebProcessFailure::Crashed:
    // Running out of memory is handled as a crash, so it counts towards the storm as well.
    case platform::WebProcessFailure::ExceededMemory: return FailureKind::RenderProcessExited;
    case platform::WebProcessFailure::Unresponsive: return FailureKind::RenderProcessUnresponsive;
    case platform::WebProcessFailure::TerminatedByApi: return FailureKind::Other;
    }
    // Reached for a value outside the listed enumerators.
    return FailureKind::Other;
}

// Starts the forced exit itself in a storm, but leaves the reload to the caller, which acts on the
// returned value.
FailureAction handle_process_failure(FailureKind kind, std::uint64_t now_s) {
    int k = static_cast<int>(kind);
    if (kind == FailureKind::RenderProcessUnresponsive) {
        core::startup_log("[ProcessFailed] 渲染进程未响应（等待自愈）");
        core::log::warn(kTarget, "WebView2 渲染进程未响应（等待自愈）");
        return FailureAction::LogOnly;
    }
    if (kind != FailureKind::RenderProcessExited) {
        core::startup_log(fmt::format("[ProcessFailed] 其他 kind={}", k));
        return FailureAction::LogOnly;
    }
    auto& state = diagnostics_state();
    if (count_crash(state, now_s)) {
        core::startup_log(fmt::format("[ProcessFailed] 60s 内 ≥3 次崩溃 kind={}，放弃 reload，异常退出让 watchdog 重启", k));
        core::log::error(kTarget, "WebView2 崩溃风暴 kind={}, 让 watchdog 接管重启", k);
        state.webview_dead = true;
        forced_exit_after(shell::limits::kForcedExitDelay, 2);
        return FailureAction::StormExit;
    }
    core::startup_log(fmt::format("[ProcessFailed] 渲染/GPU 进程崩溃 kind={}，触发 reload", k));
    core::log::warn(kTarget, "WebView2 渲染进程崩溃 kind={}, 自动 reload", k);
    std::uint64_t now_ms = unix_ms_now();
    // The 15 s limit in milliseconds, so the deadline is now_ms + 15000.
    std::uint64_t deadline = now_ms + static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(shell::limits::kReloadDeadline).count());
    // Raises both times but never lowers them, so a late thread can't undo a newer reload's
    // values. A failed exchange refreshes cur, and the loop stops once the stored value is at
    // least as large.
    for (auto* field : {&state.reload_deadline_ms, &state.reload_moment_ms}) {
        std::uint64_t value = field == &state.reload_deadline_ms ? deadline : now_ms;
        std::uint64_t cur = field->load();
        while (cur < value && !field->compare_exchange_weak(cur, value)) {
        }
    }
    return FailureAction::Reload;
}

void reload_after_process_failed() {
    // The reload is posted, so the window may be gone by the time this runs.
    if (!platform::window_exists("main")) return;
    platform::reload("main");
    core::startup_log("[ProcessFailed] reload 已派发");
}

void register_process_failed_handler(std::string_view label) {
    bool ok = platform::add_web_process_handler(label, [](platform::WebProcessFailure f) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        // A clock set before 1970 gives negative seconds, which would wrap to a huge unsigned
        // value; they become 0.
        if (handle_process_failure(failure_kind(f), secs < 0 ? 0 : static_cast<std::uint64_t>(secs)) ==
            FailureAction::Reload)
            platform::post_to_main(reload_after_process_failed);
    });
    if (!ok) {
        core::startup_log("[ProcessFailed] add_ProcessFailed 失败: 主窗口不存在");
        core::log::error(kTarget, "WebView2 add_ProcessFailed 失败: 主窗口不存在");
        return;
    }
    core::startup_log("[ProcessFailed] 监听已注册");
    core::log::info(kTarget, "WebView2 ProcessFailed 监听已注册");
}

}  // namespace tarnlex::shell
