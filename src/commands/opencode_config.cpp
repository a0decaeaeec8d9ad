// OpenCode's configuration, launch and profile commands: thin declarations over tool_config::opencode.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "tool_config/opencode/auth_file.h"
#include "tool_config/opencode/launch.h"
#include "tool_config/opencode/switching.h"
#include "workspace/workspace_fs.h"

namespace nlohmann {
template <>
struct adl_serializer<tarnlex::tool_config::opencode::ApiConfig>
    : tarnlex::commands::StrictRecord<tarnlex::tool_config::opencode::ApiConfig,
                                      &tarnlex::tool_config::opencode::api_config_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

void register_opencode_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using nlohmann::ordered_json;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace opencode = tool_config::opencode;

    reg.async("read_opencode_auth", args(opt_str("workspaceId"), shared<SshConnectionPool>("pool")),
              [](const Opt& ws, SshConnectionPool& pool) { return opencode::read_auth_text(pool, workspace_or_local(ws)); });
    reg.async("write_opencode_auth", args(opt_str("workspaceId"), str("content"), shared<SshConnectionPool>("pool")),
              [](const Opt& ws, const std::string& content, SshConnectionPool& pool) {
                  return opencode::write_auth_text(pool, workspace_or_local(ws), content);
              });
    reg.sync("get_opencode_api_config", args(),
             []() -> Fallible<ordered_json> { return opencode::to_json(TRY(opencode::read_api_config())); });
    reg.sync("set_opencode_api_config", args(record<opencode::ApiConfig>("apiConfig", "OpenCodeApiConfig")),
             [](const opencode::ApiConfig& config) { return opencode::write_auth_entry(config); });
    reg.sync("get_opencode_auth_status", args(opt_str("workspaceId"), shared<AppState>("state")),
             [](const Opt& ws, AppState& state) -> Fallible<ordered_json> {
                 return opencode::auth_status(*TRY(app_db_for_message(state)), workspace_or_local(ws));
             });
    reg.sync("get_opencode_active_env", args(shared<AppState>("state")),
             [](AppState& state) -> Fallible<std::map<std::string, std::string>> {
                 return opencode::active_env(*TRY(app_db_for_message(state)));
             });
    reg.sync("get_opencode_active_model", args(shared<AppState>("state")), [](AppState& state) -> Fallible<Opt> {
        return opencode::active_model(*TRY(app_db_for_message(state)));
    });
    reg.sync("list_opencode_api_profiles", args(opt_str("workspaceId"), shared<AppState>("state")),
             [](const Opt& ws, AppState& state) -> Fallible<ordered_json> {
                 return opencode::list_profiles(*TRY(app_db_for_message(state)), workspace_or_local(ws));
             });
    reg.sync("create_opencode_api_profile",
             args(str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  opt_str("workspaceId"), shared<AppState>("state")),
             [](const std::string& name, const std::string& provider, const std::string& key, const std::string& base_url,
                const std::string& model, std::optional<bool> use_proxy, const Opt& ws,
                AppState& state) -> Fallible<ordered_json> {
                 return opencode::create_profile(*TRY(app_db_for_message(state)),
                                                 {name, provider, key, base_url, model, use_proxy.value_or(false)},
                                                 workspace_or_local(ws));
             });
    reg.sync("update_opencode_api_profile",
             args(str("id"), str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  shared<AppState>("state")),
             [](const std::string& id, const std::string& name, const std::string& provider, const std::string& key,
                const std::string& base_url, const std::string& model, std::optional<bool> use_proxy,
                AppState& state) -> Fallible<void> {
                 return opencode::update_profile(*TRY(app_db_for_message(state)), id,
                                                 {name, provider, key, base_url, model, use_proxy.value_or(false)});
             });
    reg.sync("delete_opencode_api_profile", args(str("id"), shared<AppState>("state")),
             [](const std::string& id, AppState& state) -> Fallible<void> {
                 return opencode::delete_profile(*TRY(app_db_for_message(state)), id);
             });
    reg.sync("switch_opencode_api_profile", args(opt_str("id"), opt_str("workspaceId"), shared<AppState>("state")),
             [](const Opt& id, const Opt& ws, AppState& state) -> Fallible<void> {
                 return opencode::switch_profile(*TRY(app_db_for_message(state)), id, workspace_or_local(ws));
             });
}

}  // namespace tarnlex::commands
