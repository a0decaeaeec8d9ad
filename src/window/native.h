#pragma once
// The window commands that act on the calling window: minimise, maximise, keep on top, close by
// the close behaviour, a drag, its state, whether it is in use and whether the main loop still
// dispatches. Each runs its GTK work on the main thread and may be called from any thread.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_type.h"

namespace tarnlex::window {

// What the window commands need of the application around them; set once at start.
struct WindowHooks {
    // A setting's value; none when unset, unreadable or without a database.
    std::function<std::optional<std::string>(std::string_view key)> read_setting;
    // Ends the application with this exit code (a quit the user chose).
    std::function<void(int code)> exit_app;
};
WindowHooks& window_hooks();

// `app.closeBehavior` for a close of "main": "quit" exits, "ask" (and no value) asks the page,
// anything else hides to the tray. Compared byte for byte.
enum class CloseAction { Exit, Ask, Hide };
CloseAction close_action(const std::optional<std::string>& setting);
// Hides the window to the tray; where no tray host shows the icon it minimises instead, so the
// window can always be brought back. Main thread.
void hide_to_tray(std::string_view label);

struct NativeWindowState {
    bool minimized = false, maximized = false, always_on_top = false;
};
nlohmann::ordered_json to_json(const NativeWindowState& state);
core::RecordType record_type(const NativeWindowState*);

Fallible<void> native_minimize(const std::string& label);
Fallible<void> native_toggle_maximize(const std::string& label);
Fallible<void> native_set_always_on_top(const std::string& label, bool value);
Fallible<void> native_close(const std::string& label);
Fallible<void> native_start_drag(const std::string& label);
Fallible<NativeWindowState> native_state(const std::string& label);
Fallible<bool> window_in_use(const std::string& label);
// Whether the main loop still runs work posted to it within the probe's time-out.
bool window_dispatch_healthy(const std::string& label);

}  // namespace tarnlex::window
