#pragma once
// Desktop notifications (toasts) through the freedesktop notification server on the session bus.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::platform {

// Shows one notification with a summary and a body, no icon, sound or action. Fails with the
// reason when no session bus or no notification server is reachable, or the server refuses.
Fallible<void> show_desktop_notification(std::string_view title, std::string_view body);

// The body as a server that reads markup ("body-markup") must get it: & < > as entities.
std::string escape_notification_markup(std::string_view body);

}  // namespace tarnlex::platform
