#pragma once
// The one way a notification leaves the system: the switches, the subscribed channels one after
// another, and the desktop toast; and the test send of one channel.
#include <cstdint>
#include <functional>

#include "core/error.h"
#include "notification/channels.h"
#include "notification/payload.h"
#include "notification/render.h"
#include "notification/sender.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::notification {

// How a dispatch delivers: the channel sender and the toast (the real ones by default).
struct Delivery {
    std::function<Result<std::uint16_t>(const NotificationConfig&, const NotificationPayload&)> send;
    std::function<void(const ToastText&)> toast;
};
Delivery real_delivery(SendOptions options = {});

// Reads `notifications_enabled` ("true" exactly; absent is off) and `notifications_desktop`
// ("true" exactly; absent is on), sends to every enabled channel subscribed to the event (all of
// them for "test") in ascending id, and shows the toast unless an e-mail went out. Answers how
// many channels accepted it; only a failure to read the switches or channels is an error.
Result<std::uint32_t> dispatch(database::Database& db, const NotificationPayload& payload,
                               const Delivery& delivery = real_delivery());

// Sends the test event over one configuration. A masked secret is filled in from the stored
// channel only when that channel keeps the same provider and address, so a stored secret never
// goes anywhere its owner did not configure it for.
NotificationSendResult test_notification(database::Database& db, NotificationConfig config,
                                         const Delivery& delivery = real_delivery());

}  // namespace tarnlex::notification
