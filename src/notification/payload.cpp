#include "notification/payload.h"

#include "core/json_decode.h"

namespace tarnlex::notification {

Result<NotificationPayload> payload_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(AppError::json(core::invalid_type(value, "struct NotificationPayload")));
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

nlohmann::ordered_json to_json(const NotificationSendResult& r) {
    nlohmann::ordered_json out;
    out["ok"] = r.ok;
    out["status"] = r.status ? nlohmann::ordered_json(*r.status) : nlohmann::ordered_json(nullptr);
    out["elapsed_ms"] = r.elapsed_ms;
    out["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace tarnlex::notification
