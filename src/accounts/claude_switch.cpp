/*
 * Switches the active API profile so that Claude Code's files and the database change together or
 * go back together. The local switch clears old snapshots, copies the four files it may change,
 * applies the profile to them and then marks it active in the database. A failure in applying or
 * activating restores the files from the snapshot; success deletes the copies. A remote workspace
 * is handed to switch_remote_profile and uses none of these snapshots here.
 */
#include "accounts/claude_switch.h"

#include <ctime>
#include <sys/stat.h>

#include "accounts/limits.h"
#include "api_config/claude_apply.h"
#include "api_config/claude_files.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/say.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::accounts {
namespace {

namespace ac = api_config;

// The four files of a snapshot, in entry order: the file name and the label of its messages.
struct SnapshotFile {
    std::string_view name;
    std::string_view label;
};
// The order matters: take_switch_snapshot picks out .claude.json by index 2, and rollback takes
// its labels by the index of the entries.
constexpr std::array<SnapshotFile, 4> kSnapshotFiles{{
    {".credentials.json", ".credentials.json"},
    {"settings.json", "settings.json"},
    {".claude.json", ".claude.json"},
    {".credentials.json.official-backup", ".official-backup"},
}};
constexpr std::string_view kSwitchingInfix = ".switching.";

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "%Y%m%d-%H%M%S" and three digits of milliseconds: 8 digits, "-", 9 digits.
bool is_stamp(std::string_view text) {
    // The length is tested first, so index 8 and both substrings are in range: 8 digits, the dash
    // and 9 digits make 18.
    return text.size() == 18 && text[8] == '-' && all_digits(text.substr(0, 8)) && all_digits(text.substr(9));
}

Fallible<SnapshotEntry> snapshot_one(const fs::path& file, std::string_view stamp, std::string_view label) {
    // An entry without a snapshot tells rollback that the file did not exist and is to be deleted.
    // A file that exists but cannot be read must therefore be an error, not an empty entry.
    SnapshotEntry entry{file, std::nullopt, 0600};
    if (!ac::path_exists(file)) return entry;
    auto fail = [&](const std::string& why) { return std::unexpected(core::say("accounts.snapshot_failed", "快照 {file} 失败: {reason}", {label, why})); };
    auto text = ac::read_text_if_exists(file);
    if (!text) return fail(text.error().display());
    if (!*text) return entry;
    struct stat st {};
    // The copy is owner-only whatever the original allowed, so the original's mode travels in the
    // entry for rollback. The mask drops the file type: 0100644 becomes 0644. If stat fails, 0600
    // stands.
    if (::stat(file.c_str(), &st) == 0) entry.mode = st.st_mode & 07777;
    fs::path snapshot = file;
    snapshot += std::string(kSwitchingInfix) + std::string(stamp);
    if (auto w = core::write_file_atomic_with_mode(snapshot, **text, 0600); !w) return fail(w.error());
    entry.snapshot = std::move(snapshot);
    return entry;
}

void delete_snapshots(const SwitchSnapshot& snapshot) {
    // Errors are ignored, since a copy that stays behind is picked up by the age-based clean-up of
    // a later switch.
    std::error_code ec;
    for (const auto& entry : snapshot.entries)
        if (entry.snapshot) fs::remove(*entry.snapshot, ec);
}

}  // namespace

std::string switch_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the second, padded to three digits: 7 becomes 007, which keeps the stamp
    // at the 18 characters is_stamp expects.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{}{:03}", core::local_time_text(seconds, "%Y%m%d-%H%M%S"), millis);
}

bool is_switch_snapshot_name(std::string_view name) {
    for (const auto& file : kSnapshotFiles) {
        if (!name.starts_with(file.name)) continue;
        // A mismatch goes on to the next name, because one name can begin another: a copy of
        // .credentials.json.official-backup also starts with .credentials.json, fails there on the
        // infix, and matches at the fourth entry.
        const std::string_view rest = name.substr(file.name.size());
        if (rest.starts_with(kSwitchingInfix) && is_stamp(rest.substr(kSwitchingInfix.size()))) return true;
    }
    return false;
}

void remove_stale_switch_snapshots(const fs::path& dir, fs::file_time_type now) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_switch_snapshot_name(it->path().filename().string())) continue;
        // Errors for a single file go into their own codes, because ec controls the loop and would
        // end it. A file whose age cannot be read is kept.
        std::error_code time_ec;
        const auto modified = fs::last_write_time(it->path(), time_ec);
        if (time_ec) continue;
        if (now - modified > limits::kStaleSnapshotAge) {
            std::error_code remove_ec;
            fs::remove(it->path(), remove_ec);
        }
    }
}

