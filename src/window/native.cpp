/*
 * Carries out the window commands by posting small closures to the main thread and turning a
 * silent main loop or an absent window into an error message. Commands without a result return a
 * placeholder bool that done() drops. Closing "main" takes another path: it reads a setting
 * through the hooks and then exits, asks the page or hides the window. The hooks are one shared
 * object without a lock, so they must be filled in before commands run.
 */
#include "window/native.h"

#include "core/file_logs.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "ipc/events.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "window/geometry.h"
#include "window/limits.h"
#include "window/main_thread.h"

namespace tarnlex::window {

constexpr auto fields_of(const NativeWindowState*) {
    using R = NativeWindowState;
    return std::tuple{core::field("minimized", &R::minimized), core::field("maximized", &R::maximized),
                      core::field("alwaysOnTop", &R::always_on_top)};
}
nlohmann::ordered_json to_json(const NativeWindowState& state) { return core::record_json(state); }
core::RecordType record_type(const NativeWindowState*) { return core::record_type_of<NativeWindowState>("NativeWindowState"); }

namespace {

constexpr std::string_view kNativeLogTarget = "tarnlex_lib::commands::window_native";

// Runs fn on the main thread for an existing window; the window's absence or a main loop that
// never ran the work is the handle lookup's failure.
template <class T>
Fallible<T> with_window(const std::string& label, std::function<T()> fn) {
    // Two optionals are nested here: the outer one is empty when the wait timed out, the inner one
    // when the window does not exist. The label and fn are captured by value because the posted
    // task can still run after the wait has ended and the caller has returned.
    auto r = on_main<std::optional<T>>(
        [label, fn = std::move(fn)]() -> std::optional<T> {
            // The check runs in the same main-thread task as fn, so no other posted task can
            // remove the window in between.
            if (!platform::window_exists(label)) return std::nullopt;
            return fn();
        },
        limits::kDispatchProbeTimeout);
    if (!r) return std::unexpected(core::say("window.handle_unanswered", "获取窗口句柄失败: 主线程未响应"));
    if (!*r) return std::unexpected(core::say("window.handle_missing", "获取窗口句柄失败: 窗口 {label} 不存在", {label}));
    return std::move(**r);
}

Fallible<void> done(Fallible<bool> r) {
    TRY(std::move(r));
    return {};
}

}  // namespace

WindowHooks& window_hooks() {
    static WindowHooks hooks;
    return hooks;
}

// Only an absent setting counts as "ask". A stored value such as "Quit" matches neither word and
// hides the window.
CloseAction close_action(const std::optional<std::string>& setting) {
    std::string value = setting.value_or("ask");
    if (value == "quit") return CloseAction::Exit;
    if (value == "ask") return CloseAction::Ask;
    return CloseAction::Hide;
}

void hide_to_tray(std::string_view label) {
    if (platform::tray_host_available()) platform::hide_window(label);
    else platform::minimize_window(label);
}

Fallible<void> native_minimize(const std::string& label) {
    return done(with_window<bool>(label, [label] {
        platform::minimize_window(label);
        return true;
    }));
}

Fallible<void> native_toggle_maximize(const std::string& label) {
    return done(with_window<bool>(label, [label] {
        // State and change share one task, so another posted toggle cannot slip in between the
        // two.
        if (platform::is_maximized(label)) platform::unmaximize_window(label);
        else platform::maximize_window(label);
        return true;
    }));
}

Fallible<void> native_set_always_on_top(const std::string& label, bool value) {
    return done(with_window<bool>(label, [label, value] {
        platform::set_keep_above(label, value);
        return true;
    }));
}

Fallible<void> native_close(const std::string& label) {
    if (label != kMainLabel) {
        // Any other window is simply closed; the setting is not read.
        (void)with_window<bool>(label, [label] {
            platform::destroy_window(label);
            return true;
        });
        return {};
    }
    std::optional<std::string> setting;
    // Without the hook the setting stays absent, which close_action turns into Ask.
    if (auto& read = window_hooks().read_setting) setting = read("app.closeBehavior");
    switch (close_action(setting)) {
    case CloseAction::Exit:
        // The hook runs on the calling thread, not through with_window.
        if (auto& exit = window_hooks().exit_app) exit(0);
        return {};
    case CloseAction::Ask:
        // Success here means only that the question was sent; the window stays open.
        ipc::emit("show-close-dialog", nullptr);
        return {};
    case CloseAction::Hide:
        return done(with_window<bool>(label, [label] {
            hide_to_tray(label);
            return true;
        }));
    }
    return {};
}

Fallible<void> native_start_drag(const std::string& label) {
    return done(with_window<bool>(label, [label] {
        platform::start_move_drag(label);
        return true;
    }));
}

Fallible<NativeWindowState> native_state(const std::string& label) {
    return with_window<NativeWindowState>(label, [label] {
        // The three flags are read in one task, with no other main-loop work between them.
        return NativeWindowState{platform::is_minimized(label), platform::is_maximized(label),
                                 platform::is_keep_above(label)};
    });
}

Fallible<bool> window_in_use(const std::string& label) {
    return with_window<bool>(label, [label] {
        if (platform::is_minimized(label) || !platform::is_visible(label)) return false;
        // The label's window must be shown, but the focus may be on any window of the application,
        // so "main" counts as in use while another of its windows is active.
        for (const auto& l : platform::window_labels())
            if (platform::is_active(l)) return true;
        return false;
    });
}

bool window_dispatch_healthy(const std::string& label) {
    // From a worker this can block for up to 3000 ms. On the main thread on_main runs the probe
    // inline, so the answer is true at once.
    auto ran = on_main<bool>([] { return true; }, limits::kDispatchProbeTimeout);
    if (ran) return true;
    core::log::warn(kNativeLogTarget, "[window_native] 窗口 {} 的事件循环派发链路失效，前端将切换到原生兜底路径", label);
    core::forensics_log(fmt::format("[WINDOW-DISPATCH-DEAD] label={} 窗口操作派发链路失效，切原生兜底", label));
    return false;
}

}  // namespace tarnlex::window
