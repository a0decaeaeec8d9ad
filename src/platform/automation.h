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
// The web inspector is on only for automation and when TARNLEX_WEB_INSPECTOR is "1" (a developer's
// own switch; the page never turns it on).
bool inspector_requested();
// The test switch --automation is honoured only with TARNLEX_ALLOW_AUTOMATION set to "1" as well,
// so another program starting the application cannot take its window over.
bool automation_permitted_by_environment();

}  // namespace tarnlex::platform
