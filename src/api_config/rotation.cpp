/*
 * Stores and reads the state behind profile rotation: settings per workspace and tool, the order
 * and enrolment of profiles, their health, and a log of switches. Functions that run SQL take the
 * main connection's lock themselves, and the others build on them. Health is written through
 * upsert_health as cooling, available or unreachable; a cooling period that has run out is ended
 * by expire_cooling, which list_rotation_meta calls before it reads. Timestamps are local-time
 * text, so they are compared as text inside SQLite.
 */
#include "api_config/rotation.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <set>

#include "api_config/connection_test.h"
#include "api_config/limits.h"
#include "api_config/profile_store.h"
#include "api_config/rotation_fields.h"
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

// SQLite has no boolean storage class, so flags are stored as 0 or 1.
std::int64_t flag_of(bool b) { return b ? 1 : 0; }

// A column that may be NULL or not a number reads as the fallback.
Result<std::int64_t> int_or(const Statement& st, int column, std::int64_t fallback) {
    // Only integer storage passes: a REAL 2.0 or the text "2" gives the fallback too, instead of
    // an error.
    if (st.column_type(column) != ColumnType::Integer) return fallback;
    return st.get_i64(column);
}

}  // namespace

Result<RotationConfig> get_rotation_config(database::Database& db, std::string_view workspace_id, std::string_view tool_id) {
    RotationConfig defaults;
    defaults.workspace_id = std::string(workspace_id);
    defaults.tool_id = std::string(tool_id);
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare(
        database::sql::select<RotationConfig>("FROM profile_rotation_config WHERE workspace_id = ?1 AND tool_id = ?2")));
    TRY(st.bind_all(workspace_id, tool_id));
    auto row = st.step();
    // A failed step is treated like a missing row and gives the defaults. Failing to lock, prepare
    // or bind is still returned as an error.
    if (!row || !*row) return defaults;
    // The row is read into a copy, so a read that fails partway cannot leak half-filled settings:
    // the untouched defaults are returned instead.
    RotationConfig config = defaults;
    return database::sql::read_row_into(st, config) ? config : defaults;
}

Result<void> set_rotation_config(database::Database& db, RotationConfig c) {
    // Out-of-range numbers are pulled to the nearest bound rather than refused. The parameter is
    // taken by value, so the caller does not see the corrected number; get_rotation_config returns
    // the stored one.
    c.max_switches_per_hour = std::clamp(c.max_switches_per_hour, limits::kMinSwitchesPerHour, limits::kMaxSwitchesPerHour);
    c.proactive_threshold = std::clamp(c.proactive_threshold, limits::kMinProactiveThreshold, limits::kMaxProactiveThreshold);
    auto guard = TRY(database::lock_conn(db.main()));
    // The upsert needs a unique key on (workspace_id, tool_id); without one SQLite rejects the ON
    // CONFLICT clause.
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
    // Stamps compare as text, which follows time order only while both sides have the form
    // "YYYY-MM-DD HH:MM:SS": "2030-01-02 08:59:59" sorts before "2030-01-02 09:00:00". A cooling
    // row without an end time is left cooling, and last_error is kept when the state changes.
    TRY(guard->execute(
        "UPDATE profile_health SET state = 'available', cooled_until = NULL, updated_at = datetime('now', 'localtime') "
        "WHERE state = 'cooling' AND cooled_until IS NOT NULL AND cooled_until <= datetime('now', 'localtime')"));
    return {};
}

Result<std::vector<RotationProfileMeta>> list_profile_meta(database::Database& db, std::string_view workspace_id,
                                                           std::string_view tool_id) {
    auto guard = TRY(database::lock_conn(db.main()));
    // The left join keeps profiles that have no health row and shows them as available. A null
    // order counts as 0, a null enrolment as enrolled, and a null or empty workspace as "local".
    // Profiles with equal order are listed by creation time.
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
    // Runs first so that a profile whose cooling has just ended is listed as available. Each of
    // the two calls takes and releases the lock itself.
    TRY(expire_cooling(db));
    return list_profile_meta(db, workspace_id, tool_id);
}

