// Gemini CLI's configuration and profile commands: thin declarations over tool_config::gemini_cli.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "commands/key_profile_commands.h"
#include "commands/raw_text_check.h"
#include "commands/strict_record.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "tool_config/gemini_cli/settings.h"
#include "workspace/workspace_fs.h"

namespace nlohmann {
// The JSON library looks for conversions of a type in this template, so the specialisation has to
// stand before the first use of ApiConfig as a command argument below. StrictRecord does the work
// and is given api_config_from_json as the parser.
template <>
struct adl_serializer<tarnlex::tool_config::gemini_cli::ApiConfig>
    : tarnlex::commands::StrictRecord<tarnlex::tool_config::gemini_cli::ApiConfig,
                                      &tarnlex::tool_config::gemini_cli::api_config_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

void register_gemini_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace gemini = tool_config::gemini_cli;

    reg.sync("read_gemini_settings", args(), [] { return gemini::read_settings_text(); });
    reg.sync("write_gemini_settings", args(str("content")),
             [](const std::string& content) -> Fallible<void> {
                 // The check comes before the write: text that fails it ends the command here, and
                 // the settings file is left untouched.
                 TRY(check_json_object_text(content, "settings.json"));
                 return gemini::write_settings_text(content);
             });
    reg.sync("get_gemini_api_config", args(), [] { return gemini::read_api_config(); });
    // The whole profile arrives as one record under "apiConfig" and is converted through the
    // serializer above before the lambda runs.
    reg.sync("set_gemini_api_config", args(record<gemini::ApiConfig>("apiConfig", "GeminiApiConfig")),
             [](const gemini::ApiConfig& config) { return gemini::apply_api_profile(config); });
    // A missing workspaceId is resolved by workspace_or_local. The pool is needed because the
    // workspace may be a remote one, which is also why this runs off the main thread.
    reg.async("get_gemini_auth_status",
              args(opt_str("workspaceId"), db(), shared<SshConnectionPool>("pool")),
              [](const Opt& ws, database::Database& db, SshConnectionPool& pool) {
                  return gemini::auth_status(db, pool, workspace_or_local(ws));
              });
    // There are three outcomes: a failure, success without a key, and success with one. A caller
    // must not treat the empty optional as an error.
    reg.sync("get_gemini_active_api_key", args(db()), [](database::Database& db) -> Fallible<Opt> {
        return gemini::active_api_key(db);
    });
    reg.sync("get_gemini_active_env", args(db()),
             [](database::Database& db) -> Fallible<std::map<std::string, std::string>> {
                 return gemini::active_env(db);
             });
    // The five functions are matched by position: list, create, update, delete, switch. Changing
    // their order would tie a command to the wrong action.
    register_key_profile_commands(reg, "gemini",
                                  {gemini::list_profiles, gemini::create_profile, gemini::update_profile, gemini::delete_profile,
                                   gemini::switch_profile});
}

}  // namespace tarnlex::commands
