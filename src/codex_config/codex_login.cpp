/*
 * Swaps the Codex login of a workspace in steps that can be undone, with renames on the local disk
 * or one shell script on a remote host. Prepare stores the current OAuth login as a profile and
 * parks auth.json beside itself; after the user has logged in, finalize stores and activates the
 * new login and then disposes of the parked one, while abort archives the new login and moves the
 * parked one back. Which of the two files exists tells each step where an earlier one stopped.
 * Archives are pruned by modification time.
 */
#include "codex_config/codex_login.h"

#include <algorithm>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <vector>

#include "api_config/claude_files.h"
#include "api_config/profile_store.h"
#include "codex_config/accounts.h"
#include "codex_config/document.h"
#include "codex_config/home.h"
#include "codex_config/identity.h"
#include "codex_config/limits.h"
#include "codex_config/provider_blocks.h"
#include "core/error.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "workspace/remote_path.h"

namespace fs = std::filesystem;

namespace tarnlex::codex_config {
namespace {

// The parked login is auth.json.adding-new; archives of it add a dot and a time stamp, which keeps
// the two apart when pruning matches by prefix.
constexpr std::string_view kBackupSuffix = ".adding-new";
constexpr std::string_view kRestoredOutcome = "已还原原账号";
constexpr std::string_view kClearedOutcome = "登录前无账号，已清空";

// Appends to the whole file name instead of replacing the extension, so auth.json becomes
// auth.json.adding-new.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// Moves a login into an archive name, owner-only, and dates it now: pruning keeps the newest
// by modification time, and the file just archived must count as the newest.
Fallible<void> archive_login(const fs::path& from, const fs::path& to) {
    TRY_MSG(api_config::rename_credential(from, to));
    std::error_code ec;
    // The error is dropped because the login has already moved; a failed date affects only the
    // pruning order.
    fs::last_write_time(to, fs::file_time_type::clock::now(), ec);
    return {};
}

// The nanosecond stamp makes names distinct; family supplies the text between the path and the
// stamp, such as ".aborted.".
fs::path archive_name(const fs::path& path, std::string_view family) {
    return with_suffix(path, fmt::format("{}{}", family, core::unix_nanos_now()));
}

// The remote counterpart of archive_login: moves `from` (a shell word) to `to` (a shell word).
std::string remote_archive_snippet(std::string_view from, std::string_view to) {
    // The target goes into a variable first, so a $(date) in it is expanded once and mv, chmod and
    // touch all name the same file. The text ends in "; " so that callers can put fi or another
    // command straight after it.
    return fmt::format("a={}; mv -- {} \"$a\"; chmod 600 -- \"$a\"; touch -- \"$a\"; ", to, from);
}

std::string auto_backup_name() { return "自动备份 " + core::local_now_text("%Y-%m-%d %H:%M"); }

// Phase 1 of prepare: the current OAuth login stored as its account's profile.
Fallible<bool> back_up_current_login(database::Database& db, ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    // The lambda gathers the early returns of its TRY calls, so that each failure gets the same
    // message below.
    auto stored = [&]() -> Fallible<bool> {
        const auto text = TRY(read_current_auth_text(pool, workspace_id));
        // False is no failure: without a login, or with one that is not OAuth, there is no profile
        // to store, and prepare goes on to park whatever file exists.
        if (!text) return false;
        const auto identity = parse_auth_identity(*text);
        if (!identity) return false;
        const auto existing = TRY(find_profile_by_identity(db, workspace_id, *identity));
        // A known account keeps its profile name, so a refresh does not undo a user's renaming; a
        // new one takes its email, or a dated name when it has none.
        const std::string name = existing                                 ? existing->name
                                 : identity->email && !identity->email->empty() ? *identity->email
                                                                                 : auto_backup_name();
        TRY(save_oauth_profile(db, workspace_id, *text, name, existing));
        core::log::info(kLogTarget, "[codex] 新建账号前已{}当前账号档案: {}", existing ? "刷新" : "自动备份", name);
        return true;
    }();
    if (!stored) return std::unexpected(core::say("accounts.codex_backup_failed", "备份当前账号失败，已中止（凭据未改动）: {reason}", {stored.error()}));
    return *stored;
}

// Leaves auth.json absent and answers whether a login was parked. With only the backup present, it
// goes back to auth.json and is parked again, giving true; with neither file the answer is false.
Fallible<bool> park_local_login() {
    TRY(ensure_codex_home());
    const fs::path f = TRY(auth_json_path());
    const fs::path b = with_suffix(f, kBackupSuffix);
    if (api_config::path_exists(b) && !api_config::path_exists(f)) {
        if (auto r = api_config::rename_credential(b, f); !r)
            return std::unexpected(core::say("accounts.interrupted_login_unrestored", "还原上次中断的登录凭据失败: {reason}", {r.error().display()}));
    }
    if (!api_config::path_exists(f)) return false;
    // Both files exist, so an earlier parked login is still here. It must move to an archive name
    // before the rename below takes its place.
    if (api_config::path_exists(b)) {
        if (auto r = archive_login(b, archive_name(b, ".")); !r)
            return std::unexpected(core::say("tool_config.backup_unarchived", "归档已有备份失败（{path}）: {reason}", {core::lossy_utf8(b.string()), r.error()}));
        // The final dot in the suffix keeps auth.json.adding-new itself out of the match; only its
        // stamped archives are counted.
        prune_archives(f, ".adding-new.");
    }
    if (auto r = api_config::rename_credential(f, b); !r) return std::unexpected(core::say("workspace.unbacked", "备份 {file} 失败: {reason}", {"auth.json", r.error().display()}));
    return true;
}

// Runs after the new login is stored, so failures here are logged or passed over and do not undo
// the finalize.
void dispose_local_backup(database::Database& db) {
    const auto f = auth_json_path();
    if (!f) return;
    const fs::path b = with_suffix(*f, kBackupSuffix);
    auto text = core::read_file(b);
    if (!text) return;
    // Deletion needs a stored profile for this login; otherwise the file is kept under a .replaced
    // name, as with an API key login that has no identity to store.
    if (backup_is_stored(db, "local", *text)) {
        std::error_code ec;
        fs::remove(b, ec);
    } else {
        core::log::warn(kLogTarget, "[codex] 本机 .adding-new 里的旧凭据未入库（非 OAuth 或身份不匹配），保留为 .replaced");
        if (auto r = archive_login(b, archive_name(*f, ".replaced.")); !r)
            core::log::warn(kLogTarget, "[codex] 保留旧凭据失败: {}", r.error());
    }
    prune_archives(*f, ".replaced.");
}

void dispose_remote_backup(database::Database& db, ssh::SshConnectionPool& pool, const std::string& host_id,
                           std::string_view workspace_id) {
    const auto f = remote_auth_json_path(pool, host_id);
    if (!f) return;
    const std::string b = *f + std::string(kBackupSuffix);
    // Two layers are tested: the read itself may fail, or it may succeed and find no file. Either
    // way nothing is touched.
    const auto text = read_remote_optional(pool, host_id, b);
    if (!text || !*text) return;
    std::string body;
    if (backup_is_stored(db, workspace_id, **text)) {
        body = "rm -f " + ssh::shell_quote(b);
    } else {
        core::log::warn(kLogTarget, "[codex] 远端 .adding-new 里的旧凭据未入库（非 OAuth 或身份不匹配），保留为 .replaced");
        // The target stays in double quotes so that the host's shell expands $f and the date;
        // shell_quote would pass them on literally.
        body = remote_archive_snippet(ssh::shell_quote(b), "\"$f.replaced.$(date +%s%N)\"") +
               remote_prune_snippet(".replaced.");
    }
    if (auto r = run_auth_script(pool, host_id, *f, body, "处置远端 .adding-new 失败"); !r)
        core::log::warn(kLogTarget, "[codex] {}", r.error());
}

}  // namespace

nlohmann::ordered_json to_json(const PrepareCodexLoginResult& result) { return core::record_json(result); }
core::RecordType record_type(const PrepareCodexLoginResult*) { return core::record_type_of<PrepareCodexLoginResult>("PrepareCodexLogin"); }

// Bodies refer to the path as "$f", which is quoted once here. Because of set -e a failed mv ends
// the script, so a marker echoed after it is proof that the move was done.
Fallible<std::string> run_auth_script(ssh::SshConnectionPool& pool, const std::string& host_id, std::string_view path,
                                      std::string_view body, std::string_view label) {
    const std::string script = fmt::format("set -e; umask 077; f={}; {}", ssh::shell_quote(path), body);
    const auto run = TRY(ssh::exec_capture(pool, host_id, script));
    if (run.exit_code != 0) return std::unexpected(fmt::format("{} (exit={}): {}", label, run.exit_code, run.stderr_text));
    return run.stdout_text;
}

std::string remote_prune_snippet(std::string_view suffix) {
    // The listing is newest first and tail starts one past the kept count: with three kept, tail
    // -n +4 passes on the fourth and later names. The star stands outside the quotes so that the
    // shell expands it. With no match, ls fails silently, but the pipeline takes the status of the
    // loop and set -e does not stop the script.
    return fmt::format(
        "ls -1t -- \"$f\"{}* 2>/dev/null | tail -n +{} | while IFS= read -r x; do rm -f -- \"$x\"; done; ", suffix,
        limits::kKeptLoginArchives + 1);
}

void prune_archives(const fs::path& path, std::string_view suffix) {
    const fs::path dir = path.parent_path();
    const std::string name = path.filename().string();
    // A name that is not valid UTF-8 is refused, since the match below compares converted names
    // and could then hit other files.
    if (dir.empty() || name.empty() || !core::is_valid_utf8(name)) return;
    const std::string prefix = name + std::string(suffix);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::pair<fs::file_time_type, fs::path>> archives;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!core::lossy_utf8(it->path().filename().string()).starts_with(prefix)) continue;
        // Own error code, so a file whose time can't be read is skipped without ending the loop.
        // It is neither counted nor deleted.
        std::error_code time_ec;
        const auto when = fs::last_write_time(it->path(), time_ec);
        if (!time_ec) archives.emplace_back(when, it->path());
    }
    std::stable_sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Sorted newest first, so deletion starts at the kept count: with five archives and three
    // kept, indexes 3 and 4 go.
    for (std::size_t i = limits::kKeptLoginArchives; i < archives.size(); ++i) {
        std::error_code rm_ec;
        fs::remove(archives[i].second, rm_ec);
        if (rm_ec)
            core::log::warn(kLogTarget, "[codex] 清理旧归档 {} 失败: {}", core::lossy_utf8(archives[i].second.string()),
                            rm_ec.message());
    }
}

