#include "api_config/rotation.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <set>

#include "api_config/connection_test.h"
#include "api_config/limits.h"
#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "database/database.h"

namespace tarnlex::api_config {
using database::sql::ColumnType;
using database::sql::Statement;
using nlohmann::ordered_json;

namespace {

ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

std::int64_t flag_of(bool b) { return b ? 1 : 0; }

// A column that may be NULL or not a number reads as the fallback.
Result<std::int64_t> int_or(const Statement& st, int column, std::int64_t fallback) {
    if (st.column_type(column) != ColumnType::Integer) return fallback;
    return st.get_i64(column);
}

Result<RotationConfig> read_config_row(const Statement& st, RotationConfig config) {
    config.enabled = TRY(st.get_i64(0)) != 0;
    config.max_switches_per_hour = TRY(st.get_i32(1));
    config.resume_prompt = TRY(st.get_optional_text(2)).value_or("");
    config.preflight_check = TRY(st.get_i64(3)) != 0;
    config.proactive_enabled = TRY(st.get_i64(4)) != 0;
    config.proactive_threshold = TRY(st.get_i32(5));
    return config;
}

// The used percent of a meter that counts toward health at `now`, or none.
std::optional<double> counted_percent(const QuotaMeterView& meter, Clock::time_point now) {
    if (!meter.counts_toward_health || meter.entitlement != "limited") return std::nullopt;
    if (meter.resets_at) {
        auto reset = core::parse_rfc3339_ns(*meter.resets_at);
        if (reset && *reset <= std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())
            return std::nullopt;
    }
    if (meter.used_percent) return meter.used_percent;
    if (meter.remaining_percent) return 100.0 - *meter.remaining_percent;
    return std::nullopt;
}

// A percent with no decimal places, an exact half going to the even neighbour.
std::string whole_percent(double p) { return fmt::format("{}", static_cast<long long>(std::nearbyint(p))); }

std::optional<QuotaMeterView> meter_from_json(const nlohmann::json& m) {
    if (!m.is_object()) return std::nullopt;
    QuotaMeterView out;
    auto entitlement = m.find("entitlement");
    auto counts = m.find("countsTowardHealth");
    if (entitlement == m.end() || !entitlement->is_string() || counts == m.end() || !counts->is_boolean()) return std::nullopt;
    out.entitlement = entitlement->get<std::string>();
    out.counts_toward_health = counts->get<bool>();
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

Result<RotationLogEntry> read_log_row(const Statement& st) {
    RotationLogEntry e;
    e.id = TRY(st.get_i64(0));
    e.workspace_id = TRY(st.get_text(1));
    e.tool_id = TRY(st.get_text(2));
    e.session_id = TRY(st.get_optional_text(3));
    e.from_profile = TRY(st.get_optional_text(4));
    e.to_profile = TRY(st.get_optional_text(5));
    e.trigger = TRY(st.get_text(6));
    e.outcome = TRY(st.get_text(7));
    e.detail = TRY(st.get_optional_text(8));
    e.created_at = TRY(st.get_optional_text(9)).value_or("");
    return e;
}

// The profile ids an account covers.
std::vector<std::string> profiles_of(const QuotaAccount& account) {
    std::vector<std::string> out = account.merged_profile_ids;
    if (account.profile_id) out.push_back(*account.profile_id);
    return out;
}

}  // namespace

ordered_json to_json(const RotationConfig& c) {
    return {{"workspace_id", c.workspace_id},       {"tool_id", c.tool_id},
            {"enabled", c.enabled},                 {"max_switches_per_hour", c.max_switches_per_hour},
            {"resume_prompt", c.resume_prompt},     {"preflight_check", c.preflight_check},
            {"proactive_enabled", c.proactive_enabled}, {"proactive_threshold", c.proactive_threshold}};
}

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

ordered_json to_json(const RotationLogEntry& e) {
    return {{"id", e.id},
            {"workspace_id", e.workspace_id},
            {"tool_id", e.tool_id},
            {"session_id", optional_text(e.session_id)},
            {"from_profile", optional_text(e.from_profile)},
            {"to_profile", optional_text(e.to_profile)},
            {"trigger", e.trigger},
            {"outcome", e.outcome},
            {"detail", optional_text(e.detail)},
            {"created_at", e.created_at}};
}

ordered_json to_json(const ProfileQuotaUsage& u) {
    return {{"usedPercent", u.used_percent}, {"resetsAt", optional_text(u.resets_at)}, {"detail", u.detail}};
}

std::string local_stamp(Clock::time_point t) {
    return core::local_time_text(Clock::to_time_t(t), "%Y-%m-%d %H:%M:%S");
}

std::optional<Clock::time_point> parse_local_stamp(std::string_view text) {
    std::tm fields{};
    const std::string s(text);
    const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &fields);
    if (!end || *end != '\0') return std::nullopt;
    // A wall-clock time can name no instant (skipped by a DST change) or two (repeated).
    std::set<std::time_t> instants;
    for (int dst : {0, 1}) {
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

QuotaVerdict describe_quota_block(const QuotaSnapshot& snapshot, Clock::time_point now) {
    if (snapshot.exhausted_at) {
        if (snapshot.exhausted_reset_hint) {
            auto hint = core::parse_rfc3339_ns(*snapshot.exhausted_reset_hint);
            if (hint && *hint > std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())
                return {QuotaVerdict::Kind::Blocked,
                        fmt::format("上次撞限额后尚未重置（预计 {}）", *snapshot.exhausted_reset_hint), 0};
        } else if (auto hit = parse_local_stamp(core::trim(*snapshot.exhausted_at))) {
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *hit).count();
            if (since < limits::kShortWindowSeconds)
                return {QuotaVerdict::Kind::Blocked, fmt::format("{} 撞过限额，短窗口尚未过去", *snapshot.exhausted_at), 0};
        }
    }
    std::optional<double> highest;
    for (const auto& meter : snapshot.meters)
        if (auto p = counted_percent(meter, now); p && (!highest || *p > *highest)) highest = p;
    if (!highest) return {};
    if (*highest >= 100.0) return {QuotaVerdict::Kind::Blocked, fmt::format("额度快照显示已用 {}%", whole_percent(*highest)), 0};
    return {QuotaVerdict::Kind::Usage, {}, *highest};
}

Result<std::optional<QuotaSnapshot>> quota_usage_for_profile(database::Database& db, std::string_view account_key) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare(
        "SELECT exhausted_at, exhausted_reset_hint, meters FROM quota_account_state WHERE account_key = ?1"));
    TRY(st.bind_all(account_key));
    if (!TRY(st.step())) return std::optional<QuotaSnapshot>();
    QuotaSnapshot snap;
    snap.exhausted_at = TRY(st.get_optional_text(0));
    snap.exhausted_reset_hint = TRY(st.get_optional_text(1));
    if (auto meters = TRY(st.get_optional_text(2))) {
        auto list = core::parse_json(*meters);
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

Result<RotationConfig> get_rotation_config(database::Database& db, std::string_view workspace_id, std::string_view tool_id) {
    RotationConfig defaults;
    defaults.workspace_id = std::string(workspace_id);
    defaults.tool_id = std::string(tool_id);
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare(
        "SELECT enabled, max_switches_per_hour, resume_prompt, preflight_check, proactive_enabled, proactive_threshold "
        "FROM profile_rotation_config WHERE workspace_id = ?1 AND tool_id = ?2"));
    TRY(st.bind_all(workspace_id, tool_id));
    auto row = st.step();
    if (!row || !*row) return defaults;
    auto config = read_config_row(st, defaults);
    return config ? *config : defaults;
}

Result<void> set_rotation_config(database::Database& db, RotationConfig c) {
    c.max_switches_per_hour = std::clamp(c.max_switches_per_hour, limits::kMinSwitchesPerHour, limits::kMaxSwitchesPerHour);
    c.proactive_threshold = std::clamp(c.proactive_threshold, limits::kMinProactiveThreshold, limits::kMaxProactiveThreshold);
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute(
        "INSERT INTO profile_rotation_config (workspace_id, tool_id, enabled, max_switches_per_hour, resume_prompt, "
        "preflight_check, proactive_enabled, proactive_threshold, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "datetime('now', 'localtime')) ON CONFLICT(workspace_id, tool_id) DO UPDATE SET enabled = excluded.enabled, "
        "max_switches_per_hour = excluded.max_switches_per_hour, resume_prompt = excluded.resume_prompt, "
        "preflight_check = excluded.preflight_check, proactive_enabled = excluded.proactive_enabled, "
        "proactive_threshold = excluded.proactive_threshold, updated_at = excluded.updated_at",
        c.workspace_id, c.tool_id, flag_of(c.enabled), c.max_switches_per_hour, c.resume_prompt, flag_of(c.preflight_check),
        flag_of(c.proactive_enabled), c.proactive_threshold));
    return {};
}

