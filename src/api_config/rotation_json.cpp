#include "api_config/rotation.h"
#include "api_config/rotation_fields.h"

namespace tarnlex::api_config {
using nlohmann::ordered_json;

namespace {

ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

ordered_json to_json(const RotationConfig& c) { return core::record_json(c); }

ordered_json to_json(const RotationProfileMeta& m) {
    return {{"profile_id", m.profile_id},     {"rotation_order", m.rotation_order},
            {"rotation_enrolled", m.rotation_enrolled}, {"state", m.state},
            {"cooled_until", optional_text(m.cooled_until)}, {"last_error", optional_text(m.last_error)},
            {"last_used_at", optional_text(m.last_used_at)}};
}

ordered_json to_json(const RotationPickResult& p) {
    return {{"profileId", optional_text(p.profile_id)},
            {"profileName", optional_text(p.profile_name)},
            {"reason", p.reason},
            {"switchesLastHour", p.switches_last_hour}};
}

ordered_json to_json(const RotationLogEntry& e) { return core::record_json(e); }

ordered_json to_json(const ProfileQuotaUsage& u) {
    return {{"usedPercent", u.used_percent}, {"resetsAt", optional_text(u.resets_at)}, {"detail", u.detail}};
}

}  // namespace tarnlex::api_config
