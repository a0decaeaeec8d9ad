// The profile rotation commands: thin declarations over api_config/rotation.h.
#include "api_config/quota_services.h"
#include "api_config/rotation.h"
#include "api_config/vendor_endpoints.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "startup/app_state.h"

// A configuration arrives with all eight keys; an order entry as [profile id, order, enrolled].
namespace nlohmann {
// Registers the commands behind profile rotation: its configuration, the order of profiles,
// picking the next one, marking profiles, quota usage and the rotation log. Two serializers read
// the configuration object and the order entries, and they must be declared before the
// registration function uses them. The handlers pass the database on and, where a decision depends
// on them, also the quota services and the current time. The front-end drives the sequence:
// picking, marking and logging are separate commands, and no handler here calls another.
template <>
struct adl_serializer<tarnlex::api_config::RotationConfig> {
    // The keys are in snake case, unlike the camel case names of the command arguments below. All
    // eight are read with field, with no fallback value, so a partial update is not possible: the
    // caller sends the full configuration.
    static void from_json(const json& value, tarnlex::api_config::RotationConfig& c) {
        namespace ipc = tarnlex::ipc;
        c.workspace_id = ipc::field<std::string>(value, "workspace_id");
        c.tool_id = ipc::field<std::string>(value, "tool_id");
        c.enabled = ipc::field<bool>(value, "enabled");
        // Decoded as a signed 32-bit number, as is the threshold below. No range is checked while
        // decoding, so zero and negative values pass on to the service.
        c.max_switches_per_hour = ipc::field<std::int32_t>(value, "max_switches_per_hour");
        c.resume_prompt = ipc::field<std::string>(value, "resume_prompt");
        c.preflight_check = ipc::field<bool>(value, "preflight_check");
        c.proactive_enabled = ipc::field<bool>(value, "proactive_enabled");
        c.proactive_threshold = ipc::field<std::int32_t>(value, "proactive_threshold");
    }
};
template <>
struct adl_serializer<tarnlex::api_config::RotationOrderEntry> {
    // An entry is a bare tuple, for example ["p1", 2, true] for profile p1 at order 2, enrolled.
    // Decoding stops with an exception at the first value of the wrong type, which may leave
    // earlier members already set.
    static void from_json(const json& value, tarnlex::api_config::RotationOrderEntry& e) {
        namespace ipc = tarnlex::ipc;
        // The type is checked before the length, because size() on an object counts its members:
        // one with three keys would pass the length check and fail only at the index access.
        if (!value.is_array()) throw ipc::DecodeError(ipc::invalid_type(value, "a tuple of size 3"));
        if (value.size() != 3) throw ipc::DecodeError("invalid length " + std::to_string(value.size()) + ", expected a tuple of size 3");
        // Generic, because the three decoders return results of different types. It unwraps the
        // value, or throws the decoder's own error text.
        auto take = [](auto decoded) {
            if (!decoded) throw ipc::DecodeError(decoded.error());
            return *decoded;
        };
        e.profile_id = take(ipc::decode_string(value[0]));
        e.order = take(ipc::decode_i32(value[1]));
        e.enrolled = take(ipc::decode_bool(value[2]));
    }
};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
namespace ac = api_config;

void register_profile_rotation_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // Workspace and tool together select the configuration. Both are texts passed side by side, so
    // their order has to match the service.
    reg.sync("get_rotation_config", args(str("workspaceId"), str("toolId"), db()),
             [](const std::string& workspace, const std::string& tool, database::Database& db) {
                 return ac::get_rotation_config(db, workspace, tool);
             });
    // No separate ids are taken here: workspace_id and tool_id travel inside the record.
    reg.sync("set_rotation_config", args(record<ac::RotationConfig>("config", "RotationConfig"), db()),
             [](const ac::RotationConfig& config, database::Database& db) -> Result<void> {
                 return ac::set_rotation_config(db, config);
             });
    reg.sync("list_rotation_meta", args(str("workspaceId"), str("toolId"), db()),
             [](const std::string& workspace, const std::string& tool, database::Database& db) {
                 return ac::list_rotation_meta(db, workspace, tool);
             });
    // The entries are handed over as one list, not one call per profile. They name profiles by id
    // only, with no workspace or tool beside them.
    reg.sync("set_rotation_order", args(records<ac::RotationOrderEntry>("entries", "RotationOrderEntry"), db()),
             [](const std::vector<ac::RotationOrderEntry>& entries, database::Database& db) -> Result<void> {
                 return ac::set_rotation_order(db, entries);
             });
    // The current profile is optional, so a pick can be asked for when none is in use. The service
    // gets the quota services and the time as arguments, and both are fetched inside the lambda.
    // They are therefore taken at each call and not once at registration.
    reg.sync("pick_next_rotation_profile",
             args(str("workspaceId"), str("toolId"), opt_str("currentProfileId"), db()),
             [](const std::string& workspace, const std::string& tool, const std::optional<std::string>& current,
                database::Database& db) {
                 return ac::pick_next_rotation_profile(db, workspace, tool, current, *ac::quota_services(), ac::Clock::now());
             });
    // The end of the cooling and its reason may each be missing, and they are passed on as
    // optionals. The current time goes along, so the service does not depend on the caller to
    // supply it.
    reg.sync("mark_profile_cooling",
             args(str("profileId"), opt_str("cooledUntil"), opt_str("reason"), db()),
             [](const std::string& id, const std::optional<std::string>& until, const std::optional<std::string>& reason,
                database::Database& db) -> Result<void> {
                 return ac::mark_profile_cooling(db, id, until, reason, ac::Clock::now());
             });
    reg.sync("mark_profile_available", args(str("profileId"), db()),
             [](const std::string& id, database::Database& db) -> Result<void> {
                 return ac::mark_profile_available(db, id);
             });
    // Unlike cooling, this needs a reason in every call, and it takes neither an end time nor the
    // clock.
    reg.sync("mark_profile_unreachable", args(str("profileId"), str("reason"), db()),
             [](const std::string& id, const std::string& reason, database::Database& db) -> Result<void> {
                 return ac::mark_unreachable(db, id, reason);
             });
    // The tool comes before the profile id here, and both are texts. The quota services and the
    // clock are the same inputs that the pick uses.
    reg.sync("get_profile_quota_usage", args(str("toolId"), str("profileId"), db()),
             [](const std::string& tool, const std::string& id, database::Database& db) {
                 return ac::get_profile_quota_usage(db, tool, id, *ac::quota_services(), ac::Clock::now());
             });
    // The vendor endpoints are looked up from the database at each call, so the check works with
    // what is stored at that moment.
    reg.async("preflight_rotation_profile", args(str("profileId"), db()),
              [](const std::string& id, database::Database& db) -> Result<bool> {
                  return ac::preflight_rotation_profile(db, id, ac::vendor_endpoints_of(db));
              });
    // The eight values fill the log record by position. Several have the same type, so swapping
    // trigger and outcome, for example, would still compile and write them to the wrong places.
    // Session, both profiles and the detail may be missing and stay optional.
    reg.sync("log_rotation",
             args(str("workspaceId"), str("toolId"), opt_str("sessionId"), opt_str("fromProfile"), opt_str("toProfile"),
                  str("trigger"), str("outcome"), opt_str("detail"), db()),
             [](const std::string& workspace, const std::string& tool, const std::optional<std::string>& session,
                const std::optional<std::string>& from, const std::optional<std::string>& to, const std::string& trigger,
                const std::string& outcome, const std::optional<std::string>& detail, database::Database& db) -> Result<void> {
                 return 
                     ac::log_rotation(db, {workspace, tool, session, from, to, trigger, outcome, detail});
             });
    // The limit is passed on as an optional, so list_rotation_log decides how many rows a call
    // without one returns.
    reg.sync("list_rotation_log", args(str("workspaceId"), str("toolId"), opt_i32("limit"), db()),
             [](const std::string& workspace, const std::string& tool, std::optional<std::int32_t> limit,
                database::Database& db) {
                 return ac::list_rotation_log(db, workspace, tool, limit);
             });
    // The constant is copied into a string of its own, because the reply type holds an owned
    // std::string.
    reg.sync("get_default_resume_prompt", args(), []() -> Fallible<std::string> { return std::string(ac::kDefaultResumePrompt); });
}

}  // namespace tarnlex::commands
