#pragma once
// The HTML card of a notification e-mail: colour, symbol and heading by event, the quota bar,
// the rows and the preview; every payload text escaped.
#include <optional>
#include <string>
#include <string_view>

#include "notification/payload.h"

namespace tarnlex::notification {

// `elapsed` read as a percentage: trimmed, trailing % removed, a number in 0..100; else none.
std::optional<double> elapsed_percent(std::string_view elapsed);

// The document; `now` is the footer's local time ("%Y-%m-%d %H:%M").
std::string build_html(const NotificationPayload& payload, const std::string& now);

}  // namespace tarnlex::notification
