// Kimi Code's configuration, profile, login and account commands: thin declarations over
// tool_config::kimi_code.
#include "api_config/api_profile.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/raw_text_check.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "tool_config/kimi_code/account.h"
#include "tool_config/kimi_code/config_file.h"
#include "tool_config/kimi_code/logins.h"
#include "tool_config/kimi_code/paths.h"
#include "tool_config/kimi_code/switching.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

void register_kimi_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using nlohmann::ordered_json;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace kimi = tool_config::kimi_code;
    const auto profile_json = [](Fallible<api_config::ApiProfile> saved) -> Fallible<ordered_json> {
        if (!saved) return std::unexpected(saved.error());
        return api_config::to_json(*saved);
    };

    reg.async("read_kimi_config", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const Opt& ws) -> Fallible<std::string> {
                  return workspace::read_text_or_empty(pool, workspace_or_local(ws), TRY(kimi::config_toml_address()));
              });
    reg.async("write_kimi_config", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("content")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& content) -> Fallible<void> {
                  TRY(check_toml_text(content, "config.toml"));
                  return workspace::write_text(pool, workspace_or_local(ws), TRY(kimi::config_toml_address()), content);
              });
    reg.sync("get_kimi_auth_status", args(), []() -> Fallible<ordered_json> { return kimi::to_json(TRY(kimi::auth_status())); });
    reg.sync("set_kimi_default_model", args(str("alias")),
             [](const std::string& alias) { return kimi::set_default_model(alias); });
    reg.sync("list_kimi_api_profiles", args(shared<AppState>("state"), opt_str("workspaceId")),
             [](AppState& state, const Opt& ws) -> Fallible<ordered_json> {
                 return kimi::list_profiles(*TRY(app_db_for_message(state)), workspace_or_local(ws));
             });
    reg.sync("create_kimi_api_profile",
             args(shared<AppState>("state"), str("name"), str("baseUrl"), str("apiKey"), str("model"), opt_str("workspaceId")),
             [](AppState& state, const std::string& name, const std::string& base_url, const std::string& key,
                const std::string& model, const Opt& ws) -> Fallible<std::string> {
                 return kimi::create_profile(*TRY(app_db_for_message(state)), name, base_url, key, model,
                                             workspace_or_local(ws));
             });
    reg.sync("update_kimi_api_profile",
             args(shared<AppState>("state"), str("id"), str("name"), str("baseUrl"), str("apiKey"), str("model")),
             [](AppState& state, const std::string& id, const std::string& name, const std::string& base_url,
                const std::string& key, const std::string& model) -> Fallible<void> {
                 return kimi::update_profile(*TRY(app_db_for_message(state)), id, name, base_url, key, model);
             });
    reg.sync("delete_kimi_api_profile", args(shared<AppState>("state"), str("id")),
             [](AppState& state, const std::string& id) -> Fallible<void> {
                 return kimi::delete_profile(*TRY(app_db_for_message(state)), id);
             });
    reg.async("switch_kimi_api_profile",
              args(shared<AppState>("state"), shared<SshConnectionPool>("pool"), opt_str("id"), opt_str("workspaceId")),
              [](AppState& state, SshConnectionPool& pool, const Opt& id, const Opt& ws) -> Fallible<void> {
                  return kimi::switch_profile(*TRY(app_db_for_message(state)), pool, id, workspace_or_local(ws));
              });
    reg.async("import_kimi_oauth_as_profile", args(shared<AppState>("state"), str("name")),
              [profile_json](AppState& state, const std::string& name) -> Fallible<ordered_json> {
                  return profile_json(kimi::import_oauth_as_profile(*TRY(app_db_for_message(state)), name));
              });
    reg.async("get_kimi_account_info", args(shared<AppState>("state"), opt_str("profileId")),
              [](AppState& state, const Opt& profile_id) -> Fallible<ordered_json> {
                  auto info = TRY(kimi::account_info(*TRY(app_db_for_message(state)), profile_id));
                  return info ? kimi::to_json(*info) : ordered_json(nullptr);
              });
    reg.async("prepare_kimi_new_login", args(shared<AppState>("state")), [](AppState& state) -> Fallible<ordered_json> {
        return tool_config::to_json(TRY(kimi::prepare_new_login(*TRY(app_db_for_message(state)))));
    });
    reg.async("finalize_kimi_new_login", args(shared<AppState>("state"), opt_str("name")),
              [profile_json](AppState& state, const Opt& name) -> Fallible<ordered_json> {
                  return profile_json(kimi::finalize_new_login(*TRY(app_db_for_message(state)), name));
              });
    reg.sync("abort_kimi_new_login", args(), [] { return kimi::abort_new_login(); });
}

}  // namespace tarnlex::commands
