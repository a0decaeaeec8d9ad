// The instance commands whose bodies exist: which instance this process is, and its folders.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "mcp_host/endpoint_file.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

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
}

}  // namespace tarnlex::commands
