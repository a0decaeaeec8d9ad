#pragma once
// The desktop toast of a dispatch. Nothing is shown before the desktop shell runs: the shell
// publishes itself once it does.
#include "notification/render.h"

namespace tarnlex::notification {

// Called once by the shell as soon as it runs.
void publish_desktop_shell();
bool desktop_shell_running();

// Shows the toast, or logs why it could not (a warning; at debug level before the shell runs).
void show_toast(const ToastText& toast);

}  // namespace tarnlex::notification