// Unreadable identity, failed lookup and no match all answer false, which makes the callers keep
// the file instead of deleting it.
bool backup_is_stored(database::Database& db, std::string_view workspace_id, std::string_view text) {
    const auto identity = parse_auth_identity(text);
    if (!identity) return false;
    const auto found = find_profile_by_identity(db, workspace_id, *identity);
    return found && found->has_value();
}

Fallible<void> clean_provider_leftovers(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    auto doc = TRY(read_config_document(pool, workspace_id));
    // Written back only when the clearing changed something, so a config without our entries is
    // left untouched.
    if (clear_provider_selection(doc)) TRY(write_config_document(pool, workspace_id, doc));
    return {};
}

Fallible<PrepareCodexLoginResult> prepare_new_codex_login(database::Database& db, ssh::SshConnectionPool& pool,
                                                          std::string_view workspace_id) {
    PrepareCodexLoginResult result;
    // Must come before any file is moved: an error here returns with auth.json still in place.
    result.silent_imported = TRY(back_up_current_login(db, pool, workspace_id));
    if (auto host = workspace::remote_host_id(workspace_id)) {
        const std::string home = TRY(workspace::resolve_remote_expr(pool, *host, kRemoteHome));
        const std::string f = home + "/auth.json";
        // The same steps as park_local_login in one script: put back a backup that stands alone,
        // archive one that stands beside auth.json, prune, then park auth.json. With only the
        // backup present, the first test moves it to $f, the second finds no $b, and the third
        // moves it back and prints MOVED.
        const std::string body = fmt::format(
            "b={}; if [ -f \"$b\" ] && [ ! -f \"$f\" ]; then mv -- \"$b\" \"$f\"; chmod 600 -- \"$f\"; fi; "
            "if [ -f \"$b\" ]; then {}fi; {}"
            "if [ -f \"$f\" ]; then mv -- \"$f\" \"$b\"; chmod 600 -- \"$b\"; echo MOVED; fi",
            ssh::shell_quote(f + std::string(kBackupSuffix)), remote_archive_snippet("\"$b\"", "\"$b.$(date +%s%N)\""),
            remote_prune_snippet(".adding-new."));
        const auto out = TRY(run_auth_script(pool, *host, f, body, "归档远程 auth.json 失败"));
        result.had_previous = out.find("MOVED") != std::string::npos;
        result.codex_home_label = *host + ":" + home;
        return result;
    }
    result.had_previous = TRY(park_local_login());
    result.codex_home_label = core::lossy_utf8(TRY(codex_home()).string());
    return result;
}

