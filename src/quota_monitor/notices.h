#pragma once
// How the quota monitor's notices leave it: one payload per notice ("quota_low",
// "quota_recovered", "quota_credential") handed to the notification dispatch. Until the
// notification channels are installed the dispatch writes the notice to the log.
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::quota_monitor {

struct NotificationPayload {
    std::string event;
    std::string provider;
    std::string session_title;
    std::string project_path;
    std::string elapsed;
    std::string message_preview;
    std::optional<bool> desktop;
};

using NotificationDispatch = std::function<Fallible<void>(const NotificationPayload&)>;
// Replaces the dispatch for the process (the notification channels install theirs).
void install_notification_dispatch(NotificationDispatch dispatch);
Fallible<void> dispatch_notification(const NotificationPayload& payload);

}  // namespace tarnlex::quota_monitor
