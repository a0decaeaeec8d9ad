// Grok's configuration, quota, profile, login and account commands: thin declarations over
// tool_config::grok.
#include "api_config/api_profile.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/raw_text_check.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "tool_config/grok/config_file.h"
#include "tool_config/grok/logins.h"
#include "tool_config/grok/paths.h"
#include "tool_config/grok/quota.h"
#include "tool_config/grok/switching.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

void register_grok_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using nlohmann::ordered_json;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace grok = tool_config::grok;
    const auto profile_json = [](Fallible<api_config::ApiProfile> saved) -> Fallible<ordered_json> {
        if (!saved) return std::unexpected(saved.error());
        return api_config::to_json(*saved);
    };

    reg.async("read_grok_config", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const Opt& ws) -> Fallible<std::string> {
                  return workspace::read_text_or_empty(pool, workspace_or_local(ws), TRY(grok::config_toml_address()));
              });
    reg.async("write_grok_config", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("content")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& content) -> Fallible<void> {
                  TRY(check_toml_text(content, "config.toml"));
                  return workspace::write_text(pool, workspace_or_local(ws), TRY(grok::config_toml_address()), content);
              });
    reg.sync("get_grok_auth_status", args(), []() -> Fallible<ordered_json> { return grok::to_json(TRY(grok::auth_status())); });
    reg.async("get_grok_quota", args(shared<AppState>("state")), [](AppState& state) -> Fallible<ordered_json> {
        auto quota = TRY(grok::fetch_quota(*TRY(app_db_for_message(state))));
        return quota ? quotas::to_json(*quota) : ordered_json(nullptr);
    });
    reg.sync("list_grok_api_profiles", args(shared<AppState>("state"), opt_str("workspaceId")),
             [](AppState& state, const Opt& ws) -> Fallible<ordered_json> {
                 return grok::list_profiles(*TRY(app_db_for_message(state)), workspace_or_local(ws));
             });
    reg.sync("create_grok_api_profile",
             args(shared<AppState>("state"), str("name"), str("baseUrl"), str("apiKey"), str("model"), opt_str("workspaceId")),
             [](AppState& state, const std::string& name, const std::string& base_url, const std::string& key,
                const std::string& model, const Opt& ws) -> Fallible<std::string> {
                 return grok::create_profile(*TRY(app_db_for_message(state)), name, base_url, key, model,
                                             workspace_or_local(ws));
             });
    reg.async("update_grok_api_profile",
              args(shared<AppState>("state"), str("id"), str("name"), str("baseUrl"), str("apiKey"), str("model")),
              [](AppState& state, const std::string& id, const std::string& name, const std::string& base_url,
                 const std::string& key, const std::string& model) -> Fallible<void> {
                  return grok::update_profile(*TRY(app_db_for_message(state)), id, name, base_url, key, model);
              });
    reg.sync("delete_grok_api_profile", args(shared<AppState>("state"), str("id")),
             [](AppState& state, const std::string& id) -> Fallible<void> {
                 return grok::delete_profile(*TRY(app_db_for_message(state)), id);
             });
    reg.async("switch_grok_api_profile",
              args(shared<AppState>("state"), shared<SshConnectionPool>("pool"), opt_str("id"), opt_str("workspaceId")),
              [](AppState& state, SshConnectionPool& pool, const Opt& id, const Opt& ws) -> Fallible<void> {
                  return grok::switch_profile(*TRY(app_db_for_message(state)), pool, id, workspace_or_local(ws));
              });
    reg.sync("import_grok_oauth_as_profile", args(shared<AppState>("state"), str("name")),
             [profile_json](AppState& state, const std::string& name) -> Fallible<ordered_json> {
                 return profile_json(grok::import_oauth_as_profile(*TRY(app_db_for_message(state)), name));
             });
    reg.sync("get_grok_account_info", args(shared<AppState>("state"), opt_str("profileId")),
             [](AppState& state, const Opt& profile_id) -> Fallible<ordered_json> {
                 auto info = TRY(grok::account_info(*TRY(app_db_for_message(state)), profile_id));
                 return info ? grok::to_json(*info) : ordered_json(nullptr);
             });
    reg.sync("prepare_grok_new_login", args(shared<AppState>("state")), [](AppState& state) -> Fallible<ordered_json> {
        return tool_config::to_json(TRY(grok::prepare_new_login(*TRY(app_db_for_message(state)))));
    });
    reg.sync("finalize_grok_new_login", args(shared<AppState>("state"), opt_str("name")),
             [profile_json](AppState& state, const Opt& name) -> Fallible<ordered_json> {
                 return profile_json(grok::finalize_new_login(*TRY(app_db_for_message(state)), name));
             });
    reg.sync("abort_grok_new_login", args(), [] { return grok::abort_new_login(); });
}

}  // namespace tarnlex::commands
