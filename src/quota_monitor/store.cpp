/*
 * Reads and writes the monitor's account snapshots and sent notices, plus the enrolment flag on
 * API profiles, over the main database connection. Snapshot reads share one query helper that maps
 * rows through the field list, while writes are single statements that insert, update or delete in
 * place. Probe results and exhaustion reports write different columns of the same row, so either
 * can arrive first without erasing the other. Times are stored as local text, and key lists travel
 * as JSON parameters.
 */
#include "quota_monitor/store.h"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "database/row_fields.h"

namespace tarnlex::quota_monitor {
namespace {

// Indexed by the enumerator's value, so the words must stay in the order of QuotaErrorKind:
// Network is 2 and gives "network".
constexpr auto kErrorKindTexts = words_of(static_cast<const QuotaErrorKind*>(nullptr));

// A key list goes into one parameter as a JSON array, read back with json_each: the statement
// text never depends on how many keys there are.
std::string key_array(const std::vector<std::string>& keys) {
    // The keys a and b become ["a","b"] in one bound string, so a quote inside a key cannot alter
    // the SQL.
    return core::dump_json(nlohmann::json(keys), -1, core::JsonText::utf8_replaced);
}

// A blank or unreadable meters text is a row without meters, not a failed read.
Result<std::vector<QuotaMeter>> meters_column(const database::sql::Statement& st, int column) {
    // A failure to read the column itself still goes to the caller; text that meters_from_text
    // rejects costs a warning and the meters, and the rest of the row survives.
    auto meters = TRY(st.get_optional_text(column));
    if (!meters || core::trim_unicode(*meters).empty()) return std::vector<QuotaMeter>();
    auto parsed = meters_from_text(*meters);
    if (parsed) return std::move(*parsed);
    core::log::warn(kStoreLogTarget, "[额度监控] meters JSON 解析失败，本行按无数据处理: {}", parsed.error().display());
    return std::vector<QuotaMeter>();
}

// NULL and a word outside the table both read as no error kind, so an unfamiliar stored word does
// not make the row unreadable.
Result<std::optional<QuotaErrorKind>> error_kind_column(const database::sql::Statement& st, int column) {
    auto kind = TRY(st.get_optional_text(column));
    return kind ? error_kind_of(*kind) : std::nullopt;
}

}  // namespace

// Beside the record, where the row reader finds it by argument lookup.
constexpr auto fields_of(const QuotaAccountState*) {
    using S = QuotaAccountState;
    using database::sql::column;
    // The two columns with read_with need their own readers, since meters are JSON text and the
    // error kind is a word. updated_at is written by this code but not read back.
    return std::tuple{column("account_key", &S::account_key), column("tool_id", &S::tool_id),
                      column("profile_id", &S::profile_id), column("email", &S::email), column("plan", &S::plan),
                      column("status_code", &S::status_code), column("last_error", &S::last_error),
                      column("last_probe_at", &S::last_probe_at), column("next_probe_at", &S::next_probe_at),
                      column("consecutive_errors", &S::consecutive_errors),
                      column("refresh_expires_at", &S::refresh_expires_at), column("exhausted_at", &S::exhausted_at),
                      column("exhausted_reset_hint", &S::exhausted_reset_hint),
                      column("meters", &S::meters).read_with<meters_column>(),
                      column("last_success_at", &S::last_success_at),
                      column("error_kind", &S::error_kind).read_with<error_kind_column>()};
}

namespace {

// The tail becomes part of the SQL text, so it must be fixed text; anything variable goes in
// values, bound in order from ?1. The first failing row ends the read and no partial list is
// returned.
template <class... A>
Result<std::vector<QuotaAccountState>> query_states(database::Database& db, std::string_view tail, const A&... values) {
    // Declared before the statement, the guard is destroyed after it, so the statement is finished
    // while the lock is still held.
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare(database::sql::select<QuotaAccountState>(fmt::format("FROM quota_account_state {}", tail))));
    TRY(st.bind_all(values...));
    std::vector<QuotaAccountState> out;
    while (TRY(st.step())) out.push_back(TRY(database::sql::read_row<QuotaAccountState>(st)));
    return out;
}

}  // namespace

std::string_view error_kind_text(QuotaErrorKind kind) { return kErrorKindTexts[static_cast<std::size_t>(kind)]; }

