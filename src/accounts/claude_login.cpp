/*
 * Takes a Claude Code workspace through a change of account, on this machine or over SSH, in
 * separate calls: prepare, then the user's own login in a terminal, then either finalize or abort.
 * The public functions choose the local or remote variant by workspace id. Both variants share
 * silent_backup for the old login and keep_new_login for the new one; they differ in how files are
 * moved, by file calls locally and by small shell scripts on the host. The old credentials are
 * disposed of after the new login is stored, so a failure before that leaves them for abort.
 */
#include "accounts/claude_login.h"

#include <fmt/format.h>
#include <functional>

#include "accounts/login_store.h"
#include "accounts/remote_claude.h"
#include "api_config/api_profile_fields.h"
#include "api_config/claude_files.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/record_copy.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::accounts {
namespace {

namespace ac = api_config;

// Prepare, finalize and abort find the local side files by these names alone, so a changed name
// would strand side files already on disk.
constexpr std::string_view kCredentialsSide = ".credentials.json.adding-new";
constexpr std::string_view kClaudeJsonSide = ".claude.json.adding-new";
// The refusal while the new login has left no credentials yet.
std::string no_new_login() {
    return core::say("accounts.claude_no_new_login", "尚未检测到新登录的凭证（请在内置终端完成 claude /login）");
}
constexpr workspace::BuiltinExpr kRemoteClaudeDir = workspace::remote_tool_path<core::kClaudeCodeTool>();

std::string auto_backup_name() { return "自动备份 " + core::local_now_text("%Y-%m-%d %H:%M"); }

// An e-mail of blanks counts as none, which keeps a blank profile name from being taken from it.
bool has_text(const std::optional<std::string>& email) { return email && !core::trim(*email).empty(); }

// The profile row of a login the user had before adding another.
ac::NewProfile backup_row(std::string sealed, const std::optional<std::string>& email, std::string_view workspace_id,
                          bool use_proxy) {
    // The id stays unset here and the caller must fill it before inserting. store_new_login starts
    // from this row too and then replaces the name.
    ac::NewProfile p;
    p.name = has_text(email) ? *email : auto_backup_name();
    p.provider = std::string(ac::kOAuthProvider);
    p.tool_id = std::string(ac::kClaudeCode);
    p.use_proxy = use_proxy;
    p.auth_type = std::string(ac::kAuthOAuth);
    p.oauth_payload = std::move(sealed);
    p.workspace_id = std::string(workspace_id);
    return p;
}

// Stores the current login as a new profile unless its account already has one; the new
// profile's name. A failure leaves the login unstored, which finalize sees before deleting anything.
Result<std::optional<std::string>> store_previous_login(database::Database& db, std::string_view workspace_id,
                                                        const std::optional<std::string>& credentials,
                                                        const std::optional<std::string>& email, bool use_proxy) {
    // Text without a usable access token is not a login worth a profile, so it counts as nothing
    // to store rather than as a failure.
    if (!credentials || !ac::access_token_of_credentials(*credentials)) return std::nullopt;
    // Duplicates are recognised by e-mail. Without one the check is skipped and a new row is made,
    // named by date and time.
    if (email && TRY(core::as_result(find_oauth_profile_by_email(db, workspace_id, email)))) return std::nullopt;
    // Sealing and the new id come before the insert, so a failure in either leaves no row behind.
    auto row = backup_row(TRY(ac::seal_oauth_envelope(*credentials, email)), email, workspace_id, use_proxy);
    row.id = TRY(ac::new_profile_id());
    TRY(ac::insert_profile(db, row));
    return row.name;
}

bool silent_backup(database::Database& db, std::string_view workspace_id, const std::optional<std::string>& credentials,
                   const std::optional<std::string>& email, bool use_proxy, bool remote) {
    // A failure is logged and not passed on, so it does not block the new login. The caller's
    // false covers both a failed store and nothing to store.
    auto stored = store_previous_login(db, workspace_id, credentials, email, use_proxy);
    if (!stored) {
        core::log::warn(ac::kLogTarget, "新建账号前自动备份当前 OAuth 失败（旧凭证留在 .adding-new）: {}", stored.error().display());
        return false;
    }
    if (!*stored) return false;
    if (remote) core::log::info(ac::kLogTarget, "远程新建账号前已自动备份当前 OAuth 为档案: {}", **stored);
    else core::log::info(ac::kLogTarget, "新建账号前已自动备份当前 OAuth 为档案: {}", **stored);
    return true;
}

// The e-mail of the account a .claude.json text names; none for a missing or unreadable file.
std::optional<std::string> email_in_file(const fs::path& path) {
    auto text = core::read_file(path);
    return text ? ac::oauth_email_from_claude_json(*text) : std::nullopt;
}

std::optional<std::string> remote_text(ssh::SshConnectionPool& pool, const std::string& host, workspace::BuiltinExpr path) {
    // Missing and unreadable look the same in the result; callers that must tell them apart use
    // ssh::read_remote_text and its error directly.
    auto text = ssh::read_remote_text(pool, host, path.text());
    return text ? std::optional(std::move(*text)) : std::nullopt;
}

// The new login as finalize found it, and how its profile is named and placed.
struct NewLogin {
    std::string credentials;
    std::optional<std::string> email;
    std::optional<std::string> name, model;
    // Borrowed, like log_prefix: the text behind both views must outlive this object, which holds
    // because finalize builds and uses it within one call.
    std::string_view workspace_id;
    bool use_proxy = false;
    std::string_view log_prefix;
};

// Stores the new login: refreshes the account's profile or inserts one; the profile id.
Result<std::string> store_new_login(database::Database& db, const NewLogin& login, const std::string& sealed,
                                    const std::optional<ac::ApiProfile>& existing) {
    // A name of blanks is treated as not given.
    const std::string given = login.name ? core::trim(*login.name) : std::string();
    if (const auto& m = existing) {
        // The edit starts as a copy of the stored row, so name and model stay as they were unless
        // the caller gave new ones; the payload is replaced in either case.
        auto edit = core::copy_record<ac::ProfileEdit>(*m);
        if (!given.empty()) edit.name = given;
        if (login.model) edit.model = *login.model;
        TRY(ac::update_profile_full(db, edit, ac::kAuthOAuth, ac::PayloadChange(std::in_place, sealed)));
        core::log::info(ac::kLogTarget, "{}已存在同 email OAuth 档案，替换 oauth_payload: id={}, email={}", login.log_prefix, m->id,
                        login.email.value_or(""));
        return m->id;
    }
    ac::NewProfile p = backup_row(sealed, login.email, login.workspace_id, login.use_proxy);
    p.id = TRY(ac::new_profile_id());
    // Order of choice: the given name, then the e-mail, then a fixed text. This overwrites the
    // automatic backup name that backup_row sets when there is no e-mail.
    p.name = !given.empty() ? given : has_text(login.email) ? *login.email : std::string("新 OAuth 档案");
    p.model = login.model.value_or("");
    TRY(ac::insert_profile(db, p));
    return p.id;
}

// Stores the new login, lets `dispose` clear the side files once it is stored, marks the profile
// active, hands the login on and reads the row back.
Result<ac::ApiProfile> keep_new_login(database::Database& db, const NewLogin& login, const std::function<void()>& dispose) {
    // Lookup and sealing come first because a failure in them must leave the profiles unchanged;
    // the row found here decides between update and insert.
    const auto existing = TRY(core::as_result(find_oauth_profile_by_email(db, login.workspace_id, login.email)));
    const std::string sealed = TRY(ac::seal_oauth_envelope(login.credentials, login.email));
    const std::string id = TRY(store_new_login(db, login, sealed, existing));
    // Runs after the row is written, because the disposal asks the database whether the old login
    // is stored, and because an earlier failure must leave the side files for abort.
    dispose();
    TRY(ac::set_active_profile(db, login.workspace_id, ac::kClaudeCode, id));
    // This and the quota reset work by e-mail and come after the activation, so a failed
    // activation leaves both undone.
    share_claude_credentials(login.email, login.credentials);
    reset_claude_quota_state(db, login.email);
    // Read back so that the caller gets the row as stored, including what an update kept from
    // before.
    auto profile = TRY(ac::get_profile(db, id));
    if (!profile) return std::unexpected(AppError::custom(core::say("accounts.profile_unsaved", "入库后无法查询到新档案")));
    return *profile;
}

Fallible<void> restore_claude_json(const fs::path& side, const fs::path& claude_json) {
    // No side file means there is nothing to put back: this is success, and the live file stays as
    // it is.
    if (!ac::path_exists(side)) return {};
    auto text = core::read_file(side);
    if (!text) return std::unexpected(core::say("workspace.unrestored", "还原 {file} 失败: {reason}", {".claude.json", text.error().message()}));
    if (auto r = core::write_file_atomic(claude_json, *text); !r) return std::unexpected(core::say("workspace.unrestored", "还原 {file} 失败: {reason}", {".claude.json", r.error()}));
    // The side file goes after the write has succeeded, so a failed write leaves it for another
    // try. A failed removal is ignored; the next prepare archives the leftover.
    std::error_code ec;
    fs::remove(side, ec);
    return {};
}

// ---- local workspace ----

Fallible<PrepareNewLoginResult> prepare_local(database::Database& db) {
    // Login and e-mail are read and backed up while the live files still hold them; the steps
    // below take them away.
    const auto current = ac::read_claude_credentials_text();
    PrepareNewLoginResult result;
    result.silent_imported = silent_backup(db, ac::kLocalWorkspace, current, ac::read_claude_oauth_email(),
                                           ac::oauth_profile_use_proxy_default(db), false);
    const fs::path dir = TRY(workspace::claude_config_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(core::say("accounts.config_dir_uncreated", "创建配置目录失败: {reason}", {ec.message()}));
    const fs::path credentials = dir / ".credentials.json";
    const fs::path side = dir / kCredentialsSide;
    // A side file left by an unfinished attempt may hold a login found nowhere else, so it is
    // moved aside before the copy below takes its name.
    TRY(archive_stale_side_file(side, kCredentialsSide));
    // The file itself, not the text read above: an unreadable file must stop here, not vanish below.
    if (ac::path_exists(credentials)) {
        if (auto r = ac::copy_credential(credentials, side); !r)
            return std::unexpected(core::say("accounts.claude_credentials_unbacked", "备份当前 Claude 凭证失败: {reason}", {r.error().display()}));
    }
    const fs::path claude_json = TRY(workspace::claude_json_path());
    const fs::path json_side = TRY(claude_json_side_path());
    TRY(archive_stale_side_file(json_side, kClaudeJsonSide));
    if (ac::path_exists(claude_json)) {
        // The copy must come before the account is removed: it is what restore_claude_json puts
        // back when clearing fails or the user aborts.
        if (auto r = ac::copy_credential(claude_json, json_side); !r)
            return std::unexpected(core::say("workspace.unbacked", "备份 {file} 失败: {reason}", {".claude.json", r.error().display()}));
        TRY_MSG(ac::remove_claude_oauth_account());
    }
    // The credentials are cleared last, once the copies exist. If that fails the old login may
    // still be live, so .claude.json is put back to match it.
    if (auto deleted = ac::delete_claude_credentials(); !deleted) {
        if (ac::path_exists(json_side)) {
            if (auto r = restore_claude_json(json_side, claude_json); !r)
                core::log::warn(ac::kLogTarget, "清空登录态失败后还原 .claude.json 也失败: {}", r.error());
        }
        return std::unexpected(core::say("accounts.claude_login_uncleared", "清空本机 Claude 登录态失败: {reason}", {deleted.error().display()}));
    }
    result.claude_config_dir = core::lossy_utf8(dir.string());
    return result;
}

// The side files after a finished login: the previous credentials go only when a profile holds them.
void dispose_local_side_files(database::Database& db, const fs::path& dir) {
    const fs::path side = dir / kCredentialsSide;
    const auto json_side = claude_json_side_path();
    if (auto previous = core::read_file(side)) {
        // The e-mail has to come from the .claude.json set aside by prepare, because the live one
        // may already name the new account. That side file is therefore removed at the end, after
        // this read.
        const auto email = json_side ? email_in_file(*json_side) : std::nullopt;
        std::error_code ec;
        // Blank text holds no login and can go. Otherwise deletion needs a stored profile; an
        // unstored login is renamed with a stamp, and a failed rename is just logged.
        if (core::trim(*previous).empty() || claude_login_is_stored(db, ac::kLocalWorkspace, *previous, email)) {
            fs::remove(side, ec);
        } else {
            const fs::path kept = dir / (".credentials.json.replaced." + ac::backup_stamp());
            core::log::warn(ac::kLogTarget, "新建账号前的旧凭证未入库，保留为 {}", core::lossy_utf8(kept.string()));
            if (auto r = ac::rename_credential(side, kept); !r)
                core::log::warn(ac::kLogTarget, "保留旧凭证失败: {}", r.error().display());
        }
    }
    if (json_side) {
        std::error_code ec;
        fs::remove(*json_side, ec);
    }
}

Fallible<ac::ApiProfile> finalize_local(database::Database& db, const std::optional<std::string>& name,
                                        const std::optional<std::string>& model) {
    const fs::path dir = TRY(workspace::claude_config_dir());
    const auto credentials = ac::read_claude_credentials_text();
    if (!credentials) return std::unexpected(no_new_login());
    // Checked before anything is stored: credentials without an access token end the call here,
    // with the side files untouched.
    TRY_MSG(ac::access_token_of_credentials(*credentials));
    const NewLogin login{*credentials, ac::read_claude_oauth_email(), name, model, ac::kLocalWorkspace,
                         ac::oauth_profile_use_proxy_default(db), ""};
    // The disposal is a callback so that keep_new_login can run it between storing and activating.
    // It is called before this function returns, so capturing by reference holds.
    return core::as_message(keep_new_login(db, login, [&] { dispose_local_side_files(db, dir); }));
}

Fallible<void> abort_local() {
    // The three paths are resolved before a file is touched, so a failure here changes nothing.
    const fs::path dir = TRY(workspace::claude_config_dir());
    const fs::path claude_json = TRY(workspace::claude_json_path());
    const fs::path json_side = TRY(claude_json_side_path());
    // Meant to follow prepare: the credentials found now are taken for the abandoned new login and
    // kept as an .aborted file. If that copy fails it is logged, and the way back to the previous
    // login goes on.
    if (auto abandoned = ac::read_claude_credentials_text()) {
        if (auto r = ac::write_credential_text(dir / (".credentials.json.aborted." + ac::backup_stamp()), *abandoned); !r)
            core::log::warn(ac::kLogTarget, "归档被放弃的登录凭证失败: {}", r.error().display());
    }
    // The result is held back, because whether a failed deletion matters depends on the side file
    // tested next.
    auto deleted = ac::delete_claude_credentials();
    if (!deleted) core::log::warn(ac::kLogTarget, "清除本次放弃的登录凭证失败: {}", deleted.error().display());
    const fs::path side = dir / kCredentialsSide;
    // With a side file, the rename puts the old credentials in place, so a failed deletion needs
    // no error of its own. Without one there are no old credentials to bring back, and a failed
    // deletion could leave the abandoned login active, hence the error at the end.
    if (ac::path_exists(side)) {
        if (auto r = ac::rename_credential(side, dir / ".credentials.json"); !r)
            return std::unexpected(core::say("workspace.unrestored", "还原 {file} 失败: {reason}", {".credentials.json", r.error().display()}));
        return restore_claude_json(json_side, claude_json);
    }
    TRY(restore_claude_json(json_side, claude_json));
    if (!deleted) return std::unexpected(core::say("accounts.login_credentials_uncleared", "清除本次登录的凭证失败: {reason}", {deleted.error().display()}));
    return {};
}

// ---- remote workspace ----

// Runs a login script on the host; a non-zero exit is "<label> (exit=<status>): <stderr>".
Fallible<std::string> run_login_script(ssh::SshConnectionPool& pool, const std::string& host, std::string_view body,
                                       std::string_view label) {
    // Sets the names the bodies use: d is the Claude folder, f the credentials file, b its side
    // file. With set -e the script stops at a failing command, and umask 077 makes new files
    // owner-only. The body goes in as a format argument, so shell braces inside it are not read as
    // format fields.
    const std::string script =
        fmt::format("set -e; umask 077; d={}; f={}; b=\"$f.adding-new\"; {}", ssh::quote_remote_path(kRemoteClaudeDir.text()),
                    ssh::quote_remote_path(kRemoteCredentials.text()), body);
    const auto run = TRY(ssh::exec_capture(pool, host, script));
    if (run.exit_code != 0) return std::unexpected(fmt::format("{} (exit={}): {}", label, run.exit_code, run.stderr_text));
    return run.stdout_text;
}

Fallible<PrepareNewLoginResult> prepare_remote(database::Database& db, ssh::SshConnectionPool& pool,
                                               const std::string& host, std::string_view workspace_id) {
    const auto current = remote_text(pool, host, kRemoteCredentials);
    // Without credentials there is no login to back up, so the second read over SSH is skipped.
    const auto claude_json = current ? remote_text(pool, host, kRemoteClaudeJson) : std::nullopt;
    const auto email = claude_json ? ac::oauth_email_from_claude_json(*claude_json) : std::nullopt;
    PrepareNewLoginResult result;
    result.silent_imported =
        silent_backup(db, workspace_id, current, email, false, true);
    // One script makes the change, and its order matters: a leftover side file first gets a time
    // suffix, then the live credentials move onto the free name. The other way round, mv would
    // overwrite the leftover. Where the local variant copies and then deletes, this single move
    // both saves the old login and clears the live one. The host's .claude.json is not touched.
    TRY(run_login_script(pool, host,
                         "mkdir -p -- \"$d\"; "
                         "if [ -f \"$b\" ]; then a=\"$b.$(date +%s%N)\"; mv -- \"$b\" \"$a\"; chmod 600 -- \"$a\"; fi; "
                         "if [ -f \"$f\" ]; then mv -- \"$f\" \"$b\"; chmod 600 -- \"$b\"; fi",
                         "远程备份凭证失败"));
    // Text for display, not a path to open.
    result.claude_config_dir = fmt::format("远程 {}:~/.claude", host);
    return result;
}

// Deletes the host's side file only when a profile of the workspace holds its very credentials
// (the host's .claude.json already names the new account); otherwise keeps it as .replaced.
void dispose_remote_side_file(database::Database& db, ssh::SshConnectionPool& pool, const std::string& host,
                              std::string_view workspace_id) {
    const std::string side = std::string(kRemoteCredentials.text()) + ".adding-new";
    auto previous = ssh::read_remote_text(pool, host, side);
    // A missing file is recognised by the wording of the error, as in finalize_remote, so both
    // depend on the message of ssh::read_remote_text.
    if (!previous && previous.error().find("不存在") != std::string::npos) return;
    // A read that failed for another reason counts as not stored, which leads to keeping the file
    // instead of deleting it.
    const bool stored = previous && (core::trim(*previous).empty() ||
                                     claude_login_is_stored(db, workspace_id, *previous, std::nullopt));
    if (!stored) core::log::warn(ac::kLogTarget, "远程新建账号前的旧凭证未入库，保留为 .replaced");
    const std::string body = stored ? "rm -f -- \"$b\""
                                    : "if [ -f \"$b\" ]; then a=\"$f.replaced.$(date +%s%N)\"; mv -- \"$b\" \"$a\"; "
                                      "chmod 600 -- \"$a\"; fi";
    // The new login is already stored by now, so a failed clean-up is logged and does not fail
    // finalize.
    if (auto r = run_login_script(pool, host, body, "处置远程 .adding-new 失败"); !r)
        core::log::warn(ac::kLogTarget, "{}", r.error());
}

Fallible<ac::ApiProfile> finalize_remote(database::Database& db, ssh::SshConnectionPool& pool, const std::string& host,
                                         std::string_view workspace_id, const std::optional<std::string>& name,
                                         const std::optional<std::string>& model) {
    auto credentials = ssh::read_remote_text(pool, host, kRemoteCredentials.text());
    if (!credentials) {
        // A missing file means the user has not finished the login yet; other read errors are
        // reported as such.
        if (credentials.error().find("不存在") != std::string::npos) return std::unexpected(no_new_login());
        return std::unexpected(core::say("accounts.remote_new_credentials_unread", "读取远程新凭证失败: {reason}", {credentials.error()}));
    }
    TRY_MSG(ac::access_token_of_credentials(*credentials));
    NewLogin login{*credentials, std::nullopt, name, model, workspace_id, false, "远程"};
    // The e-mail stays empty when .claude.json is missing or unreadable, and the login is still
    // stored.
    if (auto claude_json = remote_text(pool, host, kRemoteClaudeJson)) login.email = ac::oauth_email_from_claude_json(*claude_json);
    return core::as_message(keep_new_login(db, login, [&] { dispose_remote_side_file(db, pool, host, workspace_id); }));
}

Fallible<void> abort_remote(ssh::SshConnectionPool& pool, const std::string& host) {
    // Without a side file the script changes nothing and succeeds. With one, keeping the new
    // credentials as .aborted is optional, since "|| true" shields that step from set -e, but
    // moving the side file back must work or the call fails.
    TRY(run_login_script(pool, host,
                         "if [ -f \"$b\" ]; then if [ -f \"$f\" ]; then a=\"$f.aborted.$(date +%s%N)\"; "
                         "{ mv -- \"$f\" \"$a\" && chmod 600 -- \"$a\"; } 2>/dev/null || true; fi; "
                         "mv -- \"$b\" \"$f\"; chmod 600 -- \"$f\"; fi",
                         "远程还原凭证失败"));
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const PrepareNewLoginResult& result) { return core::record_json(result); }
core::RecordType record_type(const PrepareNewLoginResult*) { return core::record_type_of<PrepareNewLoginResult>("PrepareClaudeLogin"); }

Fallible<fs::path> claude_json_side_path() {
    const fs::path claude_json = TRY(workspace::claude_json_path());
    if (!claude_json.has_parent_path()) return std::unexpected(core::say("accounts.claude_json_no_parent", "无法定位 .claude.json 父目录"));
    return claude_json.parent_path() / kClaudeJsonSide;
}

Fallible<void> archive_stale_side_file(const fs::path& path, std::string_view name) {
    if (!ac::path_exists(path)) return {};
    // The new name is built from the path itself; the name argument is the fallback and the label
    // in the message. So .credentials.json.adding-new keeps its whole name and gains a dot and the
    // stamp.
    const std::string base = path.has_filename() ? path.filename().string() : std::string(name);
    if (auto r = ac::rename_credential(path, path.parent_path() / (base + "." + ac::backup_stamp())); !r)
        return std::unexpected(core::say("accounts.old_file_unarchived", "归档历史 {file} 失败: {reason}", {name, r.error().display()}));
    return {};
}

Fallible<PrepareNewLoginResult> prepare_new_account_login(database::Database& db, ssh::SshConnectionPool& pool,
                                                          std::string_view workspace_id) {
    if (auto host = workspace::remote_host_id(workspace_id)) return prepare_remote(db, pool, *host, workspace_id);
    return prepare_local(db);
}

Fallible<ac::ApiProfile> finalize_new_account_login(database::Database& db, ssh::SshConnectionPool& pool,
                                                    const std::optional<std::string>& name, std::string_view workspace_id,
                                                    const std::optional<std::string>& model) {
    // The local variant gets no workspace id, because it stores under kLocalWorkspace.
    if (auto host = workspace::remote_host_id(workspace_id)) return finalize_remote(db, pool, *host, workspace_id, name, model);
    return finalize_local(db, name, model);
}

Fallible<void> abort_new_account_login(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    if (auto host = workspace::remote_host_id(workspace_id)) return abort_remote(pool, *host);
    return abort_local();
}

}  // namespace tarnlex::accounts
