// Installing the agent tools: npm installs with their version lists and history, the vendors'
// install scripts, and the settings page's Claude Code installer.
#include "commands/groups.h"
#include "ipc/events.h"
#include "ipc/registrar.h"
#include "providers/install/claude_install.h"
#include "providers/install/npm_install.h"
#include "providers/install/script_install.h"
#include "startup/app_state.h"

namespace tarnlex::commands {
namespace {

namespace install = providers::install;
using startup::AppState;

// Installing works before set-up too: without a database the default addresses are used and no
// history row is written.
install::InstallContext context(AppState& state, std::string_view event) {
    return {state.db.get(), [event](const std::string& text) { ipc::emit(event, nlohmann::json(text)); }};
}

constexpr std::string_view kToolInstallProgress = "tool-install-progress";
constexpr std::string_view kClaudeInstallProgress = "claude-install-progress";

}  // namespace

void register_tool_install_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The version list's registry is a setting; the application state is reached through the
    // application handle, as the command takes no state argument.
    reg.async("list_tool_versions", args(ipc::params::app<AppState>(), str("toolId")),
              [](AppState& state, const std::string& tool_id) {
                  return install::list_tool_versions(context(state, kToolInstallProgress), tool_id);
              });
    reg.async("install_tool_version", args(shared<AppState>("state"), str("toolId"), str("version")),
              [](AppState& state, const std::string& tool_id, const std::string& version) {
                  return install::install_tool_version(context(state, kToolInstallProgress), tool_id, version);
              });
    reg.async("install_antigravity_cli", args(shared<AppState>("state")), [](AppState& state) {
        return install::install_antigravity_cli(context(state, kToolInstallProgress));
    });
    reg.async("install_grok_cli", args(shared<AppState>("state")), [](AppState& state) {
        return install::install_grok_cli(context(state, kToolInstallProgress));
    });
}

void register_claude_install_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("list_claude_versions", args(ipc::params::app<AppState>()), [](AppState& state) {
        return install::list_claude_versions(context(state, kClaudeInstallProgress));
    });
    reg.async("install_claude_code", args(ipc::params::app<AppState>(), opt_str("version")),
              [](AppState& state, const std::optional<std::string>& version) {
                  return install::install_claude_code(context(state, kClaudeInstallProgress), version);
              });
    reg.sync("get_npm_global_prefix", args(), [] { return install::get_npm_global_prefix(); });
}

}  // namespace tarnlex::commands