// The match is exact and case-sensitive: "rateLimited" gives index 1, "ratelimited" gives none.
std::optional<QuotaErrorKind> error_kind_of(std::string_view text) {
    for (std::size_t i = 0; i < kErrorKindTexts.size(); ++i)
        if (kErrorKindTexts[i] == text) return static_cast<QuotaErrorKind>(i);
    return std::nullopt;
}

// account_key is the upsert's conflict key, so at most one row comes back. A missing row is an
// empty optional, not an error.
Result<std::optional<QuotaAccountState>> get_state(database::Database& db, std::string_view account_key) {
    auto rows = TRY(query_states(db, "WHERE account_key = ?1", account_key));
    if (rows.empty()) return std::optional<QuotaAccountState>();
    return std::optional<QuotaAccountState>(std::move(rows.front()));
}

// SQLite sorts NULL first in ascending order, which puts rows without an email ahead within their
// tool; the unique key at the end settles ties.
Result<std::vector<QuotaAccountState>> list_states(database::Database& db) {
    return query_states(db, "ORDER BY tool_id ASC, email ASC, account_key ASC");
}

// now must be local time in the stored format, because the comparison is on text and that
// fixed-width form sorts by time. The IS NOT NULL term is 0 for unscheduled rows and so puts them
// first. Keys should be distinct: the join yields a row once per matching array element.
Result<std::vector<QuotaAccountState>> due_states(database::Database& db, std::string_view now,
                                                  const std::vector<std::string>& keys, std::int64_t limit) {
    if (keys.empty()) return std::vector<QuotaAccountState>();
    return query_states(db,
                        "JOIN json_each(?2) AS watched ON account_key = watched.value "
                        "WHERE (next_probe_at IS NULL OR next_probe_at <= ?1) "
                        "ORDER BY (next_probe_at IS NOT NULL), next_probe_at ASC LIMIT ?3",
                        now, key_array(keys), limit);
}

Result<std::map<std::string, std::string>> row_tools(database::Database& db) {
    std::map<std::string, std::string> out;
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare("SELECT account_key, tool_id FROM quota_account_state"));
    while (TRY(st.step())) out.emplace(TRY(st.get_text(0)), TRY(st.get_text(1)));
    return out;
}

// Takes the lock after the texts are built. An empty meter list and a failed serialisation both
// bind NULL, which replaces the row's earlier meters and is read back as an empty list.
Result<void> save_state(database::Database& db, const QuotaAccountState& s) {
    std::optional<std::string> meters;
    if (!s.meters.empty()) {
        try {
            meters = meters_to_text(s.meters);
        } catch (const std::exception& e) {
            core::log::warn(kStoreLogTarget, "[额度监控] meters 序列化失败，本次不写额度数据: {}", e.what());
        }
    }
    std::optional<std::string> kind;
    if (s.error_kind) kind = std::string(error_kind_text(*s.error_kind));
    auto guard = TRY(database::lock_conn(db.main()));
    // exhausted_at and exhausted_reset_hint are absent from both column lists, which is what keeps
    // the mark through a probe. A new column must be added to the insert list, the values and the
    // update list.
    auto st = TRY(guard->prepare(
        "INSERT INTO quota_account_state (account_key, tool_id, profile_id, email, plan, status_code, last_error, "
        "last_probe_at, next_probe_at, consecutive_errors, refresh_expires_at, meters, last_success_at, error_kind, "
        "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14, datetime('now','localtime')) "
        "ON CONFLICT(account_key) DO UPDATE SET tool_id = excluded.tool_id, profile_id = excluded.profile_id, "
        "email = excluded.email, plan = excluded.plan, status_code = excluded.status_code, "
        "last_error = excluded.last_error, last_probe_at = excluded.last_probe_at, "
        "next_probe_at = excluded.next_probe_at, consecutive_errors = excluded.consecutive_errors, "
        "refresh_expires_at = excluded.refresh_expires_at, meters = excluded.meters, "
        "last_success_at = excluded.last_success_at, error_kind = excluded.error_kind, updated_at = excluded.updated_at"));
    // Fills ?1 to ?10 in order; the four binds below name their positions, so inserting a
    // parameter earlier means renumbering them.
    TRY(st.bind_all(s.account_key, s.tool_id, s.profile_id, s.email, s.plan, s.status_code, s.last_error, s.last_probe_at,
                    s.next_probe_at, static_cast<std::int64_t>(s.consecutive_errors)));
    if (s.refresh_expires_at) TRY(st.bind(11, *s.refresh_expires_at));
    else TRY(st.bind(11, nullptr));
    TRY(st.bind(12, meters));
    TRY(st.bind(13, s.last_success_at));
    TRY(st.bind(14, kind));
    return st.run();
}

