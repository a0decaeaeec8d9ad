/*
 * Chooses which accounts are probed and carries out the page's commands. A pass reads the settings
 * once, enumerates the accounts of the enabled tools, drops those whose linked profiles are all
 * unenrolled and hands the rest to probe_account, which saves their rows. The scheduled pass picks
 * from the stored rows by due time, while the manual one walks the enumerated accounts directly.
 * Listing joins the stored rows with a new enumeration and does not fetch. The incomplete flag
 * travels with an enumeration because a purge based on a partial list could drop rows of accounts
 * that still exist.
 */
#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>

#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "quota_monitor/fetchers.h"
#include "quota_monitor/limits.h"
#include "quota_monitor/monitor.h"
#include "notification/dispatch.h"

namespace tarnlex::quota_monitor {
namespace {

// The first pair with the key wins. An absent key gives nullopt, which callers must keep apart
// from an empty value: switch_on reads absent as on and an empty string as off.
std::optional<std::string> setting_of(const database::SettingPairs& settings, std::string_view key) {
    for (const auto& [k, v] : settings)
        if (k == key) return v;
    return std::nullopt;
}

// On when absent or exactly "true".
bool switch_on(const database::SettingPairs& settings, std::string_view key) {
    auto v = setting_of(settings, key);
    return !v || *v == "true";
}

database::SettingPairs all_settings(database::Database& db) {
    return database::all_settings_or_empty(database::get_all_settings(db, db.main()));
}

std::vector<std::string> keys_of(const std::vector<MonitoredAccount>& accounts) {
    std::vector<std::string> out;
    out.reserve(accounts.size());
    for (const auto& a : accounts) out.push_back(a.account_key);
    return out;
}

}  // namespace

Monitor make_monitor(std::shared_ptr<database::Database> db) {
    Monitor m;
    m.db = std::move(db);
    m.fetch = fetch_account_meters;
    m.enumerate = enumerate_accounts;
    // The lambda holds its own copy of the shared pointer, so the database outlives the Monitor
    // for as long as notify is kept. It copies from m.db because the parameter has already been
    // moved from by this point.
    m.notify = [db = m.db](const notification::NotificationPayload& payload) -> Fallible<void> {
        TRY_MSG(notification::dispatch(*db, payload));
        return {};
    };
    return m;
}

// The clamp also covers the default, so the result is in range whatever the text says. For example
// "90" gives 90 and "120" gives 99, while "90%" is not a number as a whole and gives 85.
double low_threshold_of(const std::optional<std::string>& text) {
    double value = limits::kDefaultLowThreshold;
    if (text) {
        const auto trimmed = core::trim(*text);
        char* end = nullptr;
        const double parsed = std::strtod(trimmed.c_str(), &end);
        // The whole trimmed text must be consumed, since strtod stops quietly at the first
        // character it cannot use. The finite check turns away "nan" and "inf", which strtod
        // accepts; a NaN would pass through the clamp unchanged.
        if (!trimmed.empty() && end == trimmed.c_str() + trimmed.size() && std::isfinite(parsed)) value = parsed;
    }
    return std::clamp(value, limits::kMinLowThreshold, limits::kMaxLowThreshold);
}

PassSettings read_pass_settings(database::Database& db) {
    PassSettings pass;
    pass.settings = all_settings(db);
    pass.low_threshold = low_threshold_of(setting_of(pass.settings, "quota.lowThreshold"));
    pass.notify_low = switch_on(pass.settings, "quota.notifyLow");
    pass.notify_recovered = switch_on(pass.settings, "quota.notifyRecovered");
    pass.notify_credential = switch_on(pass.settings, "quota.notifyCredential");
    pass.endpoints = read_quota_endpoints(pass.settings);
    return pass;
}

// Unlike the switches read with switch_on, this one is off when absent. With no settings at all,
// the tools and notices therefore read as on, but the scheduled pass still does nothing.
bool monitor_enabled(const database::SettingPairs& settings) {
    return setting_of(settings, "quota.monitorEnabled") == "true";
}

std::vector<std::string> enabled_tools(const database::SettingPairs& settings) {
    std::vector<std::string> out;
    for (auto tool : known_tools())
        if (switch_on(settings, fmt::format("quota.monitor.{}", tool))) out.emplace_back(tool);
    return out;
}

Enumerated enumerate_enabled_accounts(Monitor& monitor, const database::SettingPairs& settings, ProfileSource& profiles) {
    Enumerated out;
    for (const auto& tool : enabled_tools(settings)) {
        auto listed = monitor.enumerate(profiles, tool);
        // One tool with a partial listing marks the whole result incomplete, and the flag is never
        // reset by a later tool. The accounts that were found are still used.
        out.incomplete = out.incomplete || listed.incomplete;
        for (auto& a : listed.accounts) out.accounts.push_back(std::move(a));
    }
    return out;
}

Enumerated collect_due_accounts(Monitor& monitor, const database::SettingPairs& settings, ProfileSource& profiles) {
    auto all = enumerate_enabled_accounts(monitor, settings, profiles);
    // If the enrolment read fails, the set is empty and no account is dropped: a failed read leads
    // to more probing, not to accounts silently going unwatched.
    const auto unenrolled = unenrolled_profile_ids(*monitor.db).value_or(std::set<std::string>());
    std::erase_if(all.accounts, [&](const MonitoredAccount& a) {
        // Needed before the all_of below, which is true for an empty list and would drop accounts
        // that have no profile to enrol. With profiles A and B linked and only A unenrolled, the
        // account stays; with both unenrolled, it goes.
        if (a.linked_profile_ids.empty()) return false;
        return std::all_of(a.linked_profile_ids.begin(), a.linked_profile_ids.end(),
                           [&](const std::string& id) { return unenrolled.count(id) > 0; });
    });
    return all;
}

// The order matters: stale rows are purged, missing rows are created, and only then are the due
// rows read, so a newly found account can be picked in the same pass. The row map is read once,
// before the purge, and serves both earlier steps.
Result<std::int64_t> run_due_probes(Monitor& monitor) {
    auto& db = *monitor.db;
    const auto pass = read_pass_settings(db);
    if (!monitor_enabled(pass.settings)) return 0;
    ProfileSource profiles(db);
    const auto due = collect_due_accounts(monitor, pass.settings, profiles);
    // This also skips the purge, so an enumeration that finds nobody never leads to rows being
    // removed.
    if (due.accounts.empty()) return 0;
    const auto keys = keys_of(due.accounts);
    const auto rows = TRY(row_tools(db));
    // The purge is a write: it runs only when a row of a watched tool is no longer watched.
    if (!due.incomplete) {
        const auto tools = enabled_tools(pass.settings);
        // A row is stale only if its key is not watched and its tool is enabled. Rows of a
        // switched-off tool do not trigger the purge.
        const std::set<std::string> watched(keys.begin(), keys.end());
        const bool stale = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
            return !watched.count(row.first) && std::find(tools.begin(), tools.end(), row.second) != tools.end();
        });
        // The result is dropped on purpose: a failed purge must not keep the due account from
        // being probed, and the rows are checked again on the next pass.
        if (stale) (void)purge_stale_snapshots(db, tools, keys);
    }
    for (const auto& a : due.accounts) {
        if (rows.count(a.account_key)) continue;
        // Only identity is filled in; meters and probe times come from the first probe. A row that
        // cannot be saved ends the pass with the error before anything is fetched.
        QuotaAccountState first;
        first.account_key = a.account_key;
        first.tool_id = a.tool_id;
        first.profile_id = a.profile_id;
        first.email = a.email;
        TRY(save_state(db, first));
    }
    // The current time goes through format_local_time, the same form in which probe_account stores
    // next_probe_at, so the two stay comparable. The limit of 1 keeps a pass to a single vendor
    // probe; further due accounts wait for later passes.
    const auto due_rows = TRY(due_states(db, format_local_time(monitor.clock->now()), keys, 1));
    std::int64_t probed = 0;
    for (const auto& row : due_rows) {
        auto account = std::find_if(due.accounts.begin(), due.accounts.end(),
                                    [&](const MonitoredAccount& a) { return a.account_key == row.account_key; });
        if (account == due.accounts.end()) continue;
        // Counted before the probe runs, so a probe that returns an error is included here, unlike
        // in refresh_all_quota_accounts.
        ++probed;
        if (auto done = probe_account(monitor, pass, *account); !done)
            core::log::warn(kMonitorLogTarget, "[额度监控] 处理账号 {} 失败: {}", account->account_key, done.error().display());
    }
    return probed;
}

