/*
 * Picks the next profile of a workspace and tool, and reports how much quota one profile has used.
 * A pick passes its gates in a fixed order: rotation enabled, hourly limit, health state, quota
 * snapshots; it then walks the rotation order as a ring from the current profile. Pick and report
 * both read snapshots through quota_usage_for_profile and judge them by describe_quota_block, so
 * they agree on what is blocked. The quota rules use the caller's `now`, whereas the hourly count
 * uses the database's clock.
 */
#include "api_config/rotation.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <set>

#include "api_config/limits.h"
#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "database/database.h"

namespace tarnlex::api_config {

namespace {

// The used percent of a meter that counts toward health at `now`, or none.
std::optional<double> counted_percent(const QuotaMeterView& meter, Clock::time_point now) {
    // An unlimited or unsupported meter is left out even when it is flagged as counting toward
    // health.
    if (!meter.counts_toward_health || meter.entitlement != "limited") return std::nullopt;
    if (meter.resets_at) {
        auto reset = core::parse_rfc3339_ns(*meter.resets_at);
        // Once the reset time is reached, the reading belongs to a finished window and says
        // nothing about the current one. A reset time that cannot be parsed does not drop the
        // meter.
        if (reset && *reset <= std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())
            return std::nullopt;
    }
    // The used figure wins when both are given. Otherwise it is derived: 30 remaining gives 70
    // used. Nothing is clamped, so -5 remaining gives 105, which counts as blocked.
    if (meter.used_percent) return meter.used_percent;
    if (meter.remaining_percent) return 100.0 - *meter.remaining_percent;
    return std::nullopt;
}

// A percent with no decimal places, an exact half going to the even neighbour.
std::string whole_percent(double p) { return fmt::format("{}", static_cast<long long>(std::nearbyint(p))); }

// None means malformed, and the caller then drops the whole list. The entitlement and the health
// flag must be present with the right type; the two percents and the reset time may be missing or
// null.
std::optional<QuotaMeterView> meter_from_json(const nlohmann::json& m) {
    if (!m.is_object()) return std::nullopt;
    QuotaMeterView out;
    auto entitlement = m.find("entitlement");
    auto counts = m.find("countsTowardHealth");
    if (entitlement == m.end() || !entitlement->is_string() || counts == m.end() || !counts->is_boolean()) return std::nullopt;
    out.entitlement = entitlement->get<std::string>();
    out.counts_toward_health = counts->get<bool>();
    // False only for a value of the wrong type. A missing or null key succeeds and leaves the slot
    // empty.
    auto number = [&](const char* key, std::optional<double>& slot) {
        auto it = m.find(key);
        if (it == m.end() || it->is_null()) return true;
        if (!it->is_number()) return false;
        slot = it->get<double>();
        return true;
    };
    if (!number("usedPercent", out.used_percent) || !number("remainingPercent", out.remaining_percent)) return std::nullopt;
    auto resets = m.find("resetsAt");
    if (resets != m.end() && !resets->is_null()) {
        if (!resets->is_string()) return std::nullopt;
        out.resets_at = resets->get<std::string>();
    }
    return out;
}

// The profile ids an account covers.
std::vector<std::string> profiles_of(const QuotaAccount& account) {
    // An id may appear twice here; the pick collects the ids in a set, where that does no harm.
    std::vector<std::string> out = account.merged_profile_ids;
    if (account.profile_id) out.push_back(*account.profile_id);
    return out;
}

}  // namespace

std::string local_stamp(Clock::time_point t) {
    return core::local_time_text(Clock::to_time_t(t), "%Y-%m-%d %H:%M:%S");
}

std::optional<Clock::time_point> parse_local_stamp(std::string_view text) {
    std::tm fields{};
    const std::string s(text);
    // strptime needs a terminated string, which a string_view does not promise, hence the copy.
    // The check after it refuses any text left over behind the seconds.
    const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &fields);
    if (!end || *end != '\0') return std::nullopt;
    // A wall-clock time can name no instant (skipped by a DST change) or two (repeated).
    std::set<std::time_t> instants;
    // Both DST settings are tried, and a result counts only if it converts back to the same
    // fields, because mktime shifts a time that does not fit the setting. In a spring gap 02:30
    // comes back as 01:30 or 03:30 and matches neither time; in a repeated autumn hour both tries
    // match and give two instants. When both yield the same instant, the set holds it once.
    for (int dst : {0, 1}) {
        // mktime rewrites its argument, so each try starts from a fresh copy.
        std::tm probe = fields;
        probe.tm_isdst = dst;
        const std::time_t t = std::mktime(&probe);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        localtime_r(&t, &back);
        if (back.tm_year == fields.tm_year && back.tm_mon == fields.tm_mon && back.tm_mday == fields.tm_mday &&
            back.tm_hour == fields.tm_hour && back.tm_min == fields.tm_min && back.tm_sec == fields.tm_sec)
            instants.insert(t);
    }
    if (instants.size() != 1) return std::nullopt;
    return Clock::from_time_t(*instants.begin());
}