Fallible<api_config::ApiProfile> finalize_new_codex_login(database::Database& db, ssh::SshConnectionPool& pool,
                                                          const std::optional<std::string>& name,
                                                          std::string_view workspace_id) {
    // Up to the point where the profile is saved and active, an error returns with the parked
    // login untouched, so abort can still restore it.
    const auto text = TRY(read_current_auth_text(pool, workspace_id));
    if (!text) return std::unexpected(core::say("accounts.codex_no_new_login", "尚未检测到新登录的凭证（请在终端里完成 codex login）"));
    const auto identity = parse_auth_identity(*text);
    if (!identity)
        return std::unexpected(core::say("accounts.codex_not_oauth_save", "当前 auth.json 不是 OAuth 模式（缺少 tokens.id_token），无法保存为账号档案"));
    const auto existing = TRY(find_profile_by_identity(db, workspace_id, *identity));
    // A blank name counts as none given; then the name of the matching profile, the email and a
    // fixed text are tried in that order.
    const std::string given = name ? core::trim(*name) : std::string();
    const std::string chosen = !given.empty()                                   ? given
                               : existing                                       ? existing->name
                               : identity->email && !identity->email->empty() ? *identity->email
                                                                                : std::string("新 Codex 账号");
    const std::string id = TRY(save_oauth_profile(db, workspace_id, *text, chosen, existing));
    TRY_MSG(api_config::set_active_profile(db, workspace_id, kCodex, id));
    // Only a warning, because the new login is already stored and active by now.
    if (auto cleaned = clean_provider_leftovers(pool, workspace_id); !cleaned)
        core::log::warn(kLogTarget, "[codex] finalize 清理 config.toml provider 残留失败（不阻断）: {}", cleaned.error());
    if (auto host = workspace::remote_host_id(workspace_id)) dispose_remote_backup(db, pool, *host, workspace_id);
    else dispose_local_backup(db);
    auto profile = TRY_MSG(api_config::get_profile(db, id));
    if (!profile) return std::unexpected(core::say("accounts.profile_unsaved", "入库后无法查询到新档案"));
    return *profile;
}

