// Gemini CLI's configuration and profile commands: thin declarations over tool_config::gemini_cli.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "tool_config/gemini_cli/settings.h"
#include "workspace/workspace_fs.h"

namespace nlohmann {
template <>
struct adl_serializer<tarnlex::tool_config::gemini_cli::ApiConfig>
    : tarnlex::commands::StrictRecord<tarnlex::tool_config::gemini_cli::ApiConfig,
                                      &tarnlex::tool_config::gemini_cli::api_config_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

void register_gemini_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using nlohmann::ordered_json;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace gemini = tool_config::gemini_cli;

    reg.sync("read_gemini_settings", args(), [] { return gemini::read_settings_text(); });
    reg.sync("write_gemini_settings", args(str("content")),
             [](const std::string& content) { return gemini::write_settings_text(content); });
    reg.sync("get_gemini_api_config", args(), []() -> Fallible<ordered_json> { return gemini::to_json(TRY(gemini::read_api_config())); });
    reg.sync("set_gemini_api_config", args(record<gemini::ApiConfig>("apiConfig", "GeminiApiConfig")),
             [](const gemini::ApiConfig& config) { return gemini::apply_api_profile(config); });
    reg.async("get_gemini_auth_status",
              args(opt_str("workspaceId"), shared<AppState>("state"), shared<SshConnectionPool>("pool")),
              [](const Opt& ws, AppState& state, SshConnectionPool& pool) -> Fallible<ordered_json> {
                  return gemini::auth_status(*TRY(app_db_for_message(state)), pool, workspace_or_local(ws));
              });
    reg.sync("get_gemini_active_api_key", args(shared<AppState>("state")), [](AppState& state) -> Fallible<Opt> {
        return gemini::active_api_key(*TRY(app_db_for_message(state)));
    });
    reg.sync("get_gemini_active_env", args(shared<AppState>("state")),
             [](AppState& state) -> Fallible<std::map<std::string, std::string>> {
                 return gemini::active_env(*TRY(app_db_for_message(state)));
             });
    reg.sync("list_gemini_api_profiles", args(opt_str("workspaceId"), shared<AppState>("state")),
             [](const Opt& ws, AppState& state) -> Fallible<ordered_json> {
                 return gemini::list_profiles(*TRY(app_db_for_message(state)), workspace_or_local(ws));
             });
    reg.sync("create_gemini_api_profile",
             args(str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  opt_str("workspaceId"), shared<AppState>("state")),
             [](const std::string& name, const std::string& provider, const std::string& key, const std::string& base_url,
                const std::string& model, std::optional<bool> use_proxy, const Opt& ws,
                AppState& state) -> Fallible<ordered_json> {
                 return gemini::create_profile(*TRY(app_db_for_message(state)),
                                               {name, provider, key, base_url, model, use_proxy.value_or(false)},
                                               workspace_or_local(ws));
             });
    reg.sync("update_gemini_api_profile",
             args(str("id"), str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  shared<AppState>("state")),
             [](const std::string& id, const std::string& name, const std::string& provider, const std::string& key,
                const std::string& base_url, const std::string& model, std::optional<bool> use_proxy,
                AppState& state) -> Fallible<void> {
                 return gemini::update_profile(*TRY(app_db_for_message(state)), id,
                                               {name, provider, key, base_url, model, use_proxy.value_or(false)});
             });
    reg.sync("delete_gemini_api_profile", args(str("id"), shared<AppState>("state")),
             [](const std::string& id, AppState& state) -> Fallible<void> {
                 return gemini::delete_profile(*TRY(app_db_for_message(state)), id);
             });
    reg.sync("switch_gemini_api_profile", args(opt_str("id"), opt_str("workspaceId"), shared<AppState>("state")),
             [](const Opt& id, const Opt& ws, AppState& state) -> Fallible<void> {
                 return gemini::switch_profile(*TRY(app_db_for_message(state)), id, workspace_or_local(ws));
             });
}

}  // namespace tarnlex::commands
