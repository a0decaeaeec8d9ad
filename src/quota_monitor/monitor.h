#pragma once
// The quota monitor's running parts: what one probe of an account does (fetch, next due time,
// notices, save) and the passes over the watched accounts. The fetch and the enumeration are
// members so tests and benchmarks can put loopback stand-ins in their place.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "database/settings.h"
#include "notification/payload.h"
#include "quota_monitor/accounts.h"
#include "quota_monitor/clock.h"
#include "quota_monitor/fetch_outcome.h"
#include "quota_monitor/store.h"

namespace tarnlex::quota_monitor {

inline constexpr std::string_view kMonitorLogTarget = "tarnlex_lib::services::quota_monitor";
inline constexpr std::string_view kScheduleLogTarget = "tarnlex_lib::services::quota_monitor::schedule";
inline constexpr std::string_view kCommandsLogTarget = "tarnlex_lib::commands::claude_quota";

struct Monitor {
    std::shared_ptr<database::Database> db;
    QuotaClock* clock = &real_clock();
    std::function<Result<QuotaFetchOutcome>(const FetchContext&, const MonitoredAccount&)> fetch;
    std::function<AccountEnumeration(ProfileSource&, std::string_view tool_id)> enumerate;
    // Where the quota notices go: the notification dispatch (make_monitor), or a test's recorder.
    std::function<Fallible<void>(const notification::NotificationPayload&)> notify;
    std::optional<std::string> codex_program;
};
// The monitor over the real vendors, logins and profiles.
Monitor make_monitor(std::shared_ptr<database::Database> db);

// The settings a pass reads once: thresholds, notice switches, proxy, vendor addresses.
struct PassSettings {
    database::SettingPairs settings;
    double low_threshold = 85;
    bool notify_low = true;
    bool notify_recovered = true;
    bool notify_credential = true;
    QuotaEndpoints endpoints;
};
PassSettings read_pass_settings(database::Database& db);
// The stored threshold parsed, 85 when absent or not a number, then clamped to 50..99.
double low_threshold_of(const std::optional<std::string>& text);
bool monitor_enabled(const database::SettingPairs& settings);
std::vector<std::string> enabled_tools(const database::SettingPairs& settings);

// --- One probe. ---
std::string tool_display_name(std::string_view tool_id);
// "<minutes since the epoch, rounded>m" of a reset time, "no-reset" without one.
std::string reset_window_key(const std::optional<std::string>& resets_at);
// The next due time after a probe at t0 (see the schedule rules in limits.h).
SystemTime next_probe_time(const QuotaAccountState& next, const std::optional<QuotaAccountState>& previous,
                           bool needs_user_action, bool is_current_login, SystemTime t0);
// Fetches, classifies, notifies and saves; only loading or saving the snapshot fails it.
Result<void> probe_account(Monitor& monitor, const PassSettings& pass, const MonitoredAccount& account);

// --- Passes. ---
struct Enumerated {
    std::vector<MonitoredAccount> accounts;
    bool incomplete = false;
};
Enumerated enumerate_enabled_accounts(Monitor& monitor, const database::SettingPairs& settings, ProfileSource& profiles);
// The enabled tools' accounts that have no linked profile or at least one enrolled one.
Enumerated collect_due_accounts(Monitor& monitor, const database::SettingPairs& settings, ProfileSource& profiles);
// The scheduled pass: creates missing rows, probes the earliest due watched account; the number probed.
Result<std::int64_t> run_due_probes(Monitor& monitor);
// Every watched account, 3 s apart; the number probed without error.
std::int64_t refresh_all_quota_accounts(Monitor& monitor);

// --- The commands' bodies. ---
// An account's snapshot as the quota page shows it, with the profiles it is reached through.
struct QuotaAccountView {
    std::string account_key;
    std::string tool_id;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::string> profile_id;
    std::vector<QuotaMeter> meters;
    std::optional<std::string> last_success_at;
    std::optional<QuotaErrorKind> error_kind;
    std::int64_t status_code = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> last_probe_at;
    std::optional<std::string> next_probe_at;
    std::int32_t consecutive_errors = 0;
    std::optional<std::int64_t> refresh_expires_at;
    std::vector<std::string> linked_profile_ids;
    bool quota_enrolled = false;
    bool quota_enrollable = false;
};
nlohmann::ordered_json to_json(const QuotaAccountView& view);
Result<std::vector<QuotaAccountView>> list_quota_accounts(Monitor& monitor);
struct MarkExhaustedResult {
    bool registered = false;
    bool monitor_enabled = false;
};
nlohmann::ordered_json to_json(const MarkExhaustedResult& marked);
Result<MarkExhaustedResult> quota_mark_exhausted(database::Database& db, std::string_view tool_id,
                                                 const std::optional<std::string>& reset_hint);
// A tool the monitor knows, with whether the user watches it.
struct QuotaToolCapability {
    std::string tool_id;
    std::string display_name;
    bool enabled = false;
    bool can_probe_inactive = false;
};
nlohmann::ordered_json to_json(const QuotaToolCapability& tool);
std::vector<QuotaToolCapability> list_quota_tool_capabilities(database::Database& db);
Result<void> set_quota_tool_enabled(database::Database& db, std::string_view tool_id, bool enabled);
Result<void> set_quota_account_enrolled(database::Database& db, const std::vector<std::string>& profile_ids, bool enrolled);

}  // namespace tarnlex::quota_monitor
