#pragma once
// Keyboard focus inside the application's windows. A GTK window passes keystrokes to its focus
// widget; when the active window has none, typing reaches no page. This finds that state and
// gives the focus back to the window's web view: a watch on the main loop (two stuck looks in a
// row), a repair shortly after a window gains focus, and the front-end's own request.
#include <string_view>

namespace tarnlex::window {

// The label of the active window of the application whose focus sits on no widget, or empty.
// Main thread.
std::string focus_stuck_window();
// Moves a stuck focus into the web view; true when it was stuck and now sits there. Main thread.
bool repair_focus(std::string_view reason);
// From any thread: the front-end's repair (reason "frontend").
bool ensure_webview_focus();
// From any thread: moves the focus of the active window onto its web view when it sits on no
// widget; true when it landed there.
bool sink_keyboard_focus_to_webview_host();
// Starts the main-loop watch; once.
void start_focus_watchdog();
// Schedules the after-focus repair; called when a window gains focus.
void repair_after_focus();

}  // namespace tarnlex::window