Fallible<SwitchSnapshot> take_switch_snapshot(std::string_view stamp) {
    const fs::path dir = TRY(workspace::claude_config_dir());
    const fs::path claude_json = TRY(workspace::claude_json_path());
    if (!claude_json.has_parent_path()) return std::unexpected(core::say("accounts.claude_json_no_parent", "无法定位 .claude.json 父目录"));
    SwitchSnapshot snapshot;
    for (std::size_t i = 0; i < kSnapshotFiles.size(); ++i) {
        const fs::path file = i == 2 ? claude_json : dir / kSnapshotFiles[i].name;
        // Copies made before a failure are left to the stale clean-up of a later switch.
        snapshot.entries[i] = TRY(snapshot_one(file, stamp, kSnapshotFiles[i].label));
    }
    return snapshot;
}

void rollback_switch_snapshot(const SwitchSnapshot& snapshot) {
    for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
        const auto& entry = snapshot.entries[i];
        std::error_code ec;
        if (!entry.snapshot) {
            // The file did not exist before the switch: one the failed apply created goes again.
            fs::remove(entry.file, ec);
            continue;
        }
        // Wrapped in a lambda so that a failure is logged for this file and the loop still goes on
        // to the others.
        auto restored = [&]() -> Fallible<void> {
            auto text = TRY_MSG(ac::read_text_if_exists(*entry.snapshot));
            if (!text) return std::unexpected(core::say("accounts.snapshot_missing", "快照文件不存在"));
            return core::write_file_atomic_with_mode(entry.file, *text, entry.mode);
        }();
        if (!restored)
            core::log::warn(ac::kCommandsLogTarget, "回滚 {} 失败: {}", kSnapshotFiles[i].label, restored.error());
        fs::remove(*entry.snapshot, ec);
    }
}

Fallible<void> switch_local_profile(database::Database& db, const std::optional<std::string>& id, bool force,
                                    const ac::ProxyServices& proxies) {
    const fs::path dir = TRY(workspace::claude_config_dir());
    // Old leftovers go before new copies are made. The .claude.json may lie in another folder, so
    // its parent is swept as well.
    remove_stale_switch_snapshots(dir);
    if (auto claude_json = workspace::claude_json_path(); claude_json && claude_json->has_parent_path())
        remove_stale_switch_snapshots(claude_json->parent_path());
    const SwitchSnapshot snapshot = TRY(take_switch_snapshot(switch_stamp(std::chrono::system_clock::now())));

    // The lambda gathers the failures of its branches, early returns by TRY included, into one
    // result, so a single rollback below covers them.
    auto applied = [&]() -> Fallible<void> {
        if (!id) return core::as_message(ac::apply_profile_to_claude_settings(nullptr, *proxies.chat_proxy));
        // Runs before the profile is read, so a change it makes to the row is part of what gets
        // applied. Its failure does not stop the switch.
        if (auto r = ac::reconcile_oauth(db); !r)
            core::log::warn(ac::kCommandsLogTarget, "switch 前 reconcile 失败（继续切换）: {}", r.error().display());
        const auto profile = TRY_MSG(ac::get_profile(db, *id));
        if (!profile) return std::unexpected(core::say("api_config.profile_missing", "API 配置 '{id}' 不存在", {*id}));
        // An OAuth profile is applied from its decoded credentials, and force matters just there;
        // other profiles go through the settings, as does the empty choice above.
        if (profile->auth_type == ac::kAuthOAuth) {
            if (!profile->oauth_payload) return std::unexpected(core::say("api_config.oauth_no_data", "OAuth 档案缺少凭证数据"));
            return core::as_message(ac::apply_oauth_profile(TRY_MSG(ac::decode_oauth_payload(*profile)), force));
        }
        return core::as_message(ac::apply_profile_to_claude_settings(&*profile, *proxies.chat_proxy));
    }();
    if (!applied) {
        core::log::warn(ac::kCommandsLogTarget, "Profile 切换失败，回滚文件系统: {}", applied.error());
        rollback_switch_snapshot(snapshot);
        return applied;
    }
    // The files change first and the active profile last, so when this fails, restoring the files
    // is enough to bring both back to the previous profile.
    if (auto activated = ac::set_active_profile(db, ac::kLocalWorkspace, ac::kClaudeCode, id); !activated) {
        const std::string error = activated.error().display();
        core::log::warn(ac::kCommandsLogTarget, "Profile DB 激活失败，回滚文件系统: {}", error);
        rollback_switch_snapshot(snapshot);
        return std::unexpected(error);
    }
    // Comes after the activation and outside the rollback: a failure here is logged and the switch
    // stands.
    if (auto synced = ac::sync_claude_settings_proxy(db, *proxies.environment); !synced)
        core::log::warn(ac::kCommandsLogTarget, "同步代理到 settings.json 失败（切换本身已成功）: {}", synced.error().display());
    delete_snapshots(snapshot);
    return {};
}

Fallible<void> switch_api_profile(database::Database& db, ssh::SshConnectionPool& pool,
                                  const std::optional<std::string>& id, std::string_view workspace_id, bool force,
                                  const ac::ProxyServices& proxies) {
    if (auto host = workspace::remote_host_id(workspace_id)) return switch_remote_profile(db, pool, *host, id, force);
    return switch_local_profile(db, id, force, proxies);
}

}  // namespace tarnlex::accounts
