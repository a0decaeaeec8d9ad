#include "phone/audit.h"

#include "core/local_time.h"
#include "core/log.h"
#include "database/database.h"
#include "ipc/events.h"
#include "phone/limits.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kAuditLogTarget = "tarnlex_lib::remote::context";

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

Result<std::int64_t> insert_audit(database::Database& db, const AuditEntry& e) {
    auto conn = TRY(database::lock_conn(db.main()));
    TRY(conn->execute("INSERT INTO remote_audit_log (ip, action, target, status, detail, device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      e.ip, e.action, e.target, e.status, e.detail, e.device_id));
    return conn->last_insert_rowid();
}

}  // namespace

void write_audit(database::Database* db, const AuditEntry& entry) {
    auto id = db ? insert_audit(*db, entry) : Result<std::int64_t>(std::unexpected(AppError::custom("数据库尚未初始化")));
    if (!id) {
        core::log::warn(kAuditLogTarget, "[remote-audit] 写审计日志失败 (action={}): {}", entry.action, id.error().display());
        return;
    }
    RemoteAuditLog row{*id, core::local_now_text("%Y-%m-%d %H:%M:%S"), entry.ip, entry.action, entry.target, entry.status,
                       entry.detail, entry.device_id};
    ipc::emit("remote:audit-log", to_json(row));
}

Result<std::vector<RemoteAuditLog>> list_audit_rows(database::Database& db, std::int64_t limit) {
    if (limit <= 0) limit = limits::kAuditDefaultRows;
    if (limit > limits::kAuditMaxRows) limit = limits::kAuditMaxRows;
    auto conn = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(conn->prepare(
        "SELECT id, ts, ip, action, target, status, detail, device_id FROM remote_audit_log ORDER BY id DESC LIMIT ?1"));
    TRY(stmt.bind(1, limit));
    std::vector<RemoteAuditLog> rows;
    while (TRY(stmt.step())) {
        rows.push_back({TRY(stmt.get_i64(0)), TRY(stmt.get_text(1)), TRY(stmt.get_text(2)), TRY(stmt.get_text(3)),
                        TRY(stmt.get_optional_text(4)), TRY(stmt.get_text(5)), TRY(stmt.get_optional_text(6)),
                        TRY(stmt.get_optional_text(7))});
    }
    return rows;
}

Result<std::uint64_t> clear_audit_rows(database::Database& db) {
    auto conn = TRY(database::lock_conn(db.main()));
    return static_cast<std::uint64_t>(TRY(conn->execute("DELETE FROM remote_audit_log")));
}

nlohmann::ordered_json to_json(const RemoteAuditLog& row) {
    return {{"id", row.id},       {"ts", row.ts},           {"ip", row.ip},
            {"action", row.action}, {"target", optional_text(row.target)}, {"status", row.status},
            {"detail", optional_text(row.detail)}, {"device_id", optional_text(row.device_id)}};
}

nlohmann::ordered_json to_json(const std::vector<RemoteAuditLog>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : rows) out.push_back(to_json(row));
    return out;
}

}  // namespace tarnlex::phone
