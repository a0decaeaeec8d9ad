/*
 * Reads a NotificationPayload from JSON and describes NotificationSendResult for the core record
 * helpers, which write it as JSON and give its record type.
 */
#include "notification/payload.h"

#include "core/json_decode.h"
#include "core/record_type_of.h"

namespace tarnlex::notification {

// The keys are read in the order below, so when several are missing the error names the first one.
Result<NotificationPayload> payload_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(AppError::json(core::invalid_type(value, "struct NotificationPayload")));
    // core::field reports a bad or missing key by throwing DecodeError; it is turned into an error
    // result here, so callers need no handler for it.
    try {
        NotificationPayload p;
        p.event = core::field<std::string>(value, "event");
        p.provider = core::field<std::string>(value, "provider");
        p.session_title = core::field<std::string>(value, "session_title");
        p.project_path = core::field<std::string>(value, "project_path");
        p.elapsed = core::field<std::string>(value, "elapsed");
        p.message_preview = core::field<std::string>(value, "message_preview");
        p.desktop = core::optional_field<bool>(value, "desktop");
        return p;
    } catch (const core::DecodeError& e) {
        return std::unexpected(AppError::json(e.what()));
    }
}

// Pairs each member with its JSON key. The pointer has no name and is not read: its type alone
// picks this overload.
constexpr auto fields_of(const NotificationSendResult*) {
    using R = NotificationSendResult;
    return std::tuple{core::field("ok", &R::ok), core::field("status", &R::status), core::field("elapsed_ms", &R::elapsed_ms),
                      core::field("error", &R::error)};
}
nlohmann::ordered_json to_json(const NotificationSendResult& r) { return core::record_json(r); }
core::RecordType record_type(const NotificationSendResult*) {
    return core::record_type_of<NotificationSendResult>("NotificationSendResult");
}

}  // namespace tarnlex::notification
