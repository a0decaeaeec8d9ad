#pragma once
// The phone's audit log: one `remote_audit_log` row for every change or disclosure and every
// failed or locked-out credential, mirrored live to the desktop as "remote:audit-log". Writing
// never fails towards the caller; the log stays until the user clears it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::phone {

struct AuditEntry {
    std::string ip;
    std::string action;
    std::optional<std::string> target;
    std::string status;
    std::optional<std::string> detail;
    std::optional<std::string> device_id;
};

struct RemoteAuditLog {
    std::int64_t id = 0;
    std::string ts, ip, action;
    std::optional<std::string> target;
    std::string status;
    std::optional<std::string> detail, device_id;
};

// Inserts the row and emits "remote:audit-log"; a failure is logged and nothing is emitted.
void write_audit(database::Database* db, const AuditEntry& entry);
// Newest first; a limit of 0 or less gives 100, above 1000 gives 1000.
Fallible<std::vector<RemoteAuditLog>> list_audit_rows(database::Database& db, std::int64_t limit);
// Removes every row; the number removed. Ids keep rising after it.
Fallible<std::uint64_t> clear_audit_rows(database::Database& db);
nlohmann::ordered_json to_json(const RemoteAuditLog& row);
nlohmann::ordered_json to_json(const std::vector<RemoteAuditLog>& rows);

}  // namespace tarnlex::phone
