#pragma once
// Paired devices: the desktop lists, renames, revokes and deletes them (plain database
// operations, no audit row); a phone revokes its own token through DELETE "/pair/devices/me".
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "phone/router.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::phone {

struct PairedDevice {
    std::string device_id, name, token_hash, paired_at;
    std::optional<std::string> last_seen_at;
    std::string status;
};
nlohmann::ordered_json to_json(const PairedDevice& device);
nlohmann::ordered_json to_json(const std::vector<PairedDevice>& devices);

// Newest pairing first.
Fallible<std::vector<PairedDevice>> list_devices(database::Database& db);
// True when an active device was revoked.
Fallible<bool> revoke_device(database::Database& db, const std::string& device_id);
// True when a revoked device was deleted; an active one is kept.
Fallible<bool> delete_device(database::Database& db, const std::string& device_id);
// True when the device was renamed; the name is trimmed and must be 1 to 64 bytes of UTF-8.
Fallible<bool> rename_device(database::Database& db, const std::string& device_id, const std::string& new_name);

// DELETE "/pair/devices/me".
http::ServerReply self_revoke(const PhoneRequest& request);
// Its answers that need no database: the missing bearer header, and "noop" for a token that the
// active devices held in memory do not have. None otherwise.
std::optional<http::ServerReply> self_revoke_in_memory(const PhoneRequest& request);

}  // namespace tarnlex::phone