// Runs even when the monitor is switched off, and ignores due times, since it is asked for by
// hand. Tool switches and enrolment still apply. No rows are created beforehand, because
// probe_account saves a complete state for each account.
std::int64_t refresh_all_quota_accounts(Monitor& monitor) {
    clear_memory_cache();
    auto& db = *monitor.db;
    const auto pass = read_pass_settings(db);
    ProfileSource profiles(db);
    const auto due = collect_due_accounts(monitor, pass.settings, profiles);
    std::int64_t ok = 0;
    bool first = true;
    for (const auto& a : due.accounts) {
        // The wait goes between accounts, not before the first or after the last: three accounts
        // take two waits, 6 s in total. It blocks the calling thread, and a failed probe does not
        // shorten it.
        if (!first) monitor.clock->sleep_for(limits::kManualRefreshSpacing);
        first = false;
        // A vendor failure still counts as ok, because probe_account records it in the row and
        // succeeds. Only a snapshot that could not be loaded or saved is left out of the count.
        if (auto done = probe_account(monitor, pass, a); done) ++ok;
        else core::log::warn(kCommandsLogTarget, "[额度监控] 手动刷新 {} 失败: {}", a.account_key, done.error().display());
    }
    return ok;
}

// The one table of JSON names for this type, shared by to_json and record_type. A new member of
// the view has to be added here and also to the positional list in list_quota_accounts.
constexpr auto fields_of(const QuotaAccountView*) {
    using R = QuotaAccountView;
    return std::tuple{core::field("accountKey", &R::account_key),
                      core::field("toolId", &R::tool_id),
                      core::field("email", &R::email),
                      core::field("plan", &R::plan),
                      core::field("profileId", &R::profile_id),
                      core::field("meters", &R::meters),
                      core::field("lastSuccessAt", &R::last_success_at),
                      core::field("errorKind", &R::error_kind),
                      core::field("statusCode", &R::status_code),
                      core::field("lastError", &R::last_error),
                      core::field("lastProbeAt", &R::last_probe_at),
                      core::field("nextProbeAt", &R::next_probe_at),
                      core::field("consecutiveErrors", &R::consecutive_errors),
                      core::field("refreshExpiresAt", &R::refresh_expires_at),
                      core::field("linkedProfileIds", &R::linked_profile_ids),
                      core::field("quotaEnrolled", &R::quota_enrolled),
                      core::field("quotaEnrollable", &R::quota_enrollable)};
}
nlohmann::ordered_json to_json(const QuotaAccountView& view) { return core::record_json(view); }
core::RecordType record_type(const QuotaAccountView*) { return core::record_type_of<QuotaAccountView>("QuotaAccountView"); }