// A recorded exhaustion is judged first and can block whatever the meters say; only if it does not
// block do the meters decide.
QuotaVerdict describe_quota_block(const QuotaSnapshot& snapshot, Clock::time_point now) {
    if (snapshot.exhausted_at) {
        // With a reset hint, the hint alone decides about the recorded exhaustion. One that has
        // passed or cannot be parsed leads on to the meters, without the short window below being
        // tried.
        if (snapshot.exhausted_reset_hint) {
            auto hint = core::parse_rfc3339_ns(*snapshot.exhausted_reset_hint);
            if (hint && *hint > std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())
                return {QuotaVerdict::Kind::Blocked,
                        fmt::format("上次撞限额后尚未重置（预计 {}）", *snapshot.exhausted_reset_hint), 0};
        } else if (auto hit = parse_local_stamp(core::trim(*snapshot.exhausted_at))) {
            // Without a hint, the account stays blocked for the short window after the hit. A
            // stamp later than `now` gives a negative span and so blocks too.
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *hit).count();
            if (since < limits::kShortWindowSeconds)
                return {QuotaVerdict::Kind::Blocked, fmt::format("{} 撞过限额，短窗口尚未过去", *snapshot.exhausted_at), 0};
        }
    }
    std::optional<double> highest;
    for (const auto& meter : snapshot.meters)
        if (auto p = counted_percent(meter, now); p && (!highest || *p > *highest)) highest = p;
    // No counted meter means no data, which is not the same as a usage of 0 percent.
    if (!highest) return {};
    // The unrounded value is compared: 99.6 is still usage, although whole_percent shows it as
    // 100.
    if (*highest >= 100.0) return {QuotaVerdict::Kind::Blocked, fmt::format("额度快照显示已用 {}%", whole_percent(*highest)), 0};
    return {QuotaVerdict::Kind::Usage, {}, *highest};
}

Result<std::optional<QuotaSnapshot>> quota_usage_for_profile(database::Database& db, std::string_view account_key) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare(
        "SELECT exhausted_at, exhausted_reset_hint, meters FROM quota_account_state WHERE account_key = ?1"));
    TRY(st.bind_all(account_key));
    // A missing row is not an error, and it differs from a row without meters, which yields an
    // empty snapshot.
    if (!TRY(st.step())) return std::optional<QuotaSnapshot>();
    QuotaSnapshot snap;
    snap.exhausted_at = TRY(st.get_optional_text(0));
    snap.exhausted_reset_hint = TRY(st.get_optional_text(1));
    if (auto meters = TRY(st.get_optional_text(2))) {
        auto list = core::parse_json(*meters);
        // The meters are taken all or none: one malformed entry discards the list, so a partial
        // list cannot make usage look lower than it is. The exhaustion fields read above stay in
        // force.
        bool readable = list.is_array();
        std::vector<QuotaMeterView> parsed;
        if (readable)
            for (const auto& m : list) {
                auto meter = meter_from_json(m);
                if (!meter) {
                    readable = false;
                    break;
                }
                parsed.push_back(std::move(*meter));
            }
        if (readable) snap.meters = std::move(parsed);
        else core::log::warn(kRotationLogTarget, "[额度监控] meters JSON 解析失败，本行按无数据处理");
    }
    return std::optional<QuotaSnapshot>(std::move(snap));
}

