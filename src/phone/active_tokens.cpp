/*
 * Answers which active paired device owns a token hash from a table in memory, and remembers the
 * second each device was last stamped in. A process-wide change counter ties the table to the
 * database: a writer raises it after its commit, and a lookup that finds a different count reads
 * the table again before it answers. Lookups and stamps take the object's mutex; the reload and
 * freshness helpers take none and rely on their caller holding it.
 */
#include "phone/active_tokens.h"

#include <atomic>
#include <chrono>

#include "database/database.h"

namespace tarnlex::phone {
namespace {

// Starts at 1, so a table never read (0) is stale.
std::atomic<std::uint64_t> g_changes{1};

}  // namespace

void paired_devices_changed() { g_changes.fetch_add(1, std::memory_order_acq_rel); }

bool ActiveTokens::fresh() const { return read_at_ == g_changes.load(std::memory_order_acquire); }

std::int64_t ActiveTokens::this_second() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool ActiveTokens::current(database::Database& db) {
    // The count is taken before the read: a change committed during it leaves the table stale.
    const auto changes = g_changes.load(std::memory_order_acquire);
    if (read_at_ == changes) return true;
    auto conn = database::lock_conn(db.main());
    if (!conn) return false;
    auto stmt = (*conn)->prepare("SELECT token_hash, device_id FROM paired_devices WHERE status = 'active'");
    if (!stmt) return false;
    std::unordered_map<std::string, std::string> devices;
    for (;;) {
        auto row = stmt->step();
        if (!row) return false;
        if (!*row) break;
        auto hash = stmt->get_text(0);
        auto id = stmt->get_text(1);
        if (!hash || !id) return false;
        devices.insert_or_assign(std::move(*hash), std::move(*id));
    }
    // Replaced only once the last row was read: a failure on the way keeps the old table with its
    // old count, so the next call tries again.
    devices_ = std::move(devices);
    read_at_ = changes;
    // Stamps of devices that are no longer active go, so the map does not grow with revoked ones.
    std::erase_if(stamped_, [&](const auto& entry) {
        for (const auto& [hash, id] : devices_)
            if (id == entry.first) return false;
        return true;
    });
    return true;
}

std::optional<std::string> ActiveTokens::device_of(database::Database& db, const std::string& hash) {
    std::lock_guard lock(mutex_);
    if (!current(db)) return std::nullopt;
    auto it = devices_.find(hash);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

bool ActiveTokens::surely_inactive(database::Database& db, const std::string& hash) {
    std::lock_guard lock(mutex_);
    // An unreadable table gives false here, not a claim that the hash is inactive.
    return current(db) && !devices_.contains(hash);
}

std::optional<std::optional<std::string>> ActiveTokens::known_device(const std::string& hash) {
    std::lock_guard lock(mutex_);
    if (!fresh()) return std::nullopt;
    auto it = devices_.find(hash);
    // Outer value set, inner one empty: the table is current and lacks this hash, unlike the bare
    // none above.
    if (it == devices_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

bool ActiveTokens::stamp_would_be_due(const std::string& device_id) {
    const auto second = this_second();
    std::lock_guard lock(mutex_);
    auto it = stamped_.find(device_id);
    return it == stamped_.end() || it->second != second;
}

bool ActiveTokens::stamp_due(const std::string& device_id) {
    const auto second = this_second();
    std::lock_guard lock(mutex_);
    // With 100 stored, a call in second 100 is not due; one in second 101 stores 101 and is.
    auto [it, fresh] = stamped_.try_emplace(device_id, second);
    if (fresh) return true;
    if (it->second == second) return false;
    it->second = second;
    return true;
}

}  // namespace tarnlex::phone
