/*
 * Connects an installation to the database for reading settings and storing history rows, and does
 * without both when the context holds no database.
 */
#include "providers/install/context.h"

#include "core/log.h"
#include "database/dashboard.h"
#include "database/database.h"
#include "providers/install/npm.h"

namespace tarnlex::providers::install {

database::SettingPairs read_settings(const InstallContext& ctx) {
    // With no pairs, read_install_addresses gives its default for each address.
    if (!ctx.db) return {};
    return database::all_settings_or_empty(database::get_all_settings(*ctx.db, ctx.db->main()));
}

void record_history(const InstallContext& ctx, const std::string& tool_id, const std::string& version,
                    const std::optional<std::string>& previous_version, const std::string& status,
                    const std::string& npm_package) {
    if (!ctx.db) return;
    auto written = database::record_install_history(*ctx.db, tool_id, version, previous_version, status, npm_package);
    // Nothing is returned, so a lost row cannot turn a finished install into a failed one.
    if (!written) core::log::warn(kLogTarget, "[install] 写入安装历史失败: {}", written.error().display());
}

}  // namespace tarnlex::providers::install