Result<void> expire_cooling(database::Database& db) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute(
        "UPDATE profile_health SET state = 'available', cooled_until = NULL, updated_at = datetime('now', 'localtime') "
        "WHERE state = 'cooling' AND cooled_until IS NOT NULL AND cooled_until <= datetime('now', 'localtime')"));
    return {};
}

Result<std::vector<RotationProfileMeta>> list_profile_meta(database::Database& db, std::string_view workspace_id,
                                                           std::string_view tool_id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare(
        "SELECT p.id, COALESCE(p.rotation_order, 0), COALESCE(p.rotation_enrolled, 1), COALESCE(h.state, 'available'), "
        "h.cooled_until, h.last_error, h.last_used_at FROM api_profiles p LEFT JOIN profile_health h ON h.profile_id = p.id "
        "WHERE p.tool_id = ?1 AND COALESCE(NULLIF(p.workspace_id, ''), 'local') = ?2 "
        "ORDER BY COALESCE(p.rotation_order, 0) ASC, p.created_at ASC"));
    TRY(st.bind_all(tool_id, workspace_id));
    std::vector<RotationProfileMeta> out;
    while (TRY(st.step())) {
        RotationProfileMeta m;
        m.profile_id = TRY(st.get_text(0));
        m.rotation_order = static_cast<std::int32_t>(TRY(int_or(st, 1, 0)));
        m.rotation_enrolled = TRY(int_or(st, 2, 1)) != 0;
        m.state = TRY(st.get_text(3));
        m.cooled_until = TRY(st.get_optional_text(4));
        m.last_error = TRY(st.get_optional_text(5));
        m.last_used_at = TRY(st.get_optional_text(6));
        out.push_back(std::move(m));
    }
    return out;
}

