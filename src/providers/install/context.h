#pragma once
// What an installation needs from its caller: the database (settings and history rows) and
// where its progress texts go.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel_signal.h"
#include "database/settings.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::providers::install {

using ProgressSink = std::function<void(const std::string&)>;

struct InstallContext {
    database::Database* db = nullptr;  // none: default addresses, no history rows
    ProgressSink progress;             // the front-end's progress event
    // Set by the user's Stop: npm's process group ends and the install answers at once.
    std::shared_ptr<const core::CancelSignal> cancel;
};

// All settings, or none when there is no database or it cannot be read.
database::SettingPairs read_settings(const InstallContext& ctx);

// Writes one history row; a failure is logged and otherwise ignored.
void record_history(const InstallContext& ctx, const std::string& tool_id, const std::string& version,
                    const std::optional<std::string>& previous_version, const std::string& status,
                    const std::string& npm_package);

}  // namespace tarnlex::providers::install
