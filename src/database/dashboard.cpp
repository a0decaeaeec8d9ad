/*
 * Gathers usage figures from the sessions, snippets and recent_projects tables, and reads or
 * writes install history, session clean-up and remote tool paths. The functions that run SQL first
 * take a connection guard, then prepare, bind and step statements, and hand most failures to the
 * caller through TRY. Counters and the heat map use the handle they are given under the read
 * lock's wording, while clean-up and install history go to the main connection. The field lists
 * near the top tie member names to JSON keys, and for install records to table columns as well.
 */
#include "database/dashboard.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/record_json.h"
#include "core/record_type_of.h"
#include "database/json_fields.h"
#include "database/row_fields.h"
#include "database/limits.h"

namespace tarnlex::database {

namespace {

// Accepts a text only if strptime consumes all of it and the date exists: 30 February gets through
// strptime but fails ok(). The result is a day count, so subtracting one day crosses month and
// year ends correctly.
std::optional<std::chrono::sys_days> parse_day(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{tm.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days{ymd};
}

std::string local_today() {
    return core::local_now_text("%Y-%m-%d");
}

}  // namespace

// The pointer parameter is unnamed and never read; its type alone picks the overload, so no record
// is needed to ask for the list.
constexpr auto fields_of(const DashboardProject*) {
    using T = DashboardProject;
    return std::tuple{core::field("path", &T::path), core::field("use_count", &T::use_count),
                      core::field("last_used", &T::last_used)};
}

constexpr auto fields_of(const DashboardStats*) {
    using T = DashboardStats;
    return std::tuple{core::field("today_sessions", &T::today_sessions),
                      core::field("week_sessions", &T::week_sessions),
                      core::field("month_sessions", &T::month_sessions),
                      core::field("total_sessions", &T::total_sessions),
                      core::field("active_sessions", &T::active_sessions),
                      core::field("streak_days", &T::streak_days), core::field("total_snippets", &T::total_snippets),
                      core::field("top_snippet_title", &T::top_snippet_title),
                      core::field("top_projects", &T::top_projects)};
}

core::RecordType record_type(const DashboardStats*) { return core::record_type_of<DashboardStats>("DashboardStats"); }
nlohmann::ordered_json to_json(const DashboardStats& s) {
    return core::record_json(s);
}

constexpr auto fields_of(const ActivityDay*) {
    using T = ActivityDay;
    return std::tuple{core::field("date", &T::date), core::field("count", &T::count)};
}

core::RecordType record_type(const ActivityDay*) { return core::record_type_of<ActivityDay>("ActivityDay"); }
nlohmann::ordered_json to_json(const ActivityDay& day) {
    return core::record_json(day);
}

// Uses sql::column where the lists above use core::field, because this record is also selected and
// read back by its field list in get_install_history.
constexpr auto fields_of(const ToolInstallRecord*) {
    using T = ToolInstallRecord;
    return std::tuple{sql::column("id", &T::id), sql::column("tool_id", &T::tool_id),
                      sql::column("version", &T::version), sql::column("previous_version", &T::previous_version),
                      sql::column("status", &T::status), sql::column("npm_package", &T::npm_package),
                      sql::column("installed_at", &T::installed_at)};
}

core::RecordType record_type(const ToolInstallRecord*) {
    return core::record_type_of<ToolInstallRecord>("ToolInstallRecord");
}
nlohmann::ordered_json to_json(const ToolInstallRecord& r) {
    return core::record_json(r);
}

// With today the 10th and days 9th, 8th, 6th, the first entry counts as yesterday, the 8th makes
// two, and the 6th ends the run because the 7th was expected. A repeated day ends it too, so the
// list must hold each day once. An unreadable or future first day gives 0.
std::uint32_t count_streak(const std::vector<std::string>& days, const std::string& today_text) {
    const auto today = parse_day(today_text);
    if (!today || days.empty()) return 0;
    std::uint32_t count = 0;
    std::chrono::sys_days expected = *today;
    for (std::size_t i = 0; i < days.size(); ++i) {
        const auto day = parse_day(days[i]);
        if (!day) break;
        if (*day == expected) {
            ++count;
        } else if (i == 0 && *day == *today - std::chrono::days{1}) {
            count = 1;
        } else {
            break;
        }
        // Stepping back from the day just matched, not from the old expectation, lets a run that
        // starts yesterday continue correctly.
        expected = *day - std::chrono::days{1};
    }
    return count;
}

Result<DashboardStats> get_dashboard_stats(ConnectionHandle& handle) {
    DashboardStats stats;
    auto guard = TRY(lock_read_conn(handle));
    auto& conn = guard.conn();
    // Five reads of one snapshot in one transaction, which takes the log's read lock once; a
    // thread's shared read is that transaction already.
    const bool own_read = !conn.in_transaction();
    // SQLite refuses a BEGIN inside an open transaction, so one is started only when the thread
    // has none on this connection.
    if (own_read) TRY(TRY(conn.prepare_cached("BEGIN"))->run());
    // Ends the transaction on every way out, including the early returns of TRY. Being declared
    // after the guard, it is destroyed first, so COMMIT still runs under the lock. It leaves a
    // transaction begun by someone else open.
    struct EndRead {
        sql::Connection& conn;
        bool own;
        ~EndRead() {
            if (!own) return;
            if (auto end = conn.prepare_cached("COMMIT")) (void)(*end)->run();
        }
    } end_read{conn, own_read};
    // Read at every look of the dashboard and every agent's summary: prepared once.
    {
        // One scan yields all five counters; COALESCE is needed because SUM over an empty table is
        // NULL. The week starts on Monday: from Wednesday the 10th, 'weekday 0' moves on to Sunday
        // the 14th and '-6 days' back to Monday the 8th.
        auto stmt = TRY(conn.prepare_cached(
            "SELECT COUNT(*),"
            " COALESCE(SUM(CASE WHEN status = 'active' THEN 1 ELSE 0 END), 0),"
            " COALESCE(SUM(CASE WHEN date(updated_at) = date('now', 'localtime') THEN 1 ELSE 0 END), 0),"
            " COALESCE(SUM(CASE WHEN updated_at >= date('now', 'localtime', 'weekday 0', '-6 days') THEN 1 ELSE 0 END), 0),"
            " COALESCE(SUM(CASE WHEN strftime('%Y-%m', updated_at) = strftime('%Y-%m', 'now', 'localtime') THEN 1 ELSE 0 END), 0)"
            " FROM sessions"));
        if (!TRY(stmt->step())) return std::unexpected(AppError::database("Query returned no rows"));
        stats.total_sessions = TRY(stmt->get_u32(0));
        stats.active_sessions = TRY(stmt->get_u32(1));
        stats.today_sessions = TRY(stmt->get_u32(2));
        stats.week_sessions = TRY(stmt->get_u32(3));
        stats.month_sessions = TRY(stmt->get_u32(4));
    }
    {
        // Grouped rather than DISTINCT: one sort gives the days in order, where DISTINCT built a
        // temporary table to drop repeats and then sorted them.
        auto stmt = TRY(conn.prepare_cached(
            "SELECT date(updated_at) AS d FROM sessions WHERE d IS NOT NULL GROUP BY d ORDER BY d DESC"));
        // Filled newest first, without repeats or NULL dates, which is the form count_streak
        // relies on.
        std::vector<std::string> days;
        while (TRY(stmt->step())) days.push_back(TRY(stmt->get_text(0)));
        stats.streak_days = count_streak(days, local_today());
    }
    {
        auto stmt = TRY(conn.prepare_cached("SELECT COUNT(*) FROM snippets"));
        if (!TRY(stmt->step())) return std::unexpected(AppError::database("Query returned no rows"));
        stats.total_snippets = TRY(stmt->get_u32(0));
    }
    // The title is optional: an empty table or a failed read leaves it unset and the other figures
    // are still returned.
    if (auto stmt = conn.prepare_cached("SELECT title FROM snippets ORDER BY use_count DESC LIMIT 1")) {
        if (auto row = (*stmt)->step(); row && *row)
            if (auto title = (*stmt)->get_text(0)) stats.top_snippet_title = std::move(*title);
    }
    {
        // The columns fill DashboardProject by position, so their order must match its members.
        auto stmt = TRY(conn.prepare_cached("SELECT path, use_count, last_used FROM recent_projects ORDER BY use_count DESC LIMIT ?1"));
        TRY(stmt->bind(1, limits::kDashboardTopProjects));
        while (TRY(stmt->step()))
            stats.top_projects.push_back({TRY(stmt->get_text(0)), TRY(stmt->get_i32(1)), TRY(stmt->get_text(2))});
    }
    return stats;
}

// A day without sessions produces no row, so callers must expect gaps between the dates.
Result<std::vector<ActivityDay>> get_activity_heatmap(ConnectionHandle& handle, std::uint32_t days) {
    auto guard = TRY(lock_read_conn(handle));
    // Stored timestamps are already local time, so the date is taken as stored.
    auto stmt = TRY(guard->prepare(
        "SELECT date(updated_at) as d, COUNT(*) as c\n"
        "             FROM sessions\n"
        "             WHERE updated_at >= date('now', 'localtime', ?1)\n"
        "             GROUP BY d\n"
        "             ORDER BY d ASC"));
    // The whole modifier is bound as one value: 30 becomes "-30 days".
    TRY(stmt.bind(1, fmt::format("-{} days", days)));
    std::vector<ActivityDay> out;
    while (TRY(stmt.step())) out.push_back({TRY(stmt.get_text(0)), TRY(stmt.get_u32(1))});
    return out;
}

// Rows are only marked, not removed. The test for a NULL deleted_at keeps the original time of
// sessions trashed earlier and leaves them out of the returned number.
Result<std::uint64_t> delete_closed_sessions(Database& db) {
    auto guard = TRY(lock_conn(db.main()));
    const auto n = TRY(guard->execute(
        "UPDATE sessions SET deleted_at = datetime('now', 'localtime')"
        " WHERE status = 'closed' AND is_favorite = 0 AND deleted_at IS NULL"));
    return static_cast<std::uint64_t>(n);
}

Result<std::vector<ToolInstallRecord>> get_install_history(Database& db, const std::string& tool_id,
                                                           std::optional<std::uint32_t> limit) {
    auto guard = TRY(lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(sql::select<ToolInstallRecord>(
        "FROM tool_install_history WHERE tool_id = ?1 ORDER BY installed_at DESC LIMIT ?2")));
    // Only a missing limit takes the default; an explicit 0 is passed on and yields no rows.
    TRY(stmt.bind_all(tool_id, static_cast<std::int64_t>(limit.value_or(limits::kInstallHistoryDefaultLimit))));
    std::vector<ToolInstallRecord> out;
    while (TRY(stmt.step())) out.push_back(TRY(sql::read_row<ToolInstallRecord>(stmt)));
    return out;
}

// The insert does not name installed_at, so the table has to supply it; get_install_history sorts
// by that column.
Result<void> record_install_history(Database& db, const std::string& tool_id, const std::string& version,
                                    const std::optional<std::string>& previous_version, const std::string& status,
                                    const std::string& npm_package) {
    auto guard = TRY(lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(
        "INSERT INTO tool_install_history (tool_id, version, previous_version, status, npm_package)"
        " VALUES (?1, ?2, ?3, ?4, ?5)"));
    TRY(stmt.bind_all(tool_id, version, previous_version, status, npm_package));
    TRY(stmt.step());
    return {};
}

// The error_code overload turns a missing or unreadable file into a returned error instead of an
// exception.
Result<std::uint64_t> get_db_size(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(AppError::io(ec.message()));
    return static_cast<std::uint64_t>(size);
}

// The overrides are taken whole or not at all: for {"a":"/x","b":3} the entry a is stored first,
// then b is found not to be a string and an empty map is returned. Only database failures reach
// the caller as errors.
Result<std::map<std::string, std::string>> get_remote_host_tool_paths(ConnectionHandle& handle,
                                                                      const std::string& host_id) {
    // Declared outside the block so that the lock is released before the JSON is parsed.
    std::optional<std::string> text;
    {
        auto guard = TRY(lock_conn(handle));
        auto stmt = TRY(guard->prepare("SELECT tool_paths FROM remote_hosts WHERE id = ?1"));
        TRY(stmt.bind(1, host_id));
        if (!TRY(stmt.step())) return std::map<std::string, std::string>{};
        text = TRY(stmt.get_optional_text(0));
    }
    std::map<std::string, std::string> out;
    // NULL or blank text means no overrides and returns quietly; passed to the parser, a blank
    // would end in the warning below.
    if (!text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return out;
    std::string problem;
    try {
        const auto value = core::parse_json_or_throw(*text);
        if (!value.is_object()) problem = fmt::format("invalid type: {}, expected a map", value.type_name());
        // The loop stops at the first problem, so the log names one offending key, and a value
        // that is not an object is never walked.
        for (auto it = value.begin(); problem.empty() && value.is_object() && it != value.end(); ++it) {
            if (!it->is_string())
                problem = fmt::format("invalid type: {}, expected a string at key `{}`", it->type_name(), it.key());
            else
                out.emplace(it.key(), it->get<std::string>());
        }
    } catch (const nlohmann::json::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        core::log::warn(kLogTarget, "[ssh] {} 的 tool_paths 不是合法 JSON，已忽略: {}", host_id, problem);
        return std::map<std::string, std::string>{};
    }
    return out;
}

}  // namespace tarnlex::database
