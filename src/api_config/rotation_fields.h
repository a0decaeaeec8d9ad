#pragma once
// The rotation records' row and JSON forms, one list each for the store and the writer.
#include "api_config/rotation.h"
#include "database/row_fields.h"

namespace tarnlex::api_config {

// The folder and tool are the row's key, not read from it; a NULL prompt reads as none.
constexpr auto fields_of(const RotationConfig*) {
    using C = RotationConfig;
    using database::sql::column;
    return std::tuple{core::field("workspace_id", &C::workspace_id), core::field("tool_id", &C::tool_id),
                      column("enabled", &C::enabled), column("max_switches_per_hour", &C::max_switches_per_hour),
                      column("resume_prompt", &C::resume_prompt).null_keeps(),
                      column("preflight_check", &C::preflight_check),
                      column("proactive_enabled", &C::proactive_enabled),
                      column("proactive_threshold", &C::proactive_threshold)};
}

constexpr auto fields_of(const RotationLogEntry*) {
    using E = RotationLogEntry;
    using database::sql::column;
    return std::tuple{column("id", &E::id), column("workspace_id", &E::workspace_id), column("tool_id", &E::tool_id),
                      column("session_id", &E::session_id), column("from_profile", &E::from_profile),
                      column("to_profile", &E::to_profile), column("trigger", &E::trigger),
                      column("outcome", &E::outcome), column("detail", &E::detail),
                      column("created_at", &E::created_at).null_keeps()};
}

}  // namespace tarnlex::api_config
