#pragma once
// The main window as the run creates it: its options from the configuration, and the set-up of
// its geometry, state tracking, failure recovery and close handling.
#include "platform/window.h"
#include "shell/context.h"

namespace tarnlex::shell {

platform::WindowOptions main_window_options(const shell::WindowConfig& w, bool disable_gpu);
// The main window's part of the set-up, once the window exists.
void setup_main_window(const shell::WindowConfig& config);

}  // namespace tarnlex::shell
