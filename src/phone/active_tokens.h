#pragma once
// The active paired devices' token hashes, held in memory so a request's authentication reads
// no database. Every write to paired_devices in this area calls paired_devices_changed() once it
// has committed; a table read before that is read again at its next use, so a revoked token stops
// passing with the first request that follows the revoke.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnlex::database {
class Database;
}

namespace tarnlex::phone {

// After a committed insert, revoke or delete in paired_devices: every table in memory is stale.
void paired_devices_changed();

class ActiveTokens {
public:
    // The active device whose token has this SHA-256; none when no active device has it. The
    // table is read again first when a change came since the last read; none when it cannot be read.
    std::optional<std::string> device_of(database::Database& db, const std::string& hash);
    // True only when the table is readable and no active device has this hash.
    bool surely_inactive(database::Database& db, const std::string& hash);
    // From memory alone: none when the table must be read again first (device_of does that);
    // else the active device whose token has this SHA-256, if any.
    std::optional<std::optional<std::string>> known_device(const std::string& hash);
    // Whether the device's last-seen stamp would change now: its text has whole seconds, so a
    // device seen again within the second it was last stamped in is not written again.
    bool stamp_due(const std::string& device_id);
    // The same question, answered without counting this as the stamp.
    bool stamp_would_be_due(const std::string& device_id);

private:
    // The table, read again when stale; false when it cannot be read.
    bool current(database::Database& db);
    // Whether the table was read since the last change.
    bool fresh() const;
    static std::int64_t this_second();

    std::mutex mutex_;
    std::uint64_t read_at_ = 0;  // the change count the table was read at; 0: never read
    std::unordered_map<std::string, std::string> devices_;  // token hash -> device id
    std::unordered_map<std::string, std::int64_t> stamped_;  // device id -> system-clock second
};

}  // namespace tarnlex::phone
