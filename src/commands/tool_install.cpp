// Installing the agent tools: npm installs with their version lists and history, the vendors'
// install scripts, and the settings page's Claude Code installer.
#include <map>
#include <memory>
#include <mutex>

#include "commands/groups.h"
#include "core/agent_tools.h"
#include "core/cancel_signal.h"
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

// The installs running now by tool, so the page's Stop reaches the one it shows.
struct RunningInstalls {
    std::mutex mutex;
    std::multimap<std::string, std::shared_ptr<core::CancelSignal>> runs;
};
RunningInstalls& running() {
    static RunningInstalls r;
    return r;
}

// One install's entry for as long as it runs.
class Running {
public:
    explicit Running(std::string tool_id) : tool_id_(std::move(tool_id)), signal_(std::make_shared<core::CancelSignal>()) {
        std::lock_guard lock(running().mutex);
        at_ = running().runs.emplace(tool_id_, signal_);
    }
    ~Running() {
        std::lock_guard lock(running().mutex);
        running().runs.erase(at_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    std::shared_ptr<const core::CancelSignal> signal() const { return signal_; }

private:
    std::string tool_id_;
    std::shared_ptr<core::CancelSignal> signal_;
    std::multimap<std::string, std::shared_ptr<core::CancelSignal>>::iterator at_;
};

// Stops every running install of the tool; true when there was one.
bool stop_installs(const std::string& tool_id) {
    std::lock_guard lock(running().mutex);
    auto [from, to] = running().runs.equal_range(tool_id);
    const bool any = from != to;
    for (auto it = from; it != to; ++it) it->second->cancel();
    return any;
}

// Installing works before set-up too: without a database the default addresses are used and no
// history row is written.
install::InstallContext context(AppState& state, std::string_view event, const Running* run = nullptr) {
    return {state.db.get(), [event](const std::string& text) { ipc::emit(event, nlohmann::json(text)); },
            run ? run->signal() : nullptr};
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
                  Running run(tool_id);
                  return install::install_tool_version(context(state, kToolInstallProgress, &run), tool_id, version);
              });
    reg.async("install_antigravity_cli", args(shared<AppState>("state")), [](AppState& state) {
        Running run(std::string(core::kAntigravity));
        return install::install_antigravity_cli(context(state, kToolInstallProgress, &run));
    });
    reg.async("install_grok_cli", args(shared<AppState>("state")), [](AppState& state) {
        Running run(std::string(core::kGrok));
        return install::install_grok_cli(context(state, kToolInstallProgress, &run));
    });
    // The page's Stop: the tool's running install ends at once (npm's process group killed).
    reg.sync("cancel_tool_install", args(str("toolId")), [](const std::string& tool_id) { return Fallible<bool>(stop_installs(tool_id)); });
}

void register_claude_install_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("list_claude_versions", args(ipc::params::app<AppState>()), [](AppState& state) {
        return install::list_claude_versions(context(state, kClaudeInstallProgress));
    });
    reg.async("install_claude_code", args(ipc::params::app<AppState>(), opt_str("version")),
              [](AppState& state, const std::optional<std::string>& version) {
                  Running run(std::string(core::kClaudeCode));
                  return install::install_claude_code(context(state, kClaudeInstallProgress, &run), version);
              });
    reg.sync("get_npm_global_prefix", args(), [] { return core::as_message(install::get_npm_global_prefix()); });
}

}  // namespace tarnlex::commands
