#pragma once
// The set-up sequence: numbered stages run strictly in order, each logged. A stage reports a
// degraded feature (logged, the set-up goes on) or a fatal failure (the set-up stops). Stages
// whose subsystem does not exist yet are simply not in the list.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "ipc/limits.h"
#include "startup/app_state.h"
#include "startup/instance.h"
#include "startup/periodic_jobs.h"
#include "startup/tool_dirs.h"

namespace tarnlex::ipc {
class SharedObjects;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::startup {

// What the stages build up, in stage order; later stages read what earlier ones left.
struct SetupContext {
    std::vector<std::string> args;   // the command line, executable name included
    ipc::SharedObjects* shared = nullptr;  // where the shared objects go; none in unit tests
    std::filesystem::path data_dir;  // stage 1
    std::optional<InstanceSelection> instance;  // stage 2
    std::filesystem::path instance_dir;         // stage 2
    std::shared_ptr<database::Database> db;     // stage 3
    std::optional<ToolConfigDirs> tool_dirs;    // stage 4
    // Stage 5 first creates the local proxies' states with the instance's port offset (the slot
    // number, 0 for the default instance) and installs the proxy services the repairs and every
    // later caller use; installed by the shell, as the proxies area sits above this one.
    std::function<void(std::uint32_t port_offset)> install_proxies;
    // Stage 5, the start-up repairs of logins and tool settings: installed by the shell, because
    // the tool-configuration areas it needs sit above this one. Skipped when unset.
    std::function<void(database::Database& db, bool numbered_instance)> repair_logins;
    std::shared_ptr<startup::AppState> app_state;   // stage 6
    // Stage 7 first brings back the local proxies the user left in use (the Claude proxy's reuse,
    // then the chat and Codex proxies of the first qualifying active profile); installed by the
    // shell, as the proxies sit above this area. Skipped when unset or without a database.
    std::function<void(database::Database& db)> restore_proxies;
    // Stage 7 starts the power monitor once the health record is registered.
    std::function<void()> start_power_monitor;
    // Stage 7 ends with the agent services (the Codex app-server with its supervisor, the Claude
    // chats with their reaper), registered in shared; installed by the shell.
    std::function<void(ipc::SharedObjects& shared, SetupContext& ctx)> start_agent_services;
    // Stage 7 registers the phone gateway's state and pairing challenges through this (and adds
    // its upload clean-up to `background_jobs`); installed by the shell, as the gateway's area
    // sits above this one. Skipped when unset.
    std::function<void(ipc::SharedObjects& shared, SetupContext& ctx)> install_remote_access;
    // Stage 7 makes the local MCP endpoint and registers it in shared; what it answers starts the
    // endpoint and its probe in stage 8. Installed by the shell, as the MCP host sits above this
    // area (it serves the application state); skipped when unset.
    std::function<std::function<void(PeriodicJobs& jobs)>(SetupContext& ctx)> make_mcp_endpoint;
    // Jobs other areas add during the set-up, started with stage 8's.
    std::vector<PeriodicJob> background_jobs;
    bool pty_rpc_mode = false;                  // stage 7: terminals live in the PTY host
    std::function<void(PeriodicJobs& jobs)> start_mcp_endpoint;  // stage 7, from make_mcp_endpoint
    std::unique_ptr<PeriodicJobs> periodic_jobs;  // stage 8
    // Stage 8's one-shot repairs of other tools' files; nothing waits for them, they end on their
    // own and are joined when the context goes.
    std::vector<std::jthread> repair_threads;
    // How often stage 8's health writer rewrites its file (tests shorten it).
    std::chrono::milliseconds health_interval = ipc::limits::kHealthFileInterval;
};

struct StageFailure {
    bool fatal = false;
    std::string error;  // as the start-up log and the failed start show it
};
using StageResult = std::expected<void, StageFailure>;

inline std::unexpected<StageFailure> fatal(std::string e) { return std::unexpected(StageFailure{true, std::move(e)}); }
inline std::unexpected<StageFailure> degraded(std::string e) { return std::unexpected(StageFailure{false, std::move(e)}); }

struct Stage {
    int number;
    std::string name;
    std::function<StageResult(SetupContext&)> run;
};

// Sends the pool's host events ("remote-host-disconnected", ...) to every window through
// ipc::emit, with the host id as payload.
void forward_host_events(ssh::SshConnectionPool& pool);

// The process's one SSH pool, made with AppState (stage 6) and registered in stage 7.
std::shared_ptr<ssh::SshConnectionPool> make_ssh_pool();

// Runs the stages in order; the first fatal failure ends the run and is returned.
Fallible<void> run_stages(const std::vector<Stage>& stages, SetupContext& ctx);

// The stages that exist today, in the order of the set-up sequence.
std::vector<Stage> setup_stages();

// The set-up hook: runs every stage once; an error means the start failed.
Fallible<void> setup_app(startup::SetupContext& ctx);

}  // namespace tarnlex::startup
