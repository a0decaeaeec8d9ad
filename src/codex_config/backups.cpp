/*
 * Saves copies of the two local Codex files under time-stamped names and replaces the files
 * themselves. For config.toml one call does the whole sequence: read the present text, save it
 * under a free name, prune, then swap in the new text; a failed read or save returns before the
 * swap. For auth.json the copy and the write are separate calls, so a caller that wants the old
 * login kept takes the backup first.
 */
#include "codex_config/backups.h"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <vector>

#include "codex_config/home.h"
#include "codex_config/limits.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/private_temp.h"
#include "core/say.h"

namespace fs = std::filesystem;

namespace tarnlex::codex_config {

std::string backup_stamp() {
    return core::local_now_text("%Y%m%d-%H%M%S");
}

Fallible<fs::path> write_new_backup(const fs::path& dir, std::string_view prefix, const std::string& stamp,
                                    std::string_view bytes) {
    // Never over an earlier backup of the same second: it may hold the user's own login.
    for (int n = 0; n < 1000; ++n) {
        // The first try carries no counter, so two backups stamped 20250102-030405 end in
        // 20250102-030405 and 20250102-030405-001.
        const fs::path target = dir / fmt::format("{}{}{}", prefix, stamp, n ? fmt::format("-{:03}", n) : "");
        // A false answer means the name is taken and the next counter is tried; an error leaves
        // through TRY at once.
        if (TRY(core::publish_private_file(target, bytes))) return target;
    }
    return std::unexpected(core::say("tool_config.backup_names_used", "{name} 的备份名已用尽", {fmt::format("{}{}", prefix, stamp)}));
}

void prune_backups(const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
    if (ec) return;
    std::vector<fs::path> backups;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().starts_with(prefix)) backups.push_back(it->path());
    }
    if (backups.size() <= limits::kKeptBackups) return;
    // Stamps have a fixed width with the year first, so text order puts the oldest first, and a
    // plain name before the same name with -001.
    std::sort(backups.begin(), backups.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    // Adding on the left avoids an unsigned subtraction; with five backups and three kept, i takes
    // 0 and 1.
    for (std::size_t i = 0; i + limits::kKeptBackups < backups.size(); ++i) fs::remove(backups[i], ec);
}

Fallible<void> backup_and_write_config_toml(std::string_view text, const std::string& stamp) {
    TRY(ensure_codex_home());
    const auto path = TRY(config_toml_path());
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // Inside this block text is the old content and hides the parameter; the write after the
        // block uses the parameter.
        auto text = core::read_file(path);
        if (!text) return std::unexpected(core::say("workspace.unbacked", "备份 {file} 失败: {reason}", {"config.toml", text.error().message()}));
        if (auto saved = write_new_backup(path.parent_path(), "config.toml.bak.", stamp, *text); !saved)
            return std::unexpected(core::say("workspace.unbacked", "备份 {file} 失败: {reason}", {"config.toml", saved.error()}));
        // Pruned after the save, so a failed backup never costs an older one.
        prune_backups(path.parent_path(), "config.toml.bak.");
    }
    if (auto written = core::write_file_atomic(path, text); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"config.toml", written.error()}));
    return {};
}

Fallible<void> backup_auth_json(const std::string& stamp) {
    const auto path = TRY(auth_json_path());
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    auto text = core::read_file(path);
    if (!text) return std::unexpected(core::say("workspace.unbacked", "备份 {file} 失败: {reason}", {"auth.json", text.error().message()}));
    if (auto saved = write_new_backup(path.parent_path(), "auth.json.bak.", stamp, *text); !saved)
        return std::unexpected(core::say("workspace.unbacked", "备份 {file} 失败: {reason}", {"auth.json", saved.error()}));
    prune_backups(path.parent_path(), "auth.json.bak.");
    return {};
}

Fallible<void> write_auth_json(std::string_view text) {
    const auto path = TRY(auth_json_path());
    if (auto written = core::write_file_atomic(path, text, core::NewFileMode::OwnerOnly); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"auth.json", written.error()}));
    return {};
}

}  // namespace tarnlex::codex_config