Result<std::vector<QuotaAccountView>> list_quota_accounts(Monitor& monitor) {
    auto& db = *monitor.db;
    const auto settings = all_settings(db);
    ProfileSource profiles(db);
    const auto enabled = enumerate_enabled_accounts(monitor, settings, profiles);
    std::map<std::string, std::vector<std::string>> linked;
    // Disabled tools are enumerated as well, because their rows can still be stored and need their
    // profile links. Without this, such rows would look as if they had no profile and would show
    // as not enrollable.
    for (auto tool : known_tools())
        for (auto& a : monitor.enumerate(profiles, tool).accounts) linked[a.account_key] = std::move(a.linked_profile_ids);
    if (enabled.incomplete) {
        core::log::warn(kCommandsLogTarget, "[额度监控] 本次账号枚举不完整，跳过陈旧快照清理（避免误删）");
    } else if (auto purged = purge_stale_snapshots(db, enabled_tools(settings), keys_of(enabled.accounts)); !purged) {
        core::log::warn(kCommandsLogTarget, "[额度监控] 清理陈旧账号快照失败: {}", purged.error().display());
    }
    const auto unenrolled = unenrolled_profile_ids(db).value_or(std::set<std::string>());
    // Read after the purge, so rows it removed are not returned. This is the only failure that
    // reaches the caller; a failed purge is logged and a failed enrolment read counts as nothing
    // unenrolled.
    const auto rows = TRY(list_states(db));
    std::vector<QuotaAccountView> out;
    for (const auto& row : rows) {
        auto it = linked.find(row.account_key);
        auto ids = it == linked.end() ? std::vector<std::string>() : it->second;
        // The same rule as in collect_due_accounts, turned round: one enrolled profile is enough,
        // and an account without profiles counts as enrolled. Such an account is not enrollable,
        // as there is no profile to store the choice on.
        const bool enrolled = ids.empty() || std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
                                  return unenrolled.count(id) == 0;
                              });
        const bool enrollable = !ids.empty();
        // The values follow the declaration order of QuotaAccountView. Several neighbours share a
        // type, such as email, plan and profile_id, so a swapped pair would still compile and show
        // the wrong data.
        out.push_back({row.account_key, row.tool_id, row.email, row.plan, row.profile_id, row.meters, row.last_success_at,
                       row.error_kind, row.status_code, row.last_error, row.last_probe_at, row.next_probe_at,
                       row.consecutive_errors, row.refresh_expires_at, std::move(ids), enrolled, enrollable});
    }
    return out;
}