Result<void> set_rotation_order(database::Database& db, const std::vector<RotationOrderEntry>& entries) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto& conn = guard.conn();
    // IMMEDIATE takes SQLite's write lock at once, so a busy database fails here, before any row
    // is changed.
    TRY(conn.exec("BEGIN IMMEDIATE"));
    // The lambda gives TRY a place to return to: a failed update or COMMIT lands in `done`, and
    // the rollback below still runs. An id that matches no profile updates nothing and is not an
    // error.
    auto body = [&]() -> Result<void> {
        for (const auto& e : entries)
            TRY(conn.execute("UPDATE api_profiles SET rotation_order = ?2, rotation_enrolled = ?3, "
                             "updated_at = datetime('now', 'localtime') WHERE id = ?1",
                             e.profile_id, e.order, flag_of(e.enrolled)));
        return conn.exec("COMMIT");
    };
    auto done = body();
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail, hence
    // the check. The rollback's own result is dropped so that the caller gets the first error.
    if (!done && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return done;
}

Result<void> upsert_health(database::Database& db, std::string_view profile_id, std::string_view state,
                           const std::optional<std::string>& cooled_until, const std::optional<std::string>& last_error) {
    auto guard = TRY(database::lock_conn(db.main()));
    // Replaces the whole health state: an empty cooled_until or last_error clears the stored one.
    // last_used_at is not listed, so an existing row keeps it.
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
    // A given end time is stored as it stands and `now` is ignored; without one, cooling ends one
    // default period after `now`.
    const std::string until = cooled_until ? *cooled_until : local_stamp(now + limits::kDefaultCoolingPeriod);
    return upsert_health(db, profile_id, "cooling", until, reason);
}

Result<void> mark_profile_available(database::Database& db, std::string_view profile_id) {
    return upsert_health(db, profile_id, "available", std::nullopt, std::nullopt);
}

Result<void> mark_unreachable(database::Database& db, std::string_view profile_id, std::string_view reason) {
    return upsert_health(db, profile_id, "unreachable", std::nullopt, std::string(reason));
}

// An unknown id gives false and writes nothing, and an OAuth profile passes untested because the
// test works on an API key. A failed test marks the profile unreachable with the test's message. A
// passed test leaves the health row alone, so a profile already marked cooling or unreachable
// stays so.
Result<bool> preflight_rotation_profile(database::Database& db, std::string_view profile_id, const VendorEndpoints& endpoints) {
    auto profile = TRY(get_profile(db, profile_id));
    if (!profile) return false;
    if (profile->auth_type == kAuthOAuth) return true;
    const TestResult test = test_api_key(
        {profile->tool_id, profile->provider, profile->api_key, profile->base_url, profile->model, profile->key_auth_type},
        endpoints);
    if (test.ok) return true;
    // If the health row cannot be written, the caller gets that error instead of false.
    TRY(mark_unreachable(db, profile_id, test.message));
    return false;
}

Result<void> log_rotation(database::Database& db, const NewRotationLog& e) {
    auto guard = TRY(database::lock_conn(db.main()));
    // Only a completed switch counts as use of the target profile. An existing health row gets new
    // times but keeps its state, so a cooling profile stays cooling; a new row starts as
    // available. Both statements run under the one lock taken above.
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
    // Limits of 0 or below become 1. This matters because SQLite reads a negative LIMIT as no
    // limit, so passing -1 through would return the whole log.
    const std::int32_t n = limit ? std::clamp(*limit, 1, limits::kMaxRotationLogLimit) : limits::kDefaultRotationLogLimit;
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare(database::sql::select<RotationLogEntry>(
        "FROM rotation_log WHERE workspace_id = ?1 AND tool_id = ?2 ORDER BY id DESC LIMIT ?3")));
    TRY(st.bind_all(workspace_id, tool_id, n));
    std::vector<RotationLogEntry> out;
    while (TRY(st.step())) out.push_back(TRY(database::sql::read_row<RotationLogEntry>(st)));
    return out;
}

}  // namespace tarnlex::api_config