// Meant to follow a prepare: the present auth.json is archived even when no backup exists to take
// its place, and the outcome then says the login was cleared.
Fallible<std::string> abort_new_codex_login(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    bool restored = false;
    if (auto host = workspace::remote_host_id(workspace_id)) {
        const std::string f = TRY(remote_auth_json_path(pool, *host));
        // The new login is archived before the backup moves, so the mv does not overwrite it.
        // RESTORED is printed only when there was a backup to put back.
        const std::string body = fmt::format(
            "b={}; if [ -f \"$f\" ]; then {}fi; {}"
            "if [ -f \"$b\" ]; then mv -- \"$b\" \"$f\"; chmod 600 -- \"$f\"; echo RESTORED; fi",
            ssh::shell_quote(f + std::string(kBackupSuffix)),
            remote_archive_snippet("\"$f\"", "\"$f.aborted.$(date +%s%N)\""), remote_prune_snippet(".aborted."));
        const auto out = TRY(run_auth_script(pool, *host, f, body, "还原远程 auth.json 失败"));
        restored = out.find("RESTORED") != std::string::npos;
    } else {
        const fs::path f = TRY(auth_json_path());
        const fs::path b = with_suffix(f, kBackupSuffix);
        if (api_config::path_exists(f)) {
            // A failure stops here, before the parked login is touched, so abort can be called
            // again.
            if (auto r = archive_login(f, archive_name(f, ".aborted.")); !r)
                return std::unexpected(core::say("accounts.new_login_uncleared", "清理本次登录凭据失败: {reason}", {r.error()}));
            prune_archives(f, ".aborted.");
        }
        if (api_config::path_exists(b)) {
            if (auto r = api_config::rename_credential(b, f); !r)
                return std::unexpected(core::say("workspace.unrestored", "还原 {file} 失败: {reason}", {"auth.json", r.error().display()}));
            restored = true;
        }
    }
    const std::string outcome(restored ? kRestoredOutcome : kClearedOutcome);
    core::log::info(kLogTarget, "[codex] 已取消新账号登录（{}）", outcome);
    return outcome;
}

void restore_interrupted_codex_login() {
    const auto f = auth_json_path();
    if (!f) return;
    const fs::path b = with_suffix(*f, kBackupSuffix);
    // Acts only on a backup that stands alone, as after a stop between parking and the new login,
    // or between the two moves of an abort. If auth.json exists too, both stay for finalize or
    // abort to settle.
    if (!api_config::path_exists(b) || api_config::path_exists(*f)) return;
    if (auto r = api_config::rename_credential(b, *f); !r)
        core::log::warn(kLogTarget, "[codex] 启动时还原 auth.json.adding-new 失败: {}", r.error().display());
    else
        core::log::info(kLogTarget, "[codex] 启动时检测到未完成的新账号登录，已还原原账号凭证");
}

}  // namespace tarnlex::codex_config
