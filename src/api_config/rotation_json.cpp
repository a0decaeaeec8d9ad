/*
 * Writes the rotation records as JSON and describes their types, both from one table of members
 * per record, so the written keys and the described ones cannot drift apart. The tables of the
 * configuration and the log entry come from rotation_fields.h, which serves their rows too; the
 * tables of the other three records stand here.
 */
#include "api_config/rotation.h"
#include "api_config/rotation_fields.h"
#include "core/record_type_of.h"

namespace tarnlex::api_config {
using nlohmann::ordered_json;

// The pointer parameter only selects the overload by type and is not read, so a null pointer of
// the type will do.
constexpr auto fields_of(const RotationProfileMeta*) {
    using M = RotationProfileMeta;
    // These keys are snake_case while the two tables below use camelCase, so a consumer has to
    // treat each record by its own spelling.
    return std::tuple{core::field("profile_id", &M::profile_id),     core::field("rotation_order", &M::rotation_order),
                      core::field("rotation_enrolled", &M::rotation_enrolled), core::field("state", &M::state),
                      core::field("cooled_until", &M::cooled_until), core::field("last_error", &M::last_error),
                      core::field("last_used_at", &M::last_used_at)};
}
constexpr auto fields_of(const RotationPickResult*) {
    using P = RotationPickResult;
    // The words for `reason` are listed by words_of in enumerator order, so a new PickReason needs
    // its word at the same position.
    return std::tuple{core::field("profileId", &P::profile_id), core::field("profileName", &P::profile_name),
                      core::field("reason", &P::reason), core::field("switchesLastHour", &P::switches_last_hour)};
}
constexpr auto fields_of(const ProfileQuotaUsage*) {
    using U = ProfileQuotaUsage;
    return std::tuple{core::field("usedPercent", &U::used_percent), core::field("resetsAt", &U::resets_at),
                      core::field("detail", &U::detail)};
}

ordered_json to_json(const RotationConfig& c) { return core::record_json(c); }
ordered_json to_json(const RotationProfileMeta& m) { return core::record_json(m); }
ordered_json to_json(const RotationPickResult& p) { return core::record_json(p); }
ordered_json to_json(const RotationLogEntry& e) { return core::record_json(e); }
ordered_json to_json(const ProfileQuotaUsage& u) { return core::record_json(u); }

core::RecordType record_type(const RotationConfig*) { return core::record_type_of<RotationConfig>("RotationConfig"); }
core::RecordType record_type(const RotationProfileMeta*) {
    return core::record_type_of<RotationProfileMeta>("RotationProfileMeta");
}
core::RecordType record_type(const RotationPickResult*) { return core::record_type_of<RotationPickResult>("RotationPickResult"); }
core::RecordType record_type(const RotationLogEntry*) { return core::record_type_of<RotationLogEntry>("RotationLogEntry"); }
core::RecordType record_type(const ProfileQuotaUsage*) { return core::record_type_of<ProfileQuotaUsage>("ProfileQuotaUsage"); }

}  // namespace tarnlex::api_config
