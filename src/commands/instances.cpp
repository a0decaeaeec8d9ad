// The instance commands: which instance this process is, its folders, and copying profiles and
// logins from another instance.
#include "accounts/instance_import.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/home_dir.h"
#include "core/record_type_of.h"
#include "ipc/diagnostics_state.h"
#include "ipc/registrar.h"
#include "mcp_host/endpoint_file.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

namespace {

namespace in = accounts::instance;

// This instance's tool folders and its MCP endpoint file, as the instances page shows them.
struct InstanceInfo {
    std::optional<std::uint32_t> instance_id;  // none for the default instance
    std::string claude_config_dir, codex_home, gemini_home, opencode_data_home, grok_home, kimi_home, codebuddy_home,
        pi_agent_dir, rpc_endpoint;
};
// The pointer is only a tag that selects this overload by type and is never read. The record type
// and the JSON below both come from this list, so a new member of InstanceInfo has to be added
// here to appear in either.
constexpr auto fields_of(const InstanceInfo*) {
    using I = InstanceInfo;
    return std::tuple{core::field("instance_id", &I::instance_id),
                      core::field("claude_config_dir", &I::claude_config_dir),
                      core::field("codex_home", &I::codex_home),
                      core::field("gemini_home", &I::gemini_home),
                      core::field("opencode_data_home", &I::opencode_data_home),
                      core::field("grok_home", &I::grok_home),
                      core::field("kimi_home", &I::kimi_home),
                      core::field("codebuddy_home", &I::codebuddy_home),
                      core::field("pi_agent_dir", &I::pi_agent_dir),
                      core::field("rpc_endpoint", &I::rpc_endpoint)};
}
core::RecordType record_type(const InstanceInfo*) { return core::record_type_of<InstanceInfo>("InstanceInfo"); }
nlohmann::ordered_json to_json(const InstanceInfo& info) { return core::record_json(info); }

// Collects what an import needs: the two root folders, the number of this instance if it is a
// named one, and the current time in milliseconds. It is built anew for each command, so the time
// is that of the call.
in::ImportScope import_scope(const startup::AppState& state) {
    return {{state.app_data_dir, core::home_dir()},
            state.instance.named ? std::optional(state.instance.number) : std::nullopt,
            static_cast<std::int64_t>(ipc::unix_ms_now())};
}

}  // namespace

// Handlers get the application state when they are called, not at registration, so the folders
// they report are those of the running instance. The listing, preview and import commands all
// describe this instance through import_scope and so agree on which one is current.
void register_instance_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The instance number, or null for the default instance.
    reg.sync("get_instance_id", args(shared<startup::AppState>("state")), [](startup::AppState& state) {
        // Number 0 stands for the default instance and is answered as null; instance 3 answers 3.
        return state.instance.number == 0 ? std::nullopt : std::optional(state.instance.number);
    });
    // The tool folders of this instance and its MCP endpoint file.
    reg.sync("get_instance_info", args(shared<startup::AppState>("state")), [](startup::AppState& state) {
        const auto& dirs = state.tool_dirs;
        // The values are matched to the members by position. All but the first are plain strings,
        // so a swapped pair would compile and show one tool's folder under another's name.
        return InstanceInfo{state.instance.number == 0 ? std::nullopt : std::optional(state.instance.number),
                            dirs.claude.string(),
                            dirs.codex.string(),
                            dirs.gemini.string(),
                            dirs.opencode.string(),
                            dirs.grok.string(),
                            dirs.kimi.string(),
                            dirs.codebuddy.string(),
                            dirs.pi.string(),
                            mcp_host::endpoint_file_path(state).string()};
    });
    reg.sync("list_importable_instances", args(shared<startup::AppState>("state")),
             [](startup::AppState& state) -> Fallible<std::vector<in::InstanceChoice>> {
                 // Only the roots and the current instance's number are used here; the time in the
                 // scope matters to the other import commands.
                 const auto scope = import_scope(state);
                 std::vector<in::InstanceChoice> out;
                 // Each instance found is reduced to the choice record the page gets. If none is
                 // found the reply is an empty list, not an error.
                 for (const auto& instance : TRY(in::list_importable_instances(scope.roots, scope.current)))
                     out.push_back(in::choice_of(instance));
                 return out;
             });
    reg.sync("preview_importable_instance_profiles",
             args(shared<startup::AppState>("state"), db(), opt_u32("sourceInstanceId"), opt_bool("crossEnv")),
             [](startup::AppState& state, database::Database& db, std::optional<std::uint32_t> source, std::optional<bool> cross_env) {
                 // An absent source is passed on as empty, and an absent crossEnv counts as false.
                 // The import below applies the same two rules, so a preview and an import sent
                 // with the same values use the same source and setting.
                 return in::preview_instance_profiles(db, import_scope(state), source, cross_env.value_or(false));
             });
    reg.sync("import_profiles_from_instance",
             args(shared<startup::AppState>("state"), db(), opt_u32("sourceInstanceId"), strs("importIds"), opt_bool("crossEnv")),
             [](startup::AppState& state, database::Database& db, std::optional<std::uint32_t> source, const Strings& ids,
                std::optional<bool> cross_env) {
                 // The import gets the chosen ids on top of what the preview gets, and the scope
                 // is built again, so its time is that of the import.
                 return in::import_profiles_from_instance(db, import_scope(state), source, ids, cross_env.value_or(false));
             });
}

}  // namespace tarnlex::commands
