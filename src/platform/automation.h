#pragma once
// WebDriver automation of the application's windows (WebKitWebDriver). Off unless the test-only
// switch turns it on: then the web views are created as automation-controlled and a driver that
// connects drives the main window.
#include <string>

namespace tarnlex::platform {

// Allows automation for the rest of the process; call after init_display and before any window.
// `driven_label` names the window a driver's session drives.
void allow_automation(std::string driven_label);
bool automation_allowed();

}  // namespace tarnlex::platform
