// The sync, share and WebDAV commands: thin declarations over the sync area. Export and import
// derive a password key (19 MiB, two passes), so they run as tasks, off the main thread.
#include "api_config/share_records.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "core/file_logs.h"
#include "core/say.h"
#include "database/settings.h"
#include "ipc/registrar.h"
#include "sync/envelope.h"
#include "sync/share.h"
#include "sync/transfer.h"
#include "sync/webdav.h"

namespace nlohmann {
// The reader decides which scope records are accepted, and its error text is what the caller sees.
// Needed by both record<SyncScope> and opt_record<SyncScope> below.
template <>
struct adl_serializer<tarnlex::sync::SyncScope>
    : tarnlex::commands::StrictRecord<tarnlex::sync::SyncScope, &tarnlex::sync::sync_scope_from_json> {};
template <>
struct adl_serializer<tarnlex::api_config::ApiProfileFilter>
    : tarnlex::commands::StrictRecord<tarnlex::api_config::ApiProfileFilter,
                                      &tarnlex::api_config::api_profile_filter_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using namespace ipc::params;
using startup::AppState;

namespace {

// The texts that one_of accepts for a mode. Each must also be known to import_mode_from_text,
// since mode_of does not report one that isn't.
const std::vector<std::string> kImportModes{"overwrite", "merge"};

// A text that does not parse becomes Merge instead of an error. If a third mode were added to
// kImportModes alone, it would pass the argument check and then silently run as a merge.
sync::ImportMode mode_of(const std::string& text) {
    return sync::import_mode_from_text(text).value_or(sync::ImportMode::Merge);
}

// Bridges the two error shapes: a Result from the sync area goes in, and a Fallible whose error is
// the text made by sync::rejection comes out. It takes the result by value so that a large export
// can be moved through and not copied.
template <class T>
Fallible<T> rejected_as_command_error(Result<T> result) {
    if (!result) return std::unexpected(sync::rejection(result.error()));
    return std::move(*result);
}

// Builds the connection for the WebDAV commands from their arguments and one stored setting. It
// takes the AppState and not a database because the database may not exist yet.
sync::WebDavConnection connection(AppState& state, const std::string& url, const std::string& username,
                                  const std::string& password, std::optional<bool> accept_invalid_certs) {
    // Before set-up nothing allows plain HTTP, and the connection is still made.
    bool allow_http = false;
    // Plain HTTP is allowed only if the database exists, the read succeeds, the setting is present
    // and its text is exactly "true". Anything else, such as "True", "1" or a failed read, leaves
    // it forbidden, and no error is reported.
    if (auto* db = state.db.get())
        if (auto value = database::get_setting(*db, db->read(), sync::kWebDavAllowHttpKey); value && *value)
            allow_http = **value == "true";
    // The fields are filled by position, and the last two are both bools, so swapping them would
    // compile and exchange the certificate and HTTP permissions. An absent accept_invalid_certs
    // means false.
    return {url, username, password, accept_invalid_certs.value_or(false), allow_http};
}

}  // namespace

void register_sync_commands(ipc::Registrar& reg) {
    reg.async("export_sync_data",
              args(record<sync::SyncScope>("scope", "SyncScope"), str("filePath"), opt_str("encryptionPassword"),
                   db()),
              [](const sync::SyncScope& scope, const std::string& path, const std::optional<std::string>& password,
                 database::Database& db) -> Fallible<void> {
                  // Everything is collected, turned into text and perhaps encrypted before the
                  // file is written, so a failure in one of those steps leaves the file at path
                  // untouched.
                  const auto data = TRY(rejected_as_command_error(sync::collect_export_data(db, scope, std::nullopt, core::kVersion)));
                  auto text = sync::export_to_json(data);
                  if (!text) return std::unexpected(text.error().detail());
                  // An empty password counts as none: "" writes readable JSON, just as an absent
                  // one does. Encryption replaces text, so the write below needs no second case.
                  if (password && !password->empty()) text = TRY(rejected_as_command_error(sync::encrypt_export(*text, *password)));
                  return core::as_message(sync::write_export_file(path, *text));
              })
        .command_errors();
    reg.async("import_sync_data",
              args(str("filePath"), one_of("mode", kImportModes), opt_str("encryptionPassword"), db(),
                   opt_record<sync::SyncScope>("scope", "SyncScope")),
              [](const std::string& path, const std::string& mode, const std::optional<std::string>& password,
                 database::Database& db, const std::optional<sync::SyncScope>& scope) -> Fallible<sync::SyncImportResult> {
                  // Reading, opening, parsing and narrowing all come before apply_import, so a bad
                  // file or a wrong password ends the command before the import begins.
                  const auto text = TRY_MSG(sync::read_sync_file(path));
                  // The password is passed on as given, so unlike in the export an empty one is
                  // not treated as absent at this point.
                  auto plain = sync::open_sync_file(text, password);
                  // This error is already a CommandError and needs only serialising, while the
                  // others here are first converted from the sync area's errors.
                  if (!plain) return std::unexpected(core::CommandError::serialize(std::move(plain).error()));
                  auto data = sync::parse_export_data(*plain);
                  if (!data) return std::unexpected(core::say("sync.data_unparsed", "解析同步数据失败: {reason}", {data.error().detail()}));
                  // The data is narrowed in place before it is applied, so parts outside the scope
                  // never reach apply_import. Without a scope from the caller,
                  // default_import_scope decides, as in webdav_pull.
                  sync::limit_to_scope(data->data, scope.value_or(sync::default_import_scope()));
                  return rejected_as_command_error(sync::apply_import(db, *data, mode_of(mode), std::nullopt));
              })
        .command_errors();
    // The preview shows empty before set-up rather than refusing.
    reg.sync("get_sync_preview", args(shared<AppState>("state")), [](AppState& state) {
        // The database pointer is tested first because it is null before set-up, and following it
        // then would be undefined.
        return state.db ? sync::sync_preview(*state.db) : sync::SyncPreview{};
    });
    reg.sync("share_settings_export",
             args(record<sync::SyncScope>("scope", "SyncScope"),
                  opt_record<api_config::ApiProfileFilter>("profileFilter", "ApiProfileFilter"), db()),
             [](const sync::SyncScope& scope, const std::optional<api_config::ApiProfileFilter>& filter,
                database::Database& db) -> Fallible<std::string> {
                 // No password is involved in sharing, so the key derivation that makes the file
                 // export a task does not apply and this runs as a sync command.
                 return rejected_as_command_error(sync::build_share_envelope(db, scope, filter, core::kVersion));
             })
        .command_errors();
    reg.sync("share_settings_preview", args(str("payload")), [](const std::string& payload) -> Fallible<sync::SyncExportData> {
                 // Only the data of the parsed envelope is returned. The command takes no
                 // database, so looking at a payload before importing it does not change stored
                 // settings.
                 return TRY(rejected_as_command_error(sync::parse_share_envelope(payload))).data;
             })
        .command_errors();
    reg.sync("share_settings_import",
             args(str("payload"), one_of("mode", kImportModes), opt_str("targetWorkspaceId"), db()),
             [](const std::string& payload, const std::string& mode, const std::optional<std::string>& target,
                database::Database& db) -> Fallible<sync::SyncImportResult> {
                 // The payload text itself is handed over, so it is parsed again here and does not
                 // depend on an earlier preview. An absent target workspace stays absent.
                 return rejected_as_command_error(sync::import_share_text(db, payload, mode_of(mode), target));
             })
        .command_errors();
    reg.sync("share_api_profile_one", args(str("profileId"), db()),
             [](const std::string& id, database::Database& db) -> Fallible<std::string> {
                 // Starts from a default scope and switches on the API profiles alone. This relies
                 // on the other parts being off by default, or they would be shared along with the
                 // profile.
                 sync::SyncScope scope;
                 scope.api_profiles = true;
                 // The first member stays unset and the second lists a single id, so for "p1" the
                 // filter is {nullopt, {"p1"}}. Without the filter, the scope alone would not
                 // limit the share to this profile.
                 api_config::ApiProfileFilter filter{std::nullopt, std::vector<std::string>{id}};
                 return rejected_as_command_error(sync::build_share_envelope(db, scope, filter, core::kVersion));
             })
        .command_errors();
    reg.async("webdav_test_connection",
              args(str("url"), str("username"), str("password"), opt_bool("acceptInvalidCerts"), shared<AppState>("state")),
              [](const std::string& url, const std::string& user, const std::string& password,
                 std::optional<bool> accept, AppState& state) -> Fallible<void> {
                  // Works before set-up as well, since connection copes with a missing database.
                  // That is why the command asks for the state and not for db().
                  return sync::webdav_test_connection(connection(state, url, user, password, accept));
              })
        .command_errors();
    reg.async("webdav_push",
              args(record<sync::SyncScope>("scope", "SyncScope"), str("url"), str("username"), str("password"),
                   opt_str("encryptionPassword"), opt_bool("acceptInvalidCerts"), opt_bool("allowPlaintextOverwrite"),
                   shared<AppState>("state"), db()),
              [](const sync::SyncScope& scope, const std::string& url, const std::string& user, const std::string& password,
                 const std::optional<std::string>& encryption, std::optional<bool> accept,
                 std::optional<bool> allow_plaintext, AppState& state, database::Database& db) -> Fallible<void> {
                  // Takes both the state, for the HTTP setting read in connection, and the
                  // database, for the data to push. Overwriting with plain text has to be asked
                  // for: an absent allowPlaintextOverwrite is passed as false.
                  return sync::webdav_push(db, scope, connection(state, url, user, password, accept), encryption,
                                           allow_plaintext.value_or(false), core::kVersion);
              })
        .command_errors();
    reg.async("webdav_pull",
              args(one_of("mode", kImportModes), str("url"), str("username"), str("password"), opt_str("encryptionPassword"),
                   opt_bool("acceptInvalidCerts"), shared<AppState>("state"), db(), opt_record<sync::SyncScope>("scope", "SyncScope")),
              [](const std::string& mode, const std::string& url, const std::string& user, const std::string& password,
                 const std::optional<std::string>& encryption, std::optional<bool> accept, AppState& state, database::Database& db,
                 const std::optional<sync::SyncScope>& scope) -> Fallible<sync::SyncImportResult> {
                  // The mode and the default scope are resolved just as in import_sync_data, so a
                  // pull and a file import with the same arguments cover the same parts.
                  return sync::webdav_pull(db, mode_of(mode), connection(state, url, user, password, accept), encryption,
                                           scope.value_or(sync::default_import_scope()));
              })
        .command_errors();
    reg.async("webdav_preview",
              args(str("url"), str("username"), str("password"), opt_str("encryptionPassword"), opt_bool("acceptInvalidCerts"),
                   shared<AppState>("state")),
              [](const std::string& url, const std::string& user, const std::string& password,
                 const std::optional<std::string>& encryption, std::optional<bool> accept,
                 AppState& state) -> Fallible<sync::WebDavSyncInfo> {
                  // Unlike the pull, this passes neither a mode nor a scope nor a database, only
                  // the connection and the optional encryption password.
                  return sync::webdav_preview(connection(state, url, user, password, accept), encryption);
              })
        .command_errors();
}

}  // namespace tarnlex::commands