constexpr auto fields_of(const MarkExhaustedResult*) {
    using R = MarkExhaustedResult;
    return std::tuple{core::field("registered", &R::registered), core::field("monitorEnabled", &R::monitor_enabled)};
}
nlohmann::ordered_json to_json(const MarkExhaustedResult& marked) { return core::record_json(marked); }
core::RecordType record_type(const MarkExhaustedResult*) { return core::record_type_of<MarkExhaustedResult>("MarkExhaustedResult"); }

Result<MarkExhaustedResult> quota_mark_exhausted(database::Database& db, std::string_view tool_id,
                                                 const std::optional<std::string>& reset_hint) {
    const auto settings = all_settings(db);
    const auto identity = current_login_identity(tool_id);
    // Without a login there is no account to attach the mark to, so nothing is written and
    // registered is false. This is an ordinary result, not an error.
    if (!identity) return MarkExhaustedResult{false, monitor_enabled(settings)};
    const auto key = account_key(tool_id, identity, std::nullopt);
    TRY(mark_exhausted(db, key, tool_id, *identity, reset_hint));
    core::log::info(kMonitorLogTarget, "[额度监控] 登记撞限额: {} (reset_hint={})", key, reset_hint.value_or("-"));
    const auto tools = enabled_tools(settings);
    const bool tool_on = std::find(tools.begin(), tools.end(), tool_id) != tools.end();
    // True only when both the monitor and this tool's own switch are on. The mark is stored either
    // way.
    return MarkExhaustedResult{true, monitor_enabled(settings) && tool_on};
}

constexpr auto fields_of(const QuotaToolCapability*) {
    using R = QuotaToolCapability;
    return std::tuple{core::field("toolId", &R::tool_id), core::field("displayName", &R::display_name),
                      core::field("enabled", &R::enabled), core::field("canProbeInactive", &R::can_probe_inactive)};
}
nlohmann::ordered_json to_json(const QuotaToolCapability& tool) { return core::record_json(tool); }
core::RecordType record_type(const QuotaToolCapability*) {
    return core::record_type_of<QuotaToolCapability>("QuotaToolCapability");
}

std::vector<QuotaToolCapability> list_quota_tool_capabilities(database::Database& db) {
    // The enabled flag reflects the tool's own switch only, so a tool can be listed as enabled
    // while the monitor as a whole is off.
    const auto tools = enabled_tools(all_settings(db));
    std::vector<QuotaToolCapability> out;
    for (auto tool : known_tools()) {
        // A person reads the name, never the id ("kimi-code").
        out.push_back({std::string(tool), tool_display_name(tool), std::find(tools.begin(), tools.end(), tool) != tools.end(),
                       tool == kClaudeCode || tool == kKimiCode || tool == kMinimax});
    }
    return out;
}

Result<void> set_quota_tool_enabled(database::Database& db, std::string_view tool_id, bool enabled) {
    // Refused before writing, since enabled_tools looks only at known tools and a setting for
    // another id would never be read.
    if (!is_known_tool(tool_id)) return std::unexpected(AppError::custom(core::say("quota_monitor.tool_unsupported", "不支持额度监控的工具: {tool}", {tool_id})));
    return database::set_setting(db, db.main(), fmt::format("quota.monitor.{}", tool_id), enabled ? "true" : "false");
}

Result<void> set_quota_account_enrolled(database::Database& db, const std::vector<std::string>& profile_ids, bool enrolled) {
    // An account without a linked profile is always kept by collect_due_accounts, so an empty list
    // has nothing to store the choice on. It is refused rather than reported as a success without
    // effect.
    if (profile_ids.empty())
        return std::unexpected(AppError::custom(core::say("quota_monitor.no_enrol_profile", "该账号没有可保存勾选状态的配置档案（当前登录态账号恒被监控）")));
    return set_profiles_enrolled(db, profile_ids, enrolled);
}

}  // namespace tarnlex::quota_monitor
