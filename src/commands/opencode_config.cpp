// OpenCode's configuration, launch and profile commands: thin declarations over tool_config::opencode.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "commands/key_profile_commands.h"
#include "commands/strict_record.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "tool_config/opencode/auth_file.h"
#include "tool_config/opencode/config_file.h"
#include "tool_config/opencode/launch.h"
#include "tool_config/opencode/settings_form.h"
#include "tool_config/opencode/switching.h"
#include "workspace/workspace_fs.h"

namespace nlohmann {
// Registers OpenCode's commands for its auth file, settings form, config text, status, active
// environment and model, and key profiles. The lambdas hold no logic of their own: they turn an
// optional workspace id into a workspace value, pass the arguments on and return what the service
// gives. The auth file commands also get the shared SSH pool, while the status and active-value
// commands read from the database. The serializer for ApiConfig has to be declared before the
// registration function uses record<ApiConfig>.
template <>
struct adl_serializer<tarnlex::tool_config::opencode::ApiConfig>
    : tarnlex::commands::StrictRecord<tarnlex::tool_config::opencode::ApiConfig,
                                      &tarnlex::tool_config::opencode::api_config_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

void register_opencode_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace opencode = tool_config::opencode;

    // workspaceId may be left out. workspace_or_local turns the optional into the single value the
    // service expects, so the service needs no case for a missing id.
    reg.async("read_opencode_auth", args(opt_str("workspaceId"), shared<SshConnectionPool>("pool")),
              [](const Opt& ws, SshConnectionPool& pool) { return opencode::read_auth_text(pool, workspace_or_local(ws)); });
    reg.async("write_opencode_auth", args(opt_str("workspaceId"), str("content"), shared<SshConnectionPool>("pool")),
              [](const Opt& ws, const std::string& content, SshConnectionPool& pool) {
                  return opencode::write_auth_text(pool, workspace_or_local(ws), content);
              });
    reg.sync("get_opencode_api_config", args(), [] { return opencode::read_settings(); });
    // The form's record is decoded by api_config_from_json first, so write_settings gets a typed
    // ApiConfig and not raw JSON.
    reg.sync("set_opencode_api_config", args(record<opencode::ApiConfig>("apiConfig", "OpenCodeApiConfig")),
             [](const opencode::ApiConfig& config) { return opencode::write_settings(config); });
    reg.sync("read_opencode_config", args(), [] { return opencode::read_config_text(); });
    // The content is handed over as one whole text, the counterpart of the text that
    // read_opencode_config returns.
    reg.sync("write_opencode_config", args(str("content")),
             [](const std::string& content) { return opencode::write_config_text(content); });
    reg.sync("get_opencode_auth_status", args(opt_str("workspaceId"), db()),
             [](const Opt& ws, database::Database& db) {
                 return opencode::auth_status(db, workspace_or_local(ws));
             });
    reg.sync("get_opencode_active_env", args(db()),
             [](database::Database& db) -> Fallible<std::map<std::string, std::string>> {
                 return opencode::active_env(db);
             });
    // Two layers of result: the outer Fallible carries an error, the inner optional says there is
    // no value. Keep both, or a missing model would look like a failure.
    reg.sync("get_opencode_active_model", args(db()), [](database::Database& db) -> Fallible<Opt> {
        return opencode::active_model(db);
    });
    // The five functions are matched by position: list, create, update, delete, switch. Keep that
    // order when changing the table.
    register_key_profile_commands(reg, "opencode",
                                  {opencode::list_profiles, opencode::create_profile, opencode::update_profile, opencode::delete_profile,
                                   opencode::switch_profile});
}

}  // namespace tarnlex::commands
