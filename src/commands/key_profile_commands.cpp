#include "commands/key_profile_commands.h"

#include <fmt/format.h>

#include "commands/app_db.h"
#include "ipc/registrar.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

void register_key_profile_commands(ipc::Registrar& reg, std::string_view tool, KeyProfileOps ops) {
    using namespace ipc::params;
    using nlohmann::ordered_json;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;

    reg.sync(fmt::format("list_{}_api_profiles", tool), args(opt_str("workspaceId"), shared<AppState>("state")),
             [ops](const Opt& ws, AppState& state) -> Fallible<ordered_json> {
                 return ops.list(*TRY(app_db_for_message(state)), workspace_or_local(ws));
             });
    reg.sync(fmt::format("create_{}_api_profile", tool),
             args(str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  opt_str("workspaceId"), shared<AppState>("state")),
             [ops](const std::string& name, const std::string& provider, const std::string& key,
                   const std::string& base_url, const std::string& model, std::optional<bool> use_proxy, const Opt& ws,
                   AppState& state) -> Fallible<ordered_json> {
                 return ops.create(*TRY(app_db_for_message(state)),
                                   {name, provider, key, base_url, model, use_proxy.value_or(false)},
                                   workspace_or_local(ws));
             });
    reg.sync(fmt::format("update_{}_api_profile", tool),
             args(str("id"), str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  shared<AppState>("state")),
             [ops](const std::string& id, const std::string& name, const std::string& provider, const std::string& key,
                   const std::string& base_url, const std::string& model, std::optional<bool> use_proxy,
                   AppState& state) -> Fallible<void> {
                 return ops.update(*TRY(app_db_for_message(state)), id,
                                   {name, provider, key, base_url, model, use_proxy.value_or(false)});
             });
    reg.sync(fmt::format("delete_{}_api_profile", tool), args(str("id"), shared<AppState>("state")),
             [ops](const std::string& id, AppState& state) -> Fallible<void> {
                 return ops.remove(*TRY(app_db_for_message(state)), id);
             });
    reg.sync(fmt::format("switch_{}_api_profile", tool), args(opt_str("id"), opt_str("workspaceId"), shared<AppState>("state")),
             [ops](const Opt& id, const Opt& ws, AppState& state) -> Fallible<void> {
                 return ops.switch_to(*TRY(app_db_for_message(state)), id, workspace_or_local(ws));
             });
}

}  // namespace tarnlex::commands