Result<std::vector<RotationProfileMeta>> list_rotation_meta(database::Database& db, std::string_view workspace_id,
                                                            std::string_view tool_id) {
    TRY(expire_cooling(db));
    return list_profile_meta(db, workspace_id, tool_id);
}

Result<void> set_rotation_order(database::Database& db, const std::vector<RotationOrderEntry>& entries) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto& conn = guard.conn();
    TRY(conn.exec("BEGIN IMMEDIATE"));
    auto body = [&]() -> Result<void> {
        for (const auto& e : entries)
            TRY(conn.execute("UPDATE api_profiles SET rotation_order = ?2, rotation_enrolled = ?3, "
                             "updated_at = datetime('now', 'localtime') WHERE id = ?1",
                             e.profile_id, e.order, flag_of(e.enrolled)));
        return conn.exec("COMMIT");
    };
    auto done = body();
    if (!done && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return done;
}

Result<RotationPickResult> pick_next_rotation_profile(database::Database& db, std::string_view workspace_id,
                                                      std::string_view tool_id,
                                                      const std::optional<std::string>& current_profile_id,
                                                      QuotaServices& quota, Clock::time_point now) {
    const RotationConfig config = TRY(get_rotation_config(db, workspace_id, tool_id));
    RotationPickResult result;
    {
        auto guard = TRY(database::lock_conn(db.main()));
        auto st = TRY(guard->prepare(kSwitchesLastHourQuery));
        TRY(st.bind_all(workspace_id, tool_id));
        TRY(st.step());
        result.switches_last_hour = static_cast<std::int32_t>(TRY(st.get_i64(0)));
    }
    if (!config.enabled) {
        result.reason = "disabled";
        return result;
    }
    if (result.switches_last_hour >= config.max_switches_per_hour) {
        result.reason = "throttled";
        return result;
    }
    TRY(expire_cooling(db));
    const auto meta = TRY(list_profile_meta(db, workspace_id, tool_id));
    const auto profiles = TRY(list_profiles_for_tool(db, workspace_id, tool_id));

    std::set<std::string> candidates;
    for (const auto& m : meta)
        if (m.rotation_enrolled && m.state == "available" && (!current_profile_id || m.profile_id != *current_profile_id))
            candidates.insert(m.profile_id);

    std::set<std::string> blocked;
    for (const auto& account : quota.enumerate_accounts(db, tool_id)) {
        auto snapshot = quota_usage_for_profile(db, account.account_key);
        if (!snapshot || !*snapshot) continue;
        const QuotaVerdict verdict = describe_quota_block(**snapshot, now);
        if (verdict.kind != QuotaVerdict::Kind::Blocked) continue;
        core::log::info(kRotationLogTarget, "[轮换] 额度快照判定账号 {} 当前无额度（{}），其档案本轮不参与轮换",
                        account.account_key, verdict.reason);
        for (auto& id : profiles_of(account)) blocked.insert(std::move(id));
    }
    std::size_t removed = 0;
    for (const auto& id : blocked) removed += candidates.erase(id);
    if (removed > 0)
        core::log::info(kRotationLogTarget, "[轮换] 额度快照预检剔掉 {} 个没额度的候选档案，剩余 {}", removed, candidates.size());
    if (candidates.empty()) {
        result.reason = "exhausted";
        return result;
    }

    std::size_t start = 0;
    if (current_profile_id)
        for (std::size_t i = 0; i < meta.size(); ++i)
            if (meta[i].profile_id == *current_profile_id) {
                start = i + 1;
                break;
            }
    for (std::size_t step = 0; step < meta.size(); ++step) {
        const auto& entry = meta[(start + step) % meta.size()];
        if (!candidates.count(entry.profile_id)) continue;
        result.reason = "ok";
        result.profile_id = entry.profile_id;
        for (const auto& p : profiles)
            if (p.id == entry.profile_id) result.profile_name = p.name;
        break;
    }
    return result;
}

