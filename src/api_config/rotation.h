#pragma once
// Profile rotation: per (workspace, tool) a configuration, per profile a health state and a
// place in the rotation order, a log of rotation events, and the pick of the next profile under
// the hourly switch limit, the health states and the quota monitor's snapshots. The core never
// switches itself: the front-end switches and logs the outcome.
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/quota_services.h"
#include "api_config/vendor_endpoints.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

inline constexpr std::string_view kRotationLogTarget = "tarnlex_lib::services::rotation";
inline constexpr std::string_view kDefaultResumePrompt =
    "上一步因为 API 额度限制被中断，现在已切换到备用额度。请从中断的地方继续未完成的工作，不要从头开始。";
// The hourly count of completed switches; answered from idx_rotation_log_scope_time.
inline constexpr std::string_view kSwitchesLastHourQuery =
    "SELECT COUNT(*) FROM rotation_log WHERE workspace_id = ?1 AND tool_id = ?2 AND outcome = 'switched' "
    "AND created_at > datetime('now', 'localtime', '-1 hour')";

struct RotationConfig {
    std::string workspace_id;
    std::string tool_id;
    bool enabled = false;
    std::int32_t max_switches_per_hour = 3;
    std::string resume_prompt;
    bool preflight_check = true;
    bool proactive_enabled = false;
    std::int32_t proactive_threshold = 95;
};
nlohmann::ordered_json to_json(const RotationConfig& config);

struct RotationProfileMeta {
    std::string profile_id;
    std::int32_t rotation_order = 0;
    bool rotation_enrolled = true;
    std::string state;
    std::optional<std::string> cooled_until;
    std::optional<std::string> last_error;
    std::optional<std::string> last_used_at;
};
nlohmann::ordered_json to_json(const RotationProfileMeta& meta);

struct RotationOrderEntry {
    std::string profile_id;
    std::int32_t order = 0;
    bool enrolled = true;
};

enum class PickReason { Ok, Disabled, Throttled, Exhausted };
constexpr std::array<std::string_view, 4> words_of(const PickReason*) { return {"ok", "disabled", "throttled", "exhausted"}; }

struct RotationPickResult {
    std::optional<std::string> profile_id;
    std::optional<std::string> profile_name;
    PickReason reason = PickReason::Ok;
    std::int32_t switches_last_hour = 0;
};
nlohmann::ordered_json to_json(const RotationPickResult& pick);

struct RotationLogEntry {
    std::int64_t id = 0;
    std::string workspace_id;
    std::string tool_id;
    std::optional<std::string> session_id;
    std::optional<std::string> from_profile;
    std::optional<std::string> to_profile;
    std::string trigger;
    std::string outcome;
    std::optional<std::string> detail;
    std::string created_at;
};
nlohmann::ordered_json to_json(const RotationLogEntry& entry);

struct NewRotationLog {
    std::string workspace_id;
    std::string tool_id;
    std::optional<std::string> session_id;
    std::optional<std::string> from_profile;
    std::optional<std::string> to_profile;
    std::string trigger;
    std::string outcome;
    std::optional<std::string> detail;
};

struct ProfileQuotaUsage {
    double used_percent = 0;
    std::optional<std::string> resets_at;  // local time stamp
    std::string detail;
};
nlohmann::ordered_json to_json(const ProfileQuotaUsage& usage);

// The members of a quota snapshot (one `quota_account_state` row) rotation looks at.
struct QuotaMeterView {
    std::string entitlement;  // "limited", "unlimited", "unsupported"
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<std::string> resets_at;  // RFC 3339
    bool counts_toward_health = false;
};
struct QuotaSnapshot {
    std::optional<std::string> exhausted_at;          // local time stamp
    std::optional<std::string> exhausted_reset_hint;  // RFC 3339
    std::vector<QuotaMeterView> meters;
};

struct QuotaVerdict {
    enum class Kind { Blocked, Usage, NoData } kind = Kind::NoData;
    std::string reason;   // Blocked
    double percent = 0;   // Usage: the highest used percent of the counted meters
};

using Clock = std::chrono::system_clock;

// Local wall-clock text "%Y-%m-%d %H:%M:%S" of an instant, and back (none unless the text names
// exactly one local instant).
std::string local_stamp(Clock::time_point t);
std::optional<Clock::time_point> parse_local_stamp(std::string_view text);

QuotaVerdict describe_quota_block(const QuotaSnapshot& snapshot, Clock::time_point now);
// The snapshot of an account by its key; none without a row. Unparsable meters read as none.
Result<std::optional<QuotaSnapshot>> quota_usage_for_profile(database::Database& db, std::string_view account_key);

Result<RotationConfig> get_rotation_config(database::Database& db, std::string_view workspace_id, std::string_view tool_id);
Result<void> set_rotation_config(database::Database& db, RotationConfig config);
Result<void> expire_cooling(database::Database& db);
Result<std::vector<RotationProfileMeta>> list_profile_meta(database::Database& db, std::string_view workspace_id,
                                                           std::string_view tool_id);
// expire_cooling, then list_profile_meta.
Result<std::vector<RotationProfileMeta>> list_rotation_meta(database::Database& db, std::string_view workspace_id,
                                                            std::string_view tool_id);
// All entries in one transaction, or none.
Result<void> set_rotation_order(database::Database& db, const std::vector<RotationOrderEntry>& entries);
Result<RotationPickResult> pick_next_rotation_profile(database::Database& db, std::string_view workspace_id,
                                                      std::string_view tool_id,
                                                      const std::optional<std::string>& current_profile_id,
                                                      QuotaServices& quota, Clock::time_point now);

Result<void> upsert_health(database::Database& db, std::string_view profile_id, std::string_view state,
                           const std::optional<std::string>& cooled_until, const std::optional<std::string>& last_error);
// Without an end the cooling lasts the default period from now.
Result<void> mark_profile_cooling(database::Database& db, std::string_view profile_id,
                                  const std::optional<std::string>& cooled_until, const std::optional<std::string>& reason,
                                  Clock::time_point now);
Result<void> mark_profile_available(database::Database& db, std::string_view profile_id);
Result<void> mark_unreachable(database::Database& db, std::string_view profile_id, std::string_view reason);

Result<std::optional<ProfileQuotaUsage>> get_profile_quota_usage(database::Database& db, std::string_view tool_id,
                                                                 std::string_view profile_id, QuotaServices& quota,
                                                                 Clock::time_point now);
// Whether the profile works: OAuth passes untested, a key profile is tested and marked
// unreachable with the test's message when the test fails. No such profile: false.
Result<bool> preflight_rotation_profile(database::Database& db, std::string_view profile_id,
                                        const VendorEndpoints& endpoints);

Result<void> log_rotation(database::Database& db, const NewRotationLog& entry);
Result<std::vector<RotationLogEntry>> list_rotation_log(database::Database& db, std::string_view workspace_id,
                                                        std::string_view tool_id, std::optional<std::int32_t> limit);

}  // namespace tarnlex::api_config
