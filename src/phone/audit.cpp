/*
 * Stores audit entries in `remote_audit_log`, mirrors each stored one as an event, and lists or
 * clears the table. A write goes to the database first, and the event is built from the entry and
 * the new row's id, so listeners hear only of rows that were inserted. Listing and clearing hand
 * their errors to the caller, while a failed write ends in a log line.
 */
#include "phone/audit.h"

#include "core/local_time.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "database/database.h"
#include "database/row_fields.h"
#include "ipc/events.h"
#include "phone/limits.h"

namespace tarnlex::phone {

constexpr auto fields_of(const RemoteAuditLog*) {
    using L = RemoteAuditLog;
    using database::sql::column;
    return std::tuple{column("id", &L::id), column("ts", &L::ts), column("ip", &L::ip), column("action", &L::action),
                      column("target", &L::target), column("status", &L::status), column("detail", &L::detail),
                      column("device_id", &L::device_id)};
}

namespace {

constexpr std::string_view kAuditLogTarget = "tarnlex_lib::remote::context";

// The insert names neither id nor ts, so the table supplies both. The id is read while `conn` is
// still held, before another user of that connection can insert.
Result<std::int64_t> insert_audit(database::Database& db, const AuditEntry& e) {
    auto conn = TRY(database::lock_conn(db.main()));
    TRY(conn->execute("INSERT INTO remote_audit_log (ip, action, target, status, detail, device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      e.ip, e.action, e.target, e.status, e.detail, e.device_id));
    return conn->last_insert_rowid();
}

}  // namespace

void write_audit(database::Database* db, const AuditEntry& entry) {
    // A null database becomes an ordinary error, so it takes the same logged way out as a failed
    // insert.
    auto id = db ? insert_audit(*db, entry) : Result<std::int64_t>(std::unexpected(database::not_initialized()));
    if (!id) {
        core::log::warn(kAuditLogTarget, "[remote-audit] 写审计日志失败 (action={}): {}", entry.action, id.error().display());
        return;
    }
    // The time is taken here rather than read back, so it need not match the stored ts to the
    // second.
    RemoteAuditLog row{*id, core::local_now_text("%Y-%m-%d %H:%M:%S"), entry.ip, entry.action, entry.target, entry.status,
                       entry.detail, entry.device_id};
    ipc::emit("remote:audit-log", to_json(row));
}

Fallible<std::vector<RemoteAuditLog>> list_audit_rows(database::Database& db, std::int64_t limit) {
    // Clamped before the bind because SQLite takes a negative LIMIT as no limit: -1 would
    // otherwise return the whole table.
    if (limit <= 0) limit = limits::kAuditDefaultRows;
    if (limit > limits::kAuditMaxRows) limit = limits::kAuditMaxRows;
    auto conn = TRY_MSG(database::lock_conn(db.main()));
    auto stmt = TRY_MSG(conn->prepare(database::sql::select<RemoteAuditLog>("FROM remote_audit_log ORDER BY id DESC LIMIT ?1")));
    TRY_MSG(stmt.bind(1, limit));
    std::vector<RemoteAuditLog> rows;
    while (TRY_MSG(stmt.step())) rows.push_back(TRY_MSG(database::sql::read_row<RemoteAuditLog>(stmt)));
    return rows;
}

Fallible<std::uint64_t> clear_audit_rows(database::Database& db) {
    auto conn = TRY_MSG(database::lock_conn(db.main()));
    return static_cast<std::uint64_t>(TRY_MSG(conn->execute("DELETE FROM remote_audit_log")));
}

core::RecordType record_type(const RemoteAuditLog*) { return core::record_type_of<RemoteAuditLog>("RemoteAuditLog"); }
nlohmann::ordered_json to_json(const RemoteAuditLog& row) { return core::record_json(row); }

nlohmann::ordered_json to_json(const std::vector<RemoteAuditLog>& rows) { return core::record_json(rows); }

}  // namespace tarnlex::phone
