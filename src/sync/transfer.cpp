/*
 * Collects local data into a SyncExportData, applies one to the local database and Claude files,
 * and reads and writes the sync file itself. An export refuses to finish when a stored secret
 * cannot be opened. An import works in three steps whose order matters: values are sealed first,
 * then all rows are written in one transaction, and the Claude files are replaced after the
 * commit. A failure in the first two steps changes no rows, while a file that cannot be written is
 * reported by a false flag and leaves the committed rows in place. apply_import takes every part
 * it is given, so narrowing with limit_to_scope comes before it.
 */
#include "sync/transfer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "api_config/claude_files.h"
#include "api_config/profile_store.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "database/live_sessions.h"
#include "database/settings.h"
#include "database/settings_write.h"
#include "secrets/local_crypto.h"
#include "workspace/tool_paths.h"

namespace tarnlex::sync {

namespace fs = std::filesystem;
using database::Database;

namespace {

constexpr std::string_view kTransferLogTarget = "tarnlex_lib::commands::sync";

// These two keys belong to this installation. The same pair is spared by the DELETE in write_rows,
// so an overwrite does not lose values that no export of ours would bring back; a key added here
// needs adding there too.
bool never_exported(std::string_view key) { return key == kWebDavPasswordKey || key == kOpenRouterQuotaKey; }

// Local wall-clock time with no offset in the text, unlike the UTC time that share texts carry.
std::string local_now() {
    return core::local_now_text("%Y-%m-%dT%H:%M:%S");
}

// A Claude file as JSON, or none when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_json_file(const Fallible<fs::path>& path) {
    // The path lookup itself may have failed, which counts the same as a missing file.
    if (!path) return std::nullopt;
    auto text = core::read_file(*path);
    if (!text) return std::nullopt;
    try {
        return core::parse_json_or_throw(*text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Gathers the first column of every row into a set, so duplicates fold into one. The guard is
// declared before the statement and so is destroyed after it: the connection stays locked for as
// long as the statement lives.
Result<std::set<std::string>> query_texts(database::ConnectionHandle& handle, std::string_view sql, bool read_only) {
    auto guard = TRY(read_only ? database::lock_read_conn(handle) : database::lock_conn(handle));
    auto stmt = TRY(guard->prepare(sql));
    std::set<std::string> out;
    while (TRY(stmt.step())) out.insert(TRY(stmt.get_text(0)));
    return out;
}

// One unreadable secret is enough to stop the export. Written out as an empty key, it would
// replace a good key on the next device, because the profile upsert takes api_key from the file.
Result<void> refuse_skipped_secrets(std::size_t skipped) {
    if (skipped == 0) return {};
    return std::unexpected(AppError::custom(core::say(
        "sync.secrets_unreadable",
        "有 {count} 项密钥无法解密（.secret_key 缺失或不匹配），已停止导出，以免同步文件带着空密钥覆盖其他设备",
        {std::to_string(skipped)})));
}

// Clamps instead of wrapping: 4294967296 entries are reported as 4294967295, where a bare cast
// would give 0.
std::uint32_t count_of(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFF'FFFFu)); }

template <class T>
std::uint32_t list_count(const std::optional<std::vector<T>>& list) {
    // Absent and empty lists both count as 0. The number is what the payload held, not how many
    // rows were new.
    return list ? count_of(list->size()) : 0;
}

// SQLite has no boolean type, so flags are bound as the integers 1 and 0.
int flag(bool b) { return b ? 1 : 0; }

// The stored form of each imported profile and setting, sealed before the transaction starts.
struct SealedImport {
    // Key and stored value, in the order of the payload. write_rows writes these and not the
    // payload's own settings, which are still in plain form.
    std::vector<std::pair<std::string, std::string>> settings;
    // This list and the two after it run parallel to the payload: entry i belongs to profile i, or
    // to snippet i. Skipping a push for one element would give all later ones their neighbour's
    // values.
    std::vector<std::string> api_keys;
    std::vector<std::string> workspaces;
    std::vector<std::string> snippet_variables;
};

// Everything that can fail while values are prepared fails here, before a transaction is open, so
// an error needs no rollback.
Result<SealedImport> seal_import(Database& db, const SyncDataPayload& p, const std::optional<std::string>& target) {
    SealedImport s;
    if (p.settings)
        for (const auto& [key, value] : *p.settings)
            s.settings.emplace_back(key, TRY(database::stored_setting_value(db, key, value)));
    if (p.api_profiles)
        for (const auto& profile : *p.api_profiles) {
            s.api_keys.push_back(TRY(secrets::encrypt_for_storage(profile.api_key)));
            // A target overrides the workspace named in each profile. Without one, a profile keeps
            // its own, and an empty name becomes kLocalWorkspace, so no imported row is stored
            // with an empty workspace.
            std::string workspace = target ? *target : profile.workspace_id;
            s.workspaces.push_back(workspace.empty() ? std::string(api_config::kLocalWorkspace) : workspace);
        }
    if (p.snippets)
        for (const auto& snippet : *p.snippets) {
            // The fallback when the variables cannot be dumped is an empty JSON list: the snippet
            // is still imported, and one entry is pushed either way to keep the indexes in step.
            std::string variables = "[]";
            try {
                variables = core::dump_json(nlohmann::json(snippet.variables));
            } catch (const nlohmann::json::exception&) {
            }
            s.snippet_variables.push_back(std::move(variables));
        }
    return s;
}

// Writes each part that is present and leaves absent ones alone. Under overwrite, settings,
// profiles and snippets are cleared first, so a list that is present but empty removes the old
// rows; sessions and memories are only added or updated in both modes. It returns at the first
// error with earlier rows already written, so it must run inside the caller's transaction.
Result<void> write_rows(database::sql::Connection& c, const SyncDataPayload& p, const SealedImport& s, ImportMode mode) {
    const bool overwrite = mode == ImportMode::Overwrite;
    if (p.settings) {
        if (overwrite)
            TRY(c.execute("DELETE FROM settings WHERE key NOT IN (?1, ?2)", kWebDavPasswordKey, kOpenRouterQuotaKey));
        for (const auto& [key, value] : s.settings) TRY(database::upsert_setting_in(c, key, value));
    }
    if (p.api_profiles) {
        if (overwrite) {
            // Only the workspaces this import writes into are replaced; OAuth logins never
            // travel in a sync file, so they stay.
            std::set<std::string> workspaces(s.workspaces.begin(), s.workspaces.end());
            // With an empty profile list no workspace is named by the import, and this entry makes
            // the local one the workspace that is replaced. The DELETE likewise counts rows with a
            // NULL or empty workspace_id as 'local'.
            workspaces.insert(std::string(api_config::kLocalWorkspace));
            for (const auto& workspace : workspaces)
                TRY(c.execute("DELETE FROM api_profiles WHERE COALESCE(auth_type, 'api_key') != 'oauth'"
                              " AND COALESCE(NULLIF(workspace_id, ''), 'local') = ?1",
                              workspace));
        }
        // Walks by index because the sealed key and the workspace of profile i sit in separate
        // lists.
        for (std::size_t i = 0; i < p.api_profiles->size(); ++i) {
            const auto& a = (*p.api_profiles)[i];
            // On a known id the row keeps its created_at, and updated_at becomes the time of the
            // import, not the one in the file. A new row takes both times from the file.
            TRY(c.execute("INSERT INTO api_profiles (id, name, provider, api_key, base_url, is_active, tool_id, model,"
                          " use_proxy, key_auth_type, auth_type, oauth_payload, workspace_id, created_at, updated_at)\n"
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
                          "ON CONFLICT(id) DO UPDATE SET name = excluded.name, provider = excluded.provider,"
                          " api_key = excluded.api_key, base_url = excluded.base_url, is_active = excluded.is_active,"
                          " tool_id = excluded.tool_id, model = excluded.model, use_proxy = excluded.use_proxy,"
                          " key_auth_type = excluded.key_auth_type, auth_type = excluded.auth_type,"
                          " oauth_payload = excluded.oauth_payload, workspace_id = excluded.workspace_id,"
                          " updated_at = datetime('now', 'localtime')",
                          a.id, a.name, a.provider, s.api_keys[i], a.base_url, flag(a.is_active), a.tool_id, a.model,
                          flag(a.use_proxy), a.key_auth_type, a.auth_type, a.oauth_payload, s.workspaces[i],
                          a.created_at, a.updated_at));
        }
    }
    if (p.snippets) {
        if (overwrite) TRY(c.execute("DELETE FROM snippets"));
        // For a known id, use_count and created_at are not in the update list, so the local usage
        // count survives a merge. After the DELETE of an overwrite every row is new and the file's
        // count is used.
        for (std::size_t i = 0; i < p.snippets->size(); ++i) {
            const auto& n = (*p.snippets)[i];
            // An agent's mark travels with its snippet: imported elsewhere it is still shown first.
            TRY(c.execute("INSERT INTO snippets (id, title, content, category, is_template, variables, use_count,"
                          " created_at, updated_at, from_agent)\n"
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
                          "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content,"
                          " category = excluded.category, is_template = excluded.is_template,"
                          " variables = excluded.variables, from_agent = excluded.from_agent,"
                          " updated_at = datetime('now', 'localtime')",
                          n.id, n.title, n.content, n.category, flag(n.is_template), s.snippet_variables[i],
                          static_cast<std::int64_t>(n.use_count), n.created_at, n.updated_at, flag(n.from_agent)));
        }
    }
    // A session already stored keeps its claude_session_id, cli_args, has_memory, created_at,
    // deleted_at and forked_from_cli_session_id; the file supplies these only for new rows. One
    // deleted here is therefore not revived by an import.
    if (p.sessions)
        for (const auto& x : *p.sessions)
            TRY(c.execute("INSERT INTO sessions (id, title, project_path, is_favorite, status, last_message,"
                          " claude_session_id, color, provider_id, cli_args, has_memory, created_at, updated_at,"
                          " deleted_at, forked_from_cli_session_id)\n"
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
                          "ON CONFLICT(id) DO UPDATE SET title = excluded.title, project_path = excluded.project_path,"
                          " is_favorite = excluded.is_favorite, status = excluded.status,"
                          " last_message = excluded.last_message, color = excluded.color,"
                          " provider_id = excluded.provider_id, updated_at = datetime('now', 'localtime')",
                          x.id, x.title, x.project_path, flag(x.is_favorite), x.status, x.last_message,
                          x.claude_session_id, x.color, x.provider_id, x.cli_args, flag(x.has_memory), x.created_at,
                          x.updated_at, x.deleted_at, x.forked_from_cli_session_id));
    // For a known id only title, content, category and tags change. The project path and the
    // details of where the memory came from stay as first stored.
    if (p.project_memories)
        for (const auto& m : *p.project_memories)
            TRY(c.execute("INSERT INTO project_memories (id, project_path, title, content, category, tags,"
                          " source_session_id, source_session_title, jsonl_path, is_auto, created_at, updated_at)\n"
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
                          "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content,"
                          " category = excluded.category, tags = excluded.tags,"
                          " updated_at = datetime('now', 'localtime')",
                          m.id, m.project_path, m.title, m.content, m.category, m.tags, m.source_session_id,
                          m.source_session_title, m.jsonl_path, flag(m.is_auto), m.created_at, m.updated_at));
    return {};
}

// Gives all rows or none. The guard is held from BEGIN to COMMIT, so other users of this
// connection cannot slip statements into the transaction.
Result<void> write_rows_atomically(Database& db, const SyncDataPayload& p, const SealedImport& s, ImportMode mode) {
    auto guard = TRY(database::lock_conn(db.main()));
    // IMMEDIATE takes SQLite's write lock now. With a plain BEGIN, a conflict with another writer
    // would show up only at the first write.
    TRY(guard->exec("BEGIN IMMEDIATE"));
    auto written = write_rows(guard.conn(), p, s, mode);
    if (!written) {
        // A failed rollback is only logged, because the caller needs the error that caused it.
        if (auto rolled = guard->exec("ROLLBACK"); !rolled)
            core::log::warn(kTransferLogTarget, "导入回滚失败: {}", rolled.error().display());
        return written;
    }
    // SQLite can leave the transaction open when COMMIT fails, for instance when the database is
    // busy. Rolling back keeps the next user of the connection from starting inside it.
    if (auto committed = guard->exec("COMMIT"); !committed) {
        (void)guard->exec("ROLLBACK");
        return committed;
    }
    return {};
}

// Replaces one Claude file, keeping the old one beside it; false when it could not be written.
bool restore_claude_file(const fs::path& path, const nlohmann::json& value, bool credentials) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // The copy goes into the same folder: settings.json becomes settings.json.bak. followed by
        // the stamp.
        const fs::path backup = path.parent_path() / (path.filename().string() + ".bak." + api_config::backup_stamp());
        if (auto copied = api_config::copy_credential(path, backup); !copied) {
            // Without a backup the old content would be lost for good, so the existing file is
            // left as it is and the restore counts as failed.
            core::log::warn(kTransferLogTarget, "备份 {} 失败，未覆盖: {}", path.string(), copied.error().display());
            return false;
        }
    }
    // The credentials flag selects the owner-only mode for a file created here; the other two
    // Claude files get the default mode.
    auto written = core::write_json_atomic(path, value, credentials ? core::NewFileMode::OwnerOnly : core::NewFileMode::Default);
    if (!written) core::log::warn(kTransferLogTarget, "写入 {} 失败: {}", path.string(), written.error());
    return written.has_value();
}

}  // namespace

std::string device_name() {
    // The buffer starts as zeros and gethostname is given one byte less, so the text ends in a
    // zero even when a long name is cut without one.
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
    std::string name(buf);
    // The name goes into the JSON manifest, which needs UTF-8, and a cut name may end in the
    // middle of a character.
    return core::is_valid_utf8(name) ? name : "unknown";
}

// Reads each part the scope asks for and leaves the others absent. The filter narrows API profiles
// alone. Secrets that could not be opened are counted over settings and profiles together, so the
// refusal can give one total.
Result<SyncExportData> collect_export_data(Database& db, const SyncScope& scope,
                                           const std::optional<api_config::ApiProfileFilter>& filter,
                                           std::string_view app_version) {
    SyncExportData out;
    // The values follow the member order of SyncManifest. The stored scope is what was asked for:
    // a Claude file that is missing still has its flag set while its part of the payload is
    // absent.
    out.manifest = SyncManifest{1, std::string(app_version), device_name(), local_now(), scope};
    auto& p = out.data;
    std::size_t skipped_secrets = 0;

    if (scope.settings) {
        const auto listed = TRY(database::get_all_settings(db, db.read()));
        // Collects the keys that get_all_settings returned. The raw key list is compared with it
        // below, and a key found only in the table is a setting whose value could not be opened.
        std::set<std::string> opened;
        p.settings.emplace();
        for (const auto& [key, value] : listed) {
            // Noted before the filter, so this set holds all returned keys, including those that
            // are not exported.
            opened.insert(key);
            if (!never_exported(key)) p.settings->emplace_back(key, value);
        }
        for (const auto& key : TRY(query_texts(db.read(), "SELECT key FROM settings", true)))
            if (!opened.contains(key) && !never_exported(key)) ++skipped_secrets;
    }
    if (scope.api_profiles) {
        // Ids whose stored key is not empty. They tell a profile that never had a key from one
        // whose key came back empty because it could not be decrypted.
        const auto stored_keys = TRY(query_texts(
            db.main(), "SELECT id FROM api_profiles WHERE api_key IS NOT NULL AND api_key != ''", false));
        p.api_profiles.emplace();
        for (auto& profile : TRY(api_config::list_all_profiles(db))) {
            if (profile.auth_type == api_config::kAuthOAuth) continue;
            auto listed_in = [](const std::optional<std::vector<std::string>>& list, const std::string& v) {
                // No list lets every value pass, while an empty list matches none. With tool_ids
                // absent and ids holding "a", only profile "a" passes.
                return !list || std::find(list->begin(), list->end(), v) != list->end();
            };
            if (filter && (!listed_in(filter->tool_ids, profile.tool_id) || !listed_in(filter->ids, profile.id))) continue;
            // Comes after the OAuth and filter checks on purpose: an unreadable key in a profile
            // that is not being exported does not block the export.
            if (profile.api_key.empty() && stored_keys.contains(profile.id)) ++skipped_secrets;
            p.api_profiles->push_back(std::move(profile));
        }
    }
    // Stops before the remaining parts are read, so no partly filled export reaches the caller.
    TRY(refuse_skipped_secrets(skipped_secrets));
    if (scope.snippets) p.snippets = TRY(database::list_snippets(db));
    if (scope.sessions) p.sessions = TRY(database::list_live_sessions(db));
    if (scope.project_memories) p.project_memories = TRY(sessions::list_all_project_memories(db));
    // A file whose whole text is null carries nothing, as the file's reader takes null for none.
    const auto carried = [](const Fallible<fs::path>& path) {
        auto doc = read_json_file(path);
        if (doc && doc->is_null()) doc.reset();
        return doc;
    };
    // A requested file that is missing or not valid JSON leaves its part absent and does not fail
    // the export.
    if (scope.claude_config) p.claude_config_json = carried(workspace::claude_json_path());
    if (scope.claude_settings) p.claude_settings_json = carried(workspace::claude_settings_path());
    if (scope.claude_credentials) p.claude_credentials_json = carried(workspace::claude_credentials_path());
    return out;
}

// Each source is asked on its own, and one that fails leaves its count at 0, so a preview is
// answered even when part of the data cannot be read.
SyncPreview sync_preview(Database& db) {
    SyncPreview out;
    if (auto v = database::get_all_settings(db, db.read())) out.settings_count = count_of(v->size());
    if (auto v = api_config::list_all_profiles(db)) out.api_profiles_count = count_of(v->size());
    if (auto v = database::list_snippets(db)) out.snippets_count = count_of(v->size());
    if (auto v = database::list_live_sessions(db)) out.sessions_count = count_of(v->size());
    if (auto v = sessions::list_all_project_memories(db)) out.memories_count = count_of(v->size());
    std::error_code ec;
    if (auto path = workspace::claude_json_path()) out.has_claude_config = fs::exists(*path, ec);
    if (auto path = workspace::claude_settings_path()) out.has_claude_settings = fs::exists(*path, ec);
    // Credentials must be readable as JSON to count as present; for the other two files it is
    // enough that they exist.
    out.has_claude_credentials = read_json_file(workspace::claude_credentials_path()).has_value();
    return out;
}

// The values follow the member order of SyncScope: the five database parts are on, the three
// Claude files off. Used with limit_to_scope, the last false also removes OAuth profiles.
SyncScope default_import_scope() { return SyncScope{true, true, true, true, true, false, false, false}; }

// Only takes parts away: a wanted part that the payload lacks stays absent. Resetting a part,
// rather than emptying its list, matters under overwrite, where an empty list would clear the
// stored rows.
void limit_to_scope(SyncDataPayload& p, const SyncScope& wanted) {
    if (!wanted.settings) p.settings.reset();
    if (!wanted.api_profiles) p.api_profiles.reset();
    if (!wanted.snippets) p.snippets.reset();
    if (!wanted.sessions) p.sessions.reset();
    if (!wanted.project_memories) p.project_memories.reset();
    if (!wanted.claude_config) p.claude_config_json.reset();
    if (!wanted.claude_settings) p.claude_settings_json.reset();
    if (!wanted.claude_credentials) p.claude_credentials_json.reset();
    // Our own exports never carry logins; one that does asks to be let in explicitly.
    if (p.api_profiles && !wanted.claude_credentials)
        std::erase_if(*p.api_profiles, [](const api_config::ApiProfile& a) { return a.auth_type == api_config::kAuthOAuth; });
}

// Works on the payload as given and does not look at the manifest's scope or version.
Result<SyncImportResult> apply_import(Database& db, const SyncExportData& data, ImportMode mode,
                                      const std::optional<std::string>& target_workspace) {
    const auto& p = data.data;
    const auto sealed = TRY(seal_import(db, p, target_workspace));
    TRY(write_rows_atomically(db, p, sealed, mode));

    // From here on the rows are committed and nothing returns an error; the file results go into
    // the flags, which stay false when a part is absent or its path is unknown.
    SyncImportResult r;
    r.settings_count = list_count(p.settings);
    r.api_profiles_count = list_count(p.api_profiles);
    r.snippets_count = list_count(p.snippets);
    r.sessions_count = list_count(p.sessions);
    r.memories_count = list_count(p.project_memories);
    if (p.claude_config_json) {
        // `.claude.json` lives beside the Claude folder; a missing parent is not ours to create.
        std::error_code ec;
        // The path test comes first, so parent_path is not reached without a path. A failing
        // is_directory counts as no folder, and the file is skipped.
        if (auto path = workspace::claude_json_path(); path && fs::is_directory(path->parent_path(), ec))
            r.claude_config_restored = restore_claude_file(*path, *p.claude_config_json, false);
    }
    if (p.claude_settings_json)
        if (auto path = workspace::claude_settings_path())
            r.claude_settings_restored = restore_claude_file(*path, *p.claude_settings_json, false);
    if (p.claude_credentials_json)
        if (auto path = workspace::claude_credentials_path())
            r.claude_credentials_restored = restore_claude_file(*path, *p.claude_credentials_json, true);
    return r;
}

Result<void> write_export_file(const fs::path& path, std::string_view text) {
    auto fail = [](int err) {
        return std::unexpected(AppError::custom(core::say("sync.write_failed", "写入文件失败: {reason}", {std::strerror(err)})));
    };
    // The mode given to open applies only when the file is created, and the umask may narrow it
    // further. O_TRUNC empties an existing file but leaves its permissions as they were.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    // An existing file may have been readable by others; the export can hold keys in clear.
    if (::fchmod(fd, 0600) != 0) {
        // close may change errno, so the cause is saved first; the write loop does the same.
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    std::size_t done = 0;
    // write may take fewer bytes than offered: if 6 of 10 are taken, done becomes 6 and the next
    // round offers the last 4. An empty text skips the loop and leaves an empty file.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // A signal interrupted the call before any byte was taken, so the same range is
            // offered again.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so success is not claimed before it
    // returns 0.
    if (::close(fd) != 0) return fail(errno);
    return {};
}

// Checks the encoding here so that a file in another encoding is reported with the place of the
// bad byte, and the JSON reader is given only valid UTF-8.
Result<std::string> read_sync_file(const fs::path& path) {
    auto text = core::read_file(path);
    if (!text)
        return std::unexpected(AppError::custom(core::say("sync.read_failed", "读取文件失败: {reason}", {text.error().message()})));
    if (auto bad = core::first_invalid_utf8(*text))
        return std::unexpected(
            AppError::custom(fmt::format("读取文件失败: stream did not contain valid UTF-8 (第 {} 字节)", *bad)));
    return std::move(*text);
}

}  // namespace tarnlex::sync