Result<void> upsert_health(database::Database& db, std::string_view profile_id, std::string_view state,
                           const std::optional<std::string>& cooled_until, const std::optional<std::string>& last_error) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute(
        "INSERT INTO profile_health (profile_id, state, cooled_until, last_error, updated_at) VALUES (?1, ?2, ?3, ?4, "
        "datetime('now', 'localtime')) ON CONFLICT(profile_id) DO UPDATE SET state = excluded.state, "
        "cooled_until = excluded.cooled_until, last_error = excluded.last_error, updated_at = excluded.updated_at",
        profile_id, state, cooled_until, last_error));
    return {};
}

Result<void> mark_profile_cooling(database::Database& db, std::string_view profile_id,
                                  const std::optional<std::string>& cooled_until, const std::optional<std::string>& reason,
                                  Clock::time_point now) {
    const std::string until = cooled_until ? *cooled_until : local_stamp(now + limits::kDefaultCoolingPeriod);
    return upsert_health(db, profile_id, "cooling", until, reason);
}

Result<void> mark_profile_available(database::Database& db, std::string_view profile_id) {
    return upsert_health(db, profile_id, "available", std::nullopt, std::nullopt);
}

Result<void> mark_unreachable(database::Database& db, std::string_view profile_id, std::string_view reason) {
    return upsert_health(db, profile_id, "unreachable", std::nullopt, std::string(reason));
}

Result<std::optional<ProfileQuotaUsage>> get_profile_quota_usage(database::Database& db, std::string_view tool_id,
                                                                 std::string_view profile_id, QuotaServices& quota,
                                                                 Clock::time_point now) {
    const auto accounts = quota.enumerate_accounts(db, tool_id);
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

Result<bool> preflight_rotation_profile(database::Database& db, std::string_view profile_id, const VendorEndpoints& endpoints) {
    auto profile = TRY(get_profile(db, profile_id));
    if (!profile) return false;
    if (profile->auth_type == kAuthOAuth) return true;
    const TestResult test = test_api_key(
        {profile->tool_id, profile->provider, profile->api_key, profile->base_url, profile->model, profile->key_auth_type},
        endpoints);
    if (test.ok) return true;
    TRY(mark_unreachable(db, profile_id, test.message));
    return false;
}

Result<void> log_rotation(database::Database& db, const NewRotationLog& e) {
    auto guard = TRY(database::lock_conn(db.main()));
    if (e.outcome == "switched" && e.to_profile)
        TRY(guard->execute(
            "INSERT INTO profile_health (profile_id, state, last_used_at, updated_at) VALUES (?1, 'available', "
            "datetime('now', 'localtime'), datetime('now', 'localtime')) ON CONFLICT(profile_id) DO UPDATE SET "
            "last_used_at = datetime('now', 'localtime'), updated_at = datetime('now', 'localtime')",
            *e.to_profile));
    TRY(guard->execute(
        "INSERT INTO rotation_log (workspace_id, tool_id, session_id, from_profile, to_profile, trigger, outcome, detail) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        e.workspace_id, e.tool_id, e.session_id, e.from_profile, e.to_profile, e.trigger, e.outcome, e.detail));
    return {};
}

Result<std::vector<RotationLogEntry>> list_rotation_log(database::Database& db, std::string_view workspace_id,
                                                        std::string_view tool_id, std::optional<std::int32_t> limit) {
    const std::int32_t n = limit ? std::clamp(*limit, 1, limits::kMaxRotationLogLimit) : limits::kDefaultRotationLogLimit;
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare(
        "SELECT id, workspace_id, tool_id, session_id, from_profile, to_profile, trigger, outcome, detail, created_at "
        "FROM rotation_log WHERE workspace_id = ?1 AND tool_id = ?2 ORDER BY id DESC LIMIT ?3"));
    TRY(st.bind_all(workspace_id, tool_id, n));
    std::vector<RotationLogEntry> out;
    while (TRY(st.step())) out.push_back(TRY(read_log_row(st)));
    return out;
}

}  // namespace tarnlex::api_config
