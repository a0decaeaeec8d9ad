#pragma once
// The quota monitor's two tables: one snapshot row per watched account in `quota_account_state`
// and the notices already sent in `quota_notify_log`. Every statement of these tables is here;
// each takes the main connection's lock for itself alone.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "quota_monitor/meter.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::quota_monitor {

inline constexpr std::string_view kStoreLogTarget = "tarnlex_lib::database::quota";

enum class QuotaErrorKind { Credential, RateLimited, Network, Upstream, Format };
constexpr std::array<std::string_view, 5> words_of(const QuotaErrorKind*) {
    return {"credential", "rateLimited", "network", "upstream", "format"};
}
std::string_view error_kind_text(QuotaErrorKind kind);
std::optional<QuotaErrorKind> error_kind_of(std::string_view text);

struct QuotaAccountState {
    std::string account_key;
    std::string tool_id;
    std::optional<std::string> profile_id;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::int64_t status_code = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> last_probe_at;  // local "%Y-%m-%d %H:%M:%S"
    std::optional<std::string> next_probe_at;  // none: due now
    std::int32_t consecutive_errors = 0;
    std::optional<std::int64_t> refresh_expires_at;  // Unix ms
    std::optional<std::string> exhausted_at;
    std::optional<std::string> exhausted_reset_hint;
    std::vector<QuotaMeter> meters;
    std::optional<std::string> last_success_at;
    std::optional<QuotaErrorKind> error_kind;
};

Result<std::optional<QuotaAccountState>> get_state(database::Database& db, std::string_view account_key);
// Ordered by tool, identity (none first), key.
Result<std::vector<QuotaAccountState>> list_states(database::Database& db);
// The due rows among `keys` (never scheduled first, then the earliest), at most `limit`. Rows of
// other keys are not looked at, so a row nobody watches can never hold the head of the queue.
Result<std::vector<QuotaAccountState>> due_states(database::Database& db, std::string_view now,
                                                  const std::vector<std::string>& keys, std::int64_t limit);
// Every row's key with its tool: what a pass needs to create missing rows and find stale ones.
Result<std::map<std::string, std::string>> row_tools(database::Database& db);
// Upserts a probe's result; the exhausted mark is never touched.
Result<void> save_state(database::Database& db, const QuotaAccountState& state);
// Records a client's report that the account hit its limit; the row becomes due at once.
Result<void> mark_exhausted(database::Database& db, std::string_view account_key, std::string_view tool_id,
                            std::string_view identity, const std::optional<std::string>& reset_hint);
Result<void> clear_exhausted_mark(database::Database& db, std::string_view account_key);
// Deletes rows of `tool_ids` whose key is not in `keep`; nothing when either list is empty.
Result<std::int64_t> purge_stale_snapshots(database::Database& db, const std::vector<std::string>& tool_ids,
                                           const std::vector<std::string>& keep);
// True when the notice was not logged before (and is now): it must be sent.
Result<bool> log_notification(database::Database& db, std::string_view account_key, std::string_view kind,
                              std::string_view window_key, std::string_view marker);
Result<void> purge_notify_log(database::Database& db, int days);

// Profiles whose `quota_enrolled` is 0.
Result<std::set<std::string>> unenrolled_profile_ids(database::Database& db);
// Sets each profile's enrolment in order; the first failure stops, earlier ones stay.
Result<void> set_profiles_enrolled(database::Database& db, const std::vector<std::string>& profile_ids, bool enrolled);

}  // namespace tarnlex::quota_monitor
