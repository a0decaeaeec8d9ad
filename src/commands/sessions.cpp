// The session record commands: thin declarations over the session store.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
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
template <>
struct adl_serializer<tarnlex::sessions::CreateSessionInput> : tarnlex::commands::StrictRecord<tarnlex::sessions::CreateSessionInput, &tarnlex::sessions::create_session_input_from_json> {};
template <>
struct adl_serializer<tarnlex::sessions::UpdateSessionInput> : tarnlex::commands::StrictRecord<tarnlex::sessions::UpdateSessionInput, &tarnlex::sessions::update_session_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
using sessions::CreateSessionInput;
using sessions::UpdateSessionInput;
using OptStr = std::optional<std::string>;

namespace {

nlohmann::ordered_json sessions_json(const std::vector<database::Session>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : list) out.push_back(database::to_json(s));
    return out;
}

sessions::RemoteTranscriptRemover pool_remover(ssh::SshConnectionPool& pool) {
    return {[&pool](const std::string& host) { return pool.has_connection(host); },
            [&pool](const std::string& host, std::string_view id) {
                return transcripts::claude_sessions::delete_remote_claude_transcript(pool, host, id);
            }};
}

}  // namespace

void register_session_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    auto state = [] { return shared<AppState>("state"); };
    reg.sync("list_sessions", args(state()), [](AppState& st) -> Result<nlohmann::ordered_json> {
           return sessions_json(TRY(transcripts::claude_sessions::list_live_sessions(*TRY(app_db(st)))));
       }).command_errors();
    reg.sync("list_sessions_by_provider", args(state(), str("providerId")),
             [](AppState& st, const std::string& provider) -> Result<nlohmann::ordered_json> {
                 return sessions_json(TRY(sessions::list_sessions_by_provider(*TRY(app_db(st)), provider)));
             })
        .command_errors();
    reg.sync("build_session_ref", args(state(), str("id")), [](AppState& st, const std::string& id) -> Fallible<std::string> {
           auto ref = [&]() -> Result<std::optional<std::string>> {
               return sessions::build_session_ref(*TRY(app_db(st)), id, st.tool_dirs.claude.string());
           }();
           if (!ref) return core::to_command_result(Result<std::string>(std::unexpected(ref.error())));
           if (!*ref) return std::unexpected(fmt::format("会话 {} 不存在", id));
           return **ref;
       }).command_errors();
    reg.sync("create_session", args(state(), record<CreateSessionInput>("input", "CreateSessionInput")),
             [](AppState& st, const CreateSessionInput& input) -> Result<nlohmann::ordered_json> {
                 return database::to_json(TRY(sessions::create_session_row(*TRY(app_db(st)), input)));
             })
        .command_errors();
    reg.sync("update_session", args(state(), str("id"), record<UpdateSessionInput>("input", "UpdateSessionInput")),
             [](AppState& st, const std::string& id, const UpdateSessionInput& input) -> Result<void> {
                 return sessions::update_session_fields(*TRY(app_db(st)), id, input);
             })
        .command_errors();
    reg.sync("delete_session", args(state(), str("id")), [](AppState& st, const std::string& id) -> Result<void> {
           return sessions::soft_delete_session(*TRY(app_db(st)), id);
       }).command_errors();
    reg.sync("toggle_favorite", args(state(), str("id")), [](AppState& st, const std::string& id) -> Result<bool> {
        return sessions::toggle_favorite_row(*TRY(app_db(st)), id);
    });
    reg.sync("toggle_session_lock", args(state(), str("id")), [](AppState& st, const std::string& id) -> Result<bool> {
        return sessions::toggle_session_lock(*TRY(app_db(st)), id);
    });
    reg.sync("set_session_lock", args(state(), str("id"), boolean("locked")),
             [](AppState& st, const std::string& id, bool locked) -> Result<bool> {
                 return sessions::set_session_lock(*TRY(app_db(st)), id, locked);
             });
    reg.sync("list_recent_projects", args(state(), opt_str("workspaceId")),
             [](AppState& st, const OptStr& workspace) -> Result<nlohmann::ordered_json> {
                 auto out = nlohmann::ordered_json::array();
                 for (const auto& p : TRY(sessions::list_recent_projects(*TRY(app_db(st)), workspace.value_or("local"))))
                     out.push_back(sessions::to_json(p));
                 return out;
             });
    reg.sync("add_recent_project", args(state(), str("path"), opt_str("workspaceId")),
             [](AppState& st, const std::string& path, const OptStr& workspace) -> Result<void> {
                 return sessions::add_recent_project(*TRY(app_db(st)), path, workspace.value_or("local"));
             });
    reg.sync("set_session_color", args(state(), str("id"), str("color")),
             [](AppState& st, const std::string& id, const std::string& color) -> Result<void> {
                 UpdateSessionInput input;
                 input.color = color;
                 return sessions::update_session_fields(*TRY(app_db(st)), id, input);
             });
    reg.sync("set_session_effort", args(state(), str("id"), str("effort")),
             [](AppState& st, const std::string& id, const std::string& effort) -> Result<void> {
                 UpdateSessionInput input;
                 input.effort = effort;
                 return sessions::update_session_fields(*TRY(app_db(st)), id, input);
             });
    reg.sync("set_session_model", args(state(), str("id"), str("model")),
             [](AppState& st, const std::string& id, const std::string& model) -> Result<void> {
                 return sessions::set_session_model(*TRY(app_db(st)), id, model);
             });
    reg.sync("touch_session", args(state(), str("id")), [](AppState& st, const std::string& id) -> Result<void> {
        return sessions::touch_session(*TRY(app_db(st)), id);
    });
    reg.sync("update_session_cli_id", args(state(), str("id"), str("cliSessionId")),
             [](AppState& st, const std::string& id, const std::string& cli_id) -> Result<void> {
                 TRY(transcripts::claude_sessions::set_claude_session_id(*TRY(app_db(st)), id, cli_id));
                 return {};
             });
    reg.sync("bind_session_cli_id_if_null", args(state(), str("id"), str("cliSessionId"), str("origin")),
             [](AppState& st, const std::string& id, const std::string& cli_id, const std::string& origin) -> Result<bool> {
                 return sessions::bind_session_cli_id_if_null(*TRY(app_db(st)), id, cli_id, origin);
             });
    reg.sync("update_session_title_if_default", args(state(), str("id"), str("newTitle")),
             [](AppState& st, const std::string& id, const std::string& title) -> Result<bool> {
                 return sessions::update_session_title_if_default(*TRY(app_db(st)), id, title);
             })
        .command_errors();
    reg.sync("detect_claude", args(), [] { return sessions::detect_claude(); });
    reg.sync("delete_sessions_by_project", args(state(), str("projectPath")),
             [](AppState& st, const std::string& project) -> Result<std::int64_t> {
                 return sessions::delete_sessions_by_project(*TRY(app_db(st)), project);
             });
    reg.sync("get_trash_sessions", args(state()), [](AppState& st) -> Result<nlohmann::ordered_json> {
           return sessions_json(TRY(sessions::list_trashed_sessions(*TRY(app_db(st)))));
       }).command_errors();
    reg.sync("restore_session", args(state(), str("id")), [](AppState& st, const std::string& id) -> Result<void> {
           return sessions::restore_session(*TRY(app_db(st)), id);
       }).command_errors();
    auto pool = [] { return shared<ssh::SshConnectionPool>("pool"); };
    reg.async("empty_trash", args(state(), pool()), [](AppState& st, ssh::SshConnectionPool& p) -> Result<std::uint64_t> {
           return sessions::empty_trash(*TRY(app_db(st)), pool_remover(p));
       }).command_errors();
    reg.async("permanently_delete_session", args(state(), pool(), str("id")),
              [](AppState& st, ssh::SshConnectionPool& p, const std::string& id) -> Fallible<bool> {
                  auto db = TRY(core::to_command_result(app_db(st)));
                  return sessions::permanently_delete_session(*db, pool_remover(p), id);
              })
        .command_errors();
    reg.sync("get_trash_count", args(state()), [](AppState& st) -> Result<std::int64_t> {
           return sessions::count_trashed_sessions(*TRY(app_db(st)));
       }).command_errors();
    reg.sync("set_active_session", args(opt_str("sessionId")), [](const OptStr& id) { sessions::set_active_session(id); });
    const sessions::ClaudeDirFn claude_dir = [] { return workspace::claude_config_dir(); };
    reg.sync("export_session_json", args(state(), str("sessionId"), str("savePath")),
             [claude_dir](AppState& st, const std::string& id, const std::string& save_path) -> Fallible<std::string> {
                 return sessions::export_session_json(*TRY(app_db_for_message(st)), claude_dir, id, save_path);
             });
    reg.sync("export_folder_sessions_json", args(state(), str("projectPath"), str("savePath")),
             [claude_dir](AppState& st, const std::string& project,
                          const std::string& save_path) -> Fallible<nlohmann::ordered_json> {
                 return sessions::export_folder_sessions_json(*TRY(app_db_for_message(st)), claude_dir, project,
                                                              save_path);
             });
    reg.sync("import_sessions", args(state(), strs("filePaths"), opt_str("targetProjectPath")),
             [claude_dir](AppState& st, const std::vector<std::string>& files,
                          const OptStr& target) -> Fallible<nlohmann::ordered_json> {
                 return sessions::import_sessions(*TRY(app_db_for_message(st)), claude_dir, files, target);
             });
}

}  // namespace tarnlex::commands
