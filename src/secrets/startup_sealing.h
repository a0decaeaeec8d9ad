#pragma once
// What the set-up sequence does with secrets: load the per-install key and open the shared
// vault before the database, then hand the database its sealer and seal the values an older
// version (or a start without a key) left in plain text. Nothing here can stop the start-up.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database/database.h"

namespace tarnlex::secrets {

// Before the database opens: the instance's key (logged and noted on failure, see
// init_at_startup) and the vault folder with this instance's label.
void prepare_at_start(const std::filesystem::path& instance_dir, const std::filesystem::path& app_data_dir,
                      std::optional<unsigned> instance_number);

// The settings store's sealer over the process-wide key slot.
std::shared_ptr<const database::ValueSealer> key_slot_sealer();

struct SealingOutcome {
    int sealed = 0;      // values now stored sealed
    int kept_plain = 0;  // values whose sealing failed (no key); the next start tries again
    std::optional<std::string> ended_early;  // the database failure that ended the pass
};

// The six sensitive settings, in their fixed order (log target tarnlex_lib::database).
SealingOutcome seal_sensitive_settings(database::Database& db);
// Every plain `api_profiles.api_key`, holding the main connection for the whole pass.
SealingOutcome seal_profile_api_keys(database::Database& db);

// After the database opened and migrated: installs key_slot_sealer() and runs both passes.
void seal_at_start(database::Database& db);

}  // namespace tarnlex::secrets
