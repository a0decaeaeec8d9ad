#pragma once
// One notification event as its producers describe it (the front-end for session events, the
// quota monitor for quota events), and the outcome of one test send.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::notification {

struct NotificationPayload {
    std::string event;
    std::string provider;
    std::string session_title;
    std::string project_path;
    std::string elapsed;
    std::string message_preview;
    std::optional<bool> desktop;  // overrides the toast decision when present
};

struct NotificationSendResult {
    bool ok = false;
    std::optional<std::uint16_t> status;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> error;
};

// Required keys missing fail with the decoder's "missing field `<key>`"; other keys are ignored.
Result<NotificationPayload> payload_from_json(const nlohmann::json& value);
nlohmann::ordered_json to_json(const NotificationSendResult& result);

}  // namespace tarnlex::notification
