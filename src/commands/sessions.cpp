// The session record commands: thin declarations over the session store.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "core/say.h"
#include "database/live_sessions.h"
#include "ipc/registrar.h"
#include "sessions/active_session.h"
#include "sessions/detect_claude.h"
#include "sessions/export_file.h"
#include "sessions/permanent_delete.h"
#include "sessions/session_edits.h"
#include "sessions/session_ref.h"
#include "sessions/session_store.h"
#include "ssh/pool.h"
#include "transcripts/clear_chain.h"
#include "transcripts/remote_transcripts.h"
#include "workspace/tool_paths.h"

// Record arguments decode through the session store's strict readers; their texts reach the caller.
namespace nlohmann {
// The specialisation has to stand before record<CreateSessionInput> is used below, or the decode
// would be instantiated from the library's general serializer. StrictRecord assigns the output
// only after the reader succeeds and otherwise throws DecodeError, so the handler is not given a
// half-read input.
template <>
struct adl_serializer<tarnlex::sessions::CreateSessionInput> : tarnlex::commands::StrictRecord<tarnlex::sessions::CreateSessionInput, &tarnlex::sessions::create_session_input_from_json> {};
// Updates have a reader of their own, so a field added to the create input is not accepted here
// until this reader learns it as well.
template <>
struct adl_serializer<tarnlex::sessions::UpdateSessionInput> : tarnlex::commands::StrictRecord<tarnlex::sessions::UpdateSessionInput, &tarnlex::sessions::update_session_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
using sessions::CreateSessionInput;
using sessions::UpdateSessionInput;
using OptStr = std::optional<std::string>;

namespace {

// The remover holds two callbacks that capture the pool by reference, so it must not outlive the
// pool. Both callers below build it as a temporary inside the deleting call, which keeps that
// true.
sessions::RemoteTranscriptRemover pool_remover(ssh::SshConnectionPool& pool) {
    // This callback answers whether the pool has a connection to the host, and the next one
    // deletes through the same pool. Between the two calls the connection can still drop, so a yes
    // here does not promise that the deletion succeeds.
    return {[&pool](const std::string& host) { return pool.has_connection(host); },
            [&pool](const std::string& host, std::string_view id) {
                return transcripts::claude_sessions::delete_remote_claude_transcript(pool, host, id);
            }};
}

}  // namespace

// The entries in args line up with the parameters of the handler by position: args(db(),
// str("id")) feeds (Database&, const std::string&). Reordering one side means reordering the
// other, and two strings swapped by mistake would still compile.
void register_session_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    auto state = [] { return shared<AppState>("state"); };
    // Read at every look of the session list: its text is written straight from the rows.
    reg.sync("list_sessions", args(db()), [](database::Database& db) -> Fallible<ipc::JsonReply<std::vector<database::Session>>> {
           // This handler's errors are plain strings, so a database error is turned into
           // CommandError JSON by hand before it is returned.
           auto failed = [](const AppError& e) { return core::CommandError::serialize(core::CommandError::from_app_error(e)); };
           // There are three outcomes: an error, a finished text, or an empty optional. Only the
           // empty one goes on to the slower path that builds the list row by row.
           auto text = database::list_live_sessions_json(db);
           if (!text) return std::unexpected(failed(text.error()));
           // The first star opens the result and the second the optional. The text is moved
           // because a long session list would be costly to copy.
           if (*text) return ipc::JsonReply<std::vector<database::Session>>{std::move(**text)};
           // A text that is not UTF-8: the document's writer words the refusal.
           auto rows = database::list_live_sessions(db);
           // The rows are read a second time here, so this read can fail even though the first one
           // did not.
           if (!rows) return std::unexpected(failed(rows.error()));
           // It is made an array explicitly, because a default JSON value with nothing pushed into
           // it would be written as null instead of [].
           nlohmann::ordered_json list = nlohmann::ordered_json::array();
           for (const auto& s : *rows) list.push_back(database::to_json(s));
           try {
               // Writing the document throws on text that is not UTF-8. The exception is caught
               // here so that the command answers with an error and does not let it escape from
               // the handler.
               return ipc::JsonReply<std::vector<database::Session>>{core::dump_json(list)};
           } catch (const std::exception& e) {
               // This refusal is returned as it is worded, without passing through failed, so it
               // is not CommandError JSON like the two database errors above.
               return std::unexpected(core::json_error_text(e));
           }
       }).command_errors();
    reg.sync("list_sessions_by_provider", args(db(), str("providerId")),
             [](database::Database& db, const std::string& provider) {
                 return sessions::list_sessions_by_provider(db, provider);
             })
        .command_errors();
    reg.sync("build_session_ref", args(state(), db(), str("id")), [](AppState& st, database::Database& db, const std::string& id) -> Fallible<std::string> {
           // The result has two layers: the outer one tells whether the lookup failed, the inner
           // optional whether there was a reference to build.
           auto ref = [&]() -> Result<std::optional<std::string>> {
               return sessions::build_session_ref(db, id, st.tool_dirs.claude.string());
           }();
           // The error is wrapped again as a Result<std::string> because to_command_result
           // converts to the handler's own value type, and ref holds an optional.
           if (!ref) return core::to_command_result(Result<std::string>(std::unexpected(ref.error())));
           // A session that does not exist is no database failure: the lookup succeeds with an
           // empty optional, and the localised message is made here.
           if (!*ref) return std::unexpected(core::say("sessions.ref_missing", "会话 {id} 不存在", {id}));
           return **ref;
       }).command_errors();
    reg.sync("create_session", args(db(), record<CreateSessionInput>("input", "CreateSessionInput")),
             [](database::Database& db, const CreateSessionInput& input) {
                 return sessions::create_session_row(db, input);
             })
        .command_errors();
    reg.sync("update_session", args(db(), str("id"), record<UpdateSessionInput>("input", "UpdateSessionInput")),
             [](database::Database& db, const std::string& id, const UpdateSessionInput& input) -> Result<void> {
                 return sessions::update_session_fields(db, id, input);
             })
        .command_errors();
    reg.sync("delete_session", args(db(), str("id")), [](database::Database& db, const std::string& id) -> Result<void> {
           return sessions::soft_delete_session(db, id);
       }).command_errors();
    reg.sync("toggle_favorite", args(db(), str("id")), [](database::Database& db, const std::string& id) -> Result<bool> {
        return sessions::toggle_favorite_row(db, id);
    });
    reg.sync("toggle_session_lock", args(db(), str("id")), [](database::Database& db, const std::string& id) -> Result<bool> {
        return sessions::toggle_session_lock(db, id);
    });
    // The wanted state comes as an argument, where toggle_session_lock gets nothing but the id. A
    // caller that knows the state it wants should use this one, since a repeated request asks for
    // the same state again.
    reg.sync("set_session_lock", args(db(), str("id"), boolean("locked")),
             [](database::Database& db, const std::string& id, bool locked) -> Result<bool> {
                 return sessions::set_session_lock(db, id, locked);
             });
    reg.sync("list_recent_projects", args(db(), opt_str("workspaceId")),
             [](database::Database& db, const OptStr& workspace) {
                 // Only an absent workspace becomes "local"; an empty string is passed on as
                 // given.
                 return sessions::list_recent_projects(db, workspace.value_or("local"));
             });
    reg.sync("add_recent_project", args(db(), str("path"), opt_str("workspaceId")),
             [](database::Database& db, const std::string& path, const OptStr& workspace) -> Result<void> {
                 // The default has to match the one in list_recent_projects, or a project added
                 // without a workspace would be missing from a list asked for without one.
                 return sessions::add_recent_project(db, path, workspace.value_or("local"));
             });
    reg.sync("set_session_color", args(db(), str("id"), str("color")),
             [](database::Database& db, const std::string& id, const std::string& color) -> Result<void> {
                 // Only the colour is assigned and the other members keep their defaults. This
                 // relies on a default UpdateSessionInput asking for no other change: a new member
                 // with a different default would be written along with every colour.
                 UpdateSessionInput input;
                 input.color = color;
                 return sessions::update_session_fields(db, id, input);
             });
    reg.sync("set_session_effort", args(db(), str("id"), str("effort")),
             [](database::Database& db, const std::string& id, const std::string& effort) -> Result<void> {
                 // Works like the colour command, so the effort goes through the same
                 // update_session_fields path as a full update_session call.
                 UpdateSessionInput input;
                 input.effort = effort;
                 return sessions::update_session_fields(db, id, input);
             });
    reg.sync("set_session_model", args(db(), str("id"), str("model")),
             [](database::Database& db, const std::string& id, const std::string& model) -> Result<void> {
                 // The model has a store function of its own and does not go through
                 // UpdateSessionInput, so a change to update_session_fields does not reach this
                 // command.
                 return sessions::set_session_model(db, id, model);
             });
    reg.sync("touch_session", args(db(), str("id")), [](database::Database& db, const std::string& id) -> Result<void> {
        return sessions::touch_session(db, id);
    });
    reg.sync("update_session_cli_id", args(db(), str("id"), str("cliSessionId")),
             [](database::Database& db, const std::string& id, const std::string& cli_id) -> Fallible<void> {
                 // This goes to the transcript side, not the session store. TRY passes an error
                 // on, and the empty return after it reports success without a value.
                 TRY(transcripts::claude_sessions::set_claude_session_id(db, id, cli_id));
                 return {};
             });
    reg.sync("bind_session_cli_id_if_null", args(db(), str("id"), str("cliSessionId"), str("origin")),
             [](database::Database& db, const std::string& id, const std::string& cli_id, const std::string& origin) -> Result<bool> {
                 // Unlike update_session_cli_id, this carries the origin of the id and answers
                 // with a bool, so a caller can see the outcome and not just the absence of an
                 // error.
                 return sessions::bind_session_cli_id_if_null(db, id, cli_id, origin);
             });
    reg.sync("update_session_title_if_default", args(db(), str("id"), str("newTitle")),
             [](database::Database& db, const std::string& id, const std::string& title) -> Result<bool> {
                 return sessions::update_session_title_if_default(db, id, title);
             })
        .command_errors();
    reg.sync("detect_claude", args(), [] { return sessions::detect_claude(); });
    reg.sync("delete_sessions_by_project", args(db(), str("projectPath")),
             [](database::Database& db, const std::string& project) -> Result<std::int64_t> {
                 return sessions::delete_sessions_by_project(db, project);
             });
    reg.sync("get_trash_sessions", args(db()), [](database::Database& db) {
           return sessions::list_trashed_sessions(db);
       }).command_errors();
    reg.sync("restore_session", args(db(), str("id")), [](database::Database& db, const std::string& id) -> Result<void> {
           return sessions::restore_session(db, id);
       }).command_errors();
    // Shared by the two commands that may delete transcripts on a remote host. Both are registered
    // as async, since their network work could take long.
    auto pool = [] { return shared<ssh::SshConnectionPool>("pool"); };
    reg.async("empty_trash", args(db(), pool()), [](database::Database& db, ssh::SshConnectionPool& p) -> Result<std::uint64_t> {
           return sessions::empty_trash(db, pool_remover(p));
       }).command_errors();
    reg.async("permanently_delete_session", args(db(), pool(), str("id")),
              [](database::Database& db, ssh::SshConnectionPool& p, const std::string& id) -> Fallible<bool> {
                  // The remote steps' refusals reach the page as plain text, database failures as
                  // CommandError JSON.
                  auto deleted = sessions::permanently_delete_session(db, pool_remover(p), id);
                  // Success is tested first because error() may not be called on a result that
                  // holds a value. Successes and every kind of error but Custom take the common
                  // conversion, so a database failure comes out as CommandError JSON.
                  if (deleted || deleted.error().kind() != AppError::Kind::Custom)
                      return core::to_command_result(std::move(deleted));
                  // Only errors of kind Custom arrive here, and their detail is returned bare. A
                  // new error raised as Custom inside the deletion would therefore reach the page
                  // as plain text too.
                  return std::unexpected(deleted.error().detail());
              })
        .command_errors();
    reg.sync("get_trash_count", args(db()), [](database::Database& db) -> Result<std::int64_t> {
           return sessions::count_trashed_sessions(db);
       }).command_errors();
    // The optional is handed on without a default, so an absent sessionId stays distinct from an
    // empty one.
    reg.sync("set_active_session", args(opt_str("sessionId")), [](const OptStr& id) { sessions::set_active_session(id); });
    // A function is kept and not a path, so the directory is not fixed at registration. The three
    // handlers below capture it by copy, because they run after this function has returned and a
    // reference to the local would dangle.
    const sessions::ClaudeDirFn claude_dir = [] { return workspace::claude_config_dir(); };
    reg.sync("export_session_json", args(db(), str("sessionId"), str("savePath")),
             [claude_dir](database::Database& db, const std::string& id, const std::string& save_path) -> Result<std::string> {
                 return sessions::export_session_json(db, claude_dir, id, save_path);
             });
    reg.sync("export_folder_sessions_json", args(db(), str("projectPath"), str("savePath")),
             [claude_dir](database::Database& db, const std::string& project,
                          const std::string& save_path) {
                 return sessions::export_folder_sessions_json(db, claude_dir, project, save_path);
             });
    reg.sync("import_sessions", args(db(), strs("filePaths"), opt_str("targetProjectPath")),
             [claude_dir](database::Database& db, const std::vector<std::string>& files,
                          const OptStr& target) {
                 // An absent target stays absent and is not replaced by a default here, so
                 // import_sessions is what decides where such sessions belong.
                 return sessions::import_sessions(db, claude_dir, files, target);
             });
}

}  // namespace tarnlex::commands
