#pragma once
// How the application ends: the run-event hook, the main window's close behaviour, and the
// quits the user asks for (tray, close dialog), which are never judged a dead web view.
#include <atomic>
#include <chrono>
#include <string>

#include "platform/window.h"

namespace tarnlex::shell {

enum class RunEvent { ExitRequested, Exit };

// Set by the tray's restart; makes exits skip the graceful flag so the watchdog restarts us.
extern std::atomic<bool> RESTART_REQUESTED;

// What an exit does after the children are stopped.
enum class ExitAction { ForcedExit2, ForcedExit0, WriteFlag, Nothing };
ExitAction on_run_event(RunEvent event);

// Writes "graceful-exit" to TARNLEX_MAIN_SHUTDOWN_FLAG when the watchdog named one.
void write_graceful_exit_flag();

// Ends the process with code after delay, whether or not the main loop ever returns.
void forced_exit_after(std::chrono::milliseconds delay, int code);

// Ends the main loop with code; the run returns it. user_asked marks quits the user chose.
void exit_app(int code, bool user_asked);
bool user_quit_requested();
int requested_exit_code();

// `app.closeBehavior` of a close request on "main".
enum class CloseAction { Exit, Ask, Hide };
CloseAction close_action(const std::optional<std::string>& setting, bool restart_requested);

void on_main_window_event(const platform::WindowEvent& event, bool& prevent_close);

}  // namespace tarnlex::shell