// An existing row keeps its tool, email, meters and error count; just the mark, hint, schedule and
// update time change. An absent reset_hint clears an earlier one. Setting next_probe_at to the
// present makes the row pass the due_states test.
Result<void> mark_exhausted(database::Database& db, std::string_view account_key, std::string_view tool_id,
                            std::string_view identity, const std::optional<std::string>& reset_hint) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute(
        "INSERT INTO quota_account_state (account_key, tool_id, email, status_code, consecutive_errors, exhausted_at, "
        "exhausted_reset_hint, next_probe_at, updated_at) VALUES (?1, ?2, ?3, 0, 0, datetime('now','localtime'), ?4, "
        "datetime('now','localtime'), datetime('now','localtime')) ON CONFLICT(account_key) DO UPDATE SET "
        "exhausted_at = datetime('now','localtime'), exhausted_reset_hint = excluded.exhausted_reset_hint, "
        "next_probe_at = datetime('now','localtime'), updated_at = excluded.updated_at",
        account_key, tool_id, identity, reset_hint));
    return {};
}

// The probe schedule stays as it is, and a key without a row is a success that changes nothing.
Result<void> clear_exhausted_mark(database::Database& db, std::string_view account_key) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute("UPDATE quota_account_state SET exhausted_at = NULL, exhausted_reset_hint = NULL, "
                       "updated_at = datetime('now','localtime') WHERE account_key = ?1",
                       account_key));
    return {};
}

// The empty-keep test matters: NOT IN an empty list is true for all rows, so the statement would
// delete the listed tools' rows entirely. With keep holding a, rows a and b of a listed tool lose
// b, and the result is 1.
Result<std::int64_t> purge_stale_snapshots(database::Database& db, const std::vector<std::string>& tool_ids,
                                           const std::vector<std::string>& keep) {
    if (tool_ids.empty() || keep.empty()) return 0;
    auto guard = TRY(database::lock_conn(db.main()));
    return guard->execute(
        "DELETE FROM quota_account_state WHERE tool_id IN (SELECT value FROM json_each(?1)) "
        "AND account_key NOT IN (SELECT value FROM json_each(?2))",
        key_array(tool_ids), key_array(keep));
}

// The insert is also the test. A row that collides with a unique key is skipped, giving 0 changed
// rows and false, so no separate lookup can race with the write.
Result<bool> log_notification(database::Database& db, std::string_view account_key, std::string_view kind,
                              std::string_view window_key, std::string_view marker) {
    auto guard = TRY(database::lock_conn(db.main()));
    return TRY(guard->execute("INSERT OR IGNORE INTO quota_notify_log (account_key, kind, window_key, marker) "
                              "VALUES (?1, ?2, ?3, ?4)",
                              account_key, kind, window_key, marker)) > 0;
}

// For 30 days the modifier is "-30 days", counted back from local time to match notified_at.
Result<void> purge_notify_log(database::Database& db, int days) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute("DELETE FROM quota_notify_log WHERE notified_at < datetime('now', 'localtime', ?1)",
                       fmt::format("-{} days", days)));
    return {};
}

// A NULL flag counts as enrolled, so a profile is left out of monitoring by an explicit 0.
Result<std::set<std::string>> unenrolled_profile_ids(database::Database& db) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto st = TRY(guard->prepare("SELECT id FROM api_profiles WHERE COALESCE(quota_enrolled, 1) = 0"));
    std::set<std::string> out;
    while (TRY(st.step())) out.insert(TRY(st.get_text(0)));
    return out;
}

// The lock is taken anew for each profile, with no transaction around the loop. An id that matches
// no profile updates nothing and is not an error.
Result<void> set_profiles_enrolled(database::Database& db, const std::vector<std::string>& profile_ids, bool enrolled) {
    for (const auto& id : profile_ids) {
        auto guard = TRY(database::lock_conn(db.main()));
        TRY(guard->execute("UPDATE api_profiles SET quota_enrolled = ?2, updated_at = datetime('now', 'localtime') "
                           "WHERE id = ?1",
                           id, enrolled ? 1 : 0));
    }
    return {};
}

}  // namespace tarnlex::quota_monitor
