// The instance commands: which instance this process is, its folders, and copying profiles and
// logins from another instance.
#include "accounts/instance_import.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/home_dir.h"
#include "ipc/diagnostics_state.h"
#include "ipc/registrar.h"
#include "mcp_host/endpoint_file.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

namespace {

namespace in = accounts::instance;

in::ImportScope import_scope(const startup::AppState& state) {
    return {{state.app_data_dir, core::home_dir()},
            state.instance.named ? std::optional(state.instance.number) : std::nullopt,
            static_cast<std::int64_t>(ipc::unix_ms_now())};
}

}  // namespace

void register_instance_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The instance number, or null for the default instance.
    reg.sync("get_instance_id", args(shared<startup::AppState>("state")), [](startup::AppState& state) {
        return state.instance.number == 0 ? nlohmann::json(nullptr) : nlohmann::json(state.instance.number);
    });
    // The tool folders of this instance and its MCP endpoint file.
    reg.sync("get_instance_info", args(shared<startup::AppState>("state")), [](startup::AppState& state) {
        const auto& dirs = state.tool_dirs;
        return nlohmann::ordered_json{
            {"instance_id", state.instance.number == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(state.instance.number)},
            {"claude_config_dir", dirs.claude.string()},
            {"codex_home", dirs.codex.string()},
            {"gemini_home", dirs.gemini.string()},
            {"opencode_data_home", dirs.opencode.string()},
            {"grok_home", dirs.grok.string()},
            {"kimi_home", dirs.kimi.string()},
            {"codebuddy_home", dirs.codebuddy.string()},
            {"pi_agent_dir", dirs.pi.string()},
            {"rpc_endpoint", mcp_host::endpoint_file_path(state).string()}};
    });
    reg.sync("list_importable_instances", args(shared<startup::AppState>("state")),
             [](startup::AppState& state) -> Fallible<nlohmann::ordered_json> {
                 const auto scope = import_scope(state);
                 nlohmann::ordered_json out = nlohmann::ordered_json::array();
                 for (const auto& instance : TRY(in::list_importable_instances(scope.roots, scope.current)))
                     out.push_back(in::to_json(instance));
                 return out;
             });
    reg.sync("preview_importable_instance_profiles",
             args(shared<startup::AppState>("state"), db(), opt_u32("sourceInstanceId"), opt_bool("crossEnv")),
             [](startup::AppState& state, database::Database& db, std::optional<std::uint32_t> source, std::optional<bool> cross_env)
                 -> Fallible<nlohmann::ordered_json> {
                 return in::preview_instance_profiles(db, import_scope(state), source, cross_env.value_or(false));
             });
    reg.sync("import_profiles_from_instance",
             args(shared<startup::AppState>("state"), db(), opt_u32("sourceInstanceId"), strs("importIds"), opt_bool("crossEnv")),
             [](startup::AppState& state, database::Database& db, std::optional<std::uint32_t> source, const Strings& ids,
                std::optional<bool> cross_env) -> Fallible<nlohmann::ordered_json> {
                 return in::to_json(TRY(in::import_profiles_from_instance(db, import_scope(state), source, ids,
                                                                          cross_env.value_or(false))));
             });
}

}  // namespace tarnlex::commands
