/*
 * Reads and changes the paired_devices table for the desktop's device operations, and lets a phone
 * give up its own token. A device goes from active to revoked, and delete_device removes only
 * revoked rows; the WHERE clauses keep that order. Each statement that changes a status or removes
 * a row is followed by paired_devices_changed(), even when it failed. self_revoke_in_memory gives
 * the answers that need no database, while self_revoke repeats the header check and writes to the
 * database before it ends the device's streams and reports the change.
 */
#include "phone/devices.h"

#include "core/log.h"
#include "core/record_type_of.h"
#include "database/database.h"
#include "database/row_fields.h"
#include "ipc/events.h"
#include "phone/active_tokens.h"
#include "phone/audit.h"
#include "phone/auth.h"
#include "phone/pairing.h"

namespace tarnlex::phone {

// The pointer only selects the overload and is never read. list_devices builds its SELECT from
// this type, so the names must match the columns of paired_devices.
constexpr auto fields_of(const PairedDevice*) {
    using D = PairedDevice;
    using database::sql::column;
    return std::tuple{column("device_id", &D::device_id), column("name", &D::name),
                      column("token_hash", &D::token_hash), column("paired_at", &D::paired_at),
                      column("last_seen_at", &D::last_seen_at), column("status", &D::status)};
}

namespace {

constexpr std::string_view kDevicesLogTarget = "tarnlex_lib::remote::handlers::pair";

// Looks up the active device of a token and revokes it under one hold of the lock, so two
// requests cannot both revoke it. None when no active device has the token.
Result<std::optional<std::string>> revoke_by_token(database::Database& db, const std::string& token) {
    auto conn = TRY(database::lock_conn(db.main()));
    // The id is copied out of the row, and the inner block ends the statement before the UPDATE
    // runs on the same connection.
    std::optional<std::string> id;
    {
        auto stmt = conn->prepare("SELECT device_id FROM paired_devices WHERE token_hash = ?1 AND status = 'active'");
        // A failed lookup counts as no device: the harmless answer.
        if (stmt && stmt->bind(1, token_hash(token))) {
            auto row = stmt->step();
            if (row && *row)
                if (auto text = stmt->get_text(0)) id = std::move(*text);
        }
    }
    if (!id) return std::nullopt;
    auto revoked = conn->execute("UPDATE paired_devices SET status = 'revoked' WHERE device_id = ?1", *id);
    // Stands before TRY(revoked), which returns on an error, so it is called even when the UPDATE
    // failed.
    paired_devices_changed();
    TRY(revoked);
    return id;
}

http::ServerReply missing_bearer() { return http::ServerReply::json(401, {{"error", "missing bearer token"}}); }

http::ServerReply noop() { return http::ServerReply::json(200, {{"action", "noop"}}); }

}  // namespace

core::RecordType record_type(const PairedDevice*) { return core::record_type_of<PairedDevice>("PairedDevice"); }
nlohmann::ordered_json to_json(const PairedDevice& d) { return core::record_json(d); }

nlohmann::ordered_json to_json(const std::vector<PairedDevice>& devices) { return core::record_json(devices); }

Fallible<std::vector<PairedDevice>> list_devices(database::Database& db) {
    auto conn = TRY_MSG(database::lock_conn(db.main()));
    auto stmt = TRY_MSG(conn->prepare(database::sql::select<PairedDevice>("FROM paired_devices ORDER BY paired_at DESC")));
    std::vector<PairedDevice> out;
    while (TRY_MSG(stmt.step())) out.push_back(TRY_MSG(database::sql::read_row<PairedDevice>(stmt)));
    return out;
}

Fallible<bool> revoke_device(database::Database& db, const std::string& device_id) {
    auto conn = TRY_MSG(database::lock_conn(db.main()));
    // The status test makes a second revoke change no row, so it answers false.
    auto revoked = conn->execute("UPDATE paired_devices SET status = 'revoked' WHERE device_id = ?1 AND status = 'active'", device_id);
    paired_devices_changed();
    return TRY_MSG(revoked) > 0;
}

Fallible<bool> delete_device(database::Database& db, const std::string& device_id) {
    auto conn = TRY_MSG(database::lock_conn(db.main()));
    auto deleted = conn->execute("DELETE FROM paired_devices WHERE device_id = ?1 AND status = 'revoked'", device_id);
    paired_devices_changed();
    return TRY_MSG(deleted) > 0;
}

Fallible<bool> rename_device(database::Database& db, const std::string& device_id, const std::string& new_name) {
    auto name = valid_device_name(new_name);
    if (!name) return std::unexpected("名称不能为空且不超过 64 字符");
    auto conn = TRY_MSG(database::lock_conn(db.main()));
    // The numbers follow the argument list, not the text: device_id is ?1 although ?2 comes first.
    // The status is not tested, so a revoked device can be renamed too.
    return TRY_MSG(conn->execute("UPDATE paired_devices SET name = ?2 WHERE device_id = ?1", device_id, *name)) > 0;
}

std::optional<http::ServerReply> self_revoke_in_memory(const PhoneRequest& request) {
    auto token = header_bearer(request.http);
    if (!token) return missing_bearer();
    auto device = request.ctx.active_tokens.known_device(token_hash(*token));
    // There are two levels of none: the outer means memory cannot tell, the inner that no active
    // device has the hash. Only the inner one is answered here.
    if (device && !*device) return noop();
    return std::nullopt;
}

http::ServerReply self_revoke(const PhoneRequest& request) {
    auto token = header_bearer(request.http);
    if (!token) return missing_bearer();
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    // The common answer without a write lock: no active device has this token.
    if (request.ctx.active_tokens.surely_inactive(*db, token_hash(*token))) return noop();
    auto revoked = revoke_by_token(*db, *token);
    // A failed lock or UPDATE ends here; a failed lookup does not, because revoke_by_token counts
    // it as no device.
    if (!revoked) return http::ServerReply::json(500, {{"error", revoked.error().display()}});
    if (!*revoked) return noop();
    const std::string& id = **revoked;
    core::log::info(kDevicesLogTarget, "[remote-pair] 设备 {} 自助 revoke from {}", id, request.ip);
    // The row is already revoked here, so the ended streams, the audit row and the event follow
    // only a stored change.
    request.ctx.streams.revoke_device(id);
    write_audit(db, {request.ip, "self_revoke", id, "ok", "移动端清空配置触发", id});
    ipc::emit("remote:device-revoked", {{"device_id", id}});
    return http::ServerReply::json(200, {{"action", "revoked"}, {"device_id", id}});
}

}  // namespace tarnlex::phone