Result<RotationPickResult> pick_next_rotation_profile(database::Database& db, std::string_view workspace_id,
                                                      std::string_view tool_id,
                                                      const std::optional<std::string>& current_profile_id,
                                                      QuotaServices& quota, Clock::time_point now) {
    const RotationConfig config = TRY(get_rotation_config(db, workspace_id, tool_id));
    RotationPickResult result;
    {
        // The block releases the connection before the steps below, since quota_usage_for_profile
        // takes the lock itself.
        auto guard = TRY(database::lock_conn(db.main()));
        auto st = TRY(guard->prepare(kSwitchesLastHourQuery));
        TRY(st.bind_all(workspace_id, tool_id));
        TRY(st.step());
        // Filled before the first gate, so a disabled or throttled result carries the count as
        // well.
        result.switches_last_hour = static_cast<std::int32_t>(TRY(st.get_i64(0)));
    }
    if (!config.enabled) {
        result.reason = PickReason::Disabled;
        return result;
    }
    // With a limit of 3, the third completed switch within the hour closes the gate; a limit of 0
    // keeps it closed.
    if (result.switches_last_hour >= config.max_switches_per_hour) {
        result.reason = PickReason::Throttled;
        return result;
    }
    // This has to come before the list is read, because the candidates are chosen by the stored
    // state.
    TRY(expire_cooling(db));
    const auto meta = TRY(list_profile_meta(db, workspace_id, tool_id));
    const auto profiles = TRY(list_profiles_for_tool(db, workspace_id, tool_id));

    // The current profile is left out, so a pick cannot return it; if it is the only one enrolled,
    // the result is Exhausted.
    std::set<std::string> candidates;
    for (const auto& m : meta)
        if (m.rotation_enrolled && m.state == "available" && (!current_profile_id || m.profile_id != *current_profile_id))
            candidates.insert(m.profile_id);

    std::set<std::string> blocked;
    for (const auto& account : quota.enumerate_accounts(db, tool_id)) {
        auto snapshot = quota_usage_for_profile(db, account.account_key);
        // A failed read is treated like a missing row: without data the account's profiles stay in
        // the running and the pick goes on.
        if (!snapshot || !*snapshot) continue;
        const QuotaVerdict verdict = describe_quota_block(**snapshot, now);
        if (verdict.kind != QuotaVerdict::Kind::Blocked) continue;
        core::log::info(kRotationLogTarget, "[轮换] 额度快照判定账号 {} 当前无额度（{}），其档案本轮不参与轮换",
                        account.account_key, verdict.reason);
        // A blocked account takes out every profile it covers, even one that another account
        // covers with quota left.
        for (auto& id : profiles_of(account)) blocked.insert(std::move(id));
    }
    std::size_t removed = 0;
    // erase gives 0 for an id that was no candidate, so only real losses are counted.
    for (const auto& id : blocked) removed += candidates.erase(id);
    if (removed > 0)
        core::log::info(kRotationLogTarget, "[轮换] 额度快照预检剔掉 {} 个没额度的候选档案，剩余 {}", removed, candidates.size());
    if (candidates.empty()) {
        result.reason = PickReason::Exhausted;
        return result;
    }

    std::size_t start = 0;
    if (current_profile_id)
        for (std::size_t i = 0; i < meta.size(); ++i)
            if (meta[i].profile_id == *current_profile_id) {
                // May equal the list's size when the current profile is last; the modulo below
                // wraps it to 0. Without a current profile, or with one not in the list, the walk
                // starts at the front.
                start = i + 1;
                break;
            }
    // With four entries and the current one at index 2, the order is 3, 0, 1, 2. The first
    // candidate met wins.
    for (std::size_t step = 0; step < meta.size(); ++step) {
        const auto& entry = meta[(start + step) % meta.size()];
        if (!candidates.count(entry.profile_id)) continue;
        result.reason = PickReason::Ok;
        result.profile_id = entry.profile_id;
        // The name stays empty if the profile list has no such id; the pick still holds.
        for (const auto& p : profiles)
            if (p.id == entry.profile_id) result.profile_name = p.name;
        break;
    }
    return result;
}

// None covers an unknown profile, a failed snapshot read and a snapshot without usable meters
// alike, so callers cannot tell them apart.
Result<std::optional<ProfileQuotaUsage>> get_profile_quota_usage(database::Database& db, std::string_view tool_id,
                                                                 std::string_view profile_id, QuotaServices& quota,
                                                                 Clock::time_point now) {
    const auto accounts = quota.enumerate_accounts(db, tool_id);
    // The first account that covers the profile, as its own or as a merged one, supplies the
    // figures.
    auto account = std::find_if(accounts.begin(), accounts.end(), [&](const QuotaAccount& a) {
        return (a.profile_id && *a.profile_id == profile_id) ||
               std::find(a.merged_profile_ids.begin(), a.merged_profile_ids.end(), profile_id) != a.merged_profile_ids.end();
    });
    if (account == accounts.end()) return std::optional<ProfileQuotaUsage>();
    auto snapshot = quota_usage_for_profile(db, account->account_key);
    if (!snapshot || !*snapshot) return std::optional<ProfileQuotaUsage>();

    ProfileQuotaUsage usage;
    std::optional<double> highest;
    const QuotaMeterView* top = nullptr;
    // On a tie the later meter wins, so of two at 80 percent the second gives the reset time.
    for (const auto& meter : (*snapshot)->meters)
        if (auto p = counted_percent(meter, now); p && (!highest || *p >= *highest)) {
            highest = p;
            top = &meter;
        }
    if (top && top->resets_at)
        if (auto ns = core::parse_rfc3339_ns(*top->resets_at))
            usage.resets_at = local_stamp(Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(*ns))));

    const QuotaVerdict verdict = describe_quota_block(**snapshot, now);
    switch (verdict.kind) {
        case QuotaVerdict::Kind::Blocked:
            // Reported as full even if the meters show less, say 40 percent while a reset hint
            // lies ahead. The reset time still comes from the top meter, not from the hint.
            usage.used_percent = 100;
            usage.detail = verdict.reason;
            return std::optional<ProfileQuotaUsage>(std::move(usage));
        case QuotaVerdict::Kind::Usage:
            usage.used_percent = verdict.percent;
            usage.detail = fmt::format("额度快照已用 {}%", whole_percent(verdict.percent));
            return std::optional<ProfileQuotaUsage>(std::move(usage));
        case QuotaVerdict::Kind::NoData: break;
    }
    return std::optional<ProfileQuotaUsage>();
}

}  // namespace tarnlex::api_config
