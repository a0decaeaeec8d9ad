/*
 * Carries out the shared steps of a login hand-over through the callbacks in LoginHandOver.
 * Prepare reads, saves and parks; finalize reads again, saves and settles. The order is the
 * contract: each step that changes where a login lives comes after the attempt to save it.
 */
#include "tool_config/login_handover.h"

#include "api_config/claude_files.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config {

nlohmann::ordered_json to_json(const PrepareLogin& result) { return core::record_json(result); }
core::RecordType record_type(const PrepareLogin*) { return core::record_type_of<PrepareLogin>("PrepareLogin"); }

Fallible<PrepareLogin> prepare_login(const LoginHandOver& tool) {
    PrepareLogin result;
    // A failed read counts as no login here: both skip the save and still go on to park, whose
    // error is the one that ends prepare.
    if (auto current = tool.current(); current && *current) {
        // Asked before the save, since afterwards the login would count as held and
        // silent_imported could not tell a new one.
        const bool known = tool.held(**current);
        const bool saved = (!known || tool.save_held) && tool.save(std::nullopt, **current).has_value();
        result.silent_imported = !known && saved;
    }
    result.had_previous = TRY(tool.park());
    return result;
}

Fallible<api_config::ApiProfile> finalize_login(const LoginHandOver& tool, const std::optional<std::string>& name) {
    const auto fresh = TRY(tool.current());
    if (!fresh) return std::unexpected(tool.no_login);
    auto saved = TRY(tool.save(name, *fresh));
    // Reached when the save succeeded; a failed one has already returned, with the parked login
    // untouched.
    tool.settle(saved);
    return saved;
}

std::optional<std::string> given_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    auto trimmed = core::trim(*name);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

void retire_backup(const fs::path& backup, bool held) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as a backup to
    // retire.
    if (!fs::exists(fs::symlink_status(backup, ec))) return;
    if (held) {
        fs::remove_all(backup, ec);
        return;
    }
    fs::path archive = backup;
    archive += "." + api_config::backup_stamp();
    fs::rename(backup, archive, ec);
    if (ec) {
        core::log::warn("tarnlex_lib::services::tool_config", "保留未保存的登录备份失败 {}: {}", backup.string(), ec.message());
        return;
    }
    core::log::info("tarnlex_lib::services::tool_config", "登录备份未被任何档案保存，已保留为 {}", archive.string());
}

}  // namespace tarnlex::tool_config
