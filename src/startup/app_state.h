#pragma once
// Area `src/startup/` in full (docs/ARCHITECTURE.md has one line per area): How the process comes
// up (namespace `tarnlex::startup`): the state handed to commands (`app_state.h`), the process
// entry and hand-over to the watchdog (`startup.h`), the watchdog supervisor (`watchdog.h`),
// long-lived children through core's `core/long_lived_child.h`, instance slots with flock'ed lock
// files and slot records (`instance.h`), the agent tools' per-instance folders and child
// environment (`tool_dirs.h`, `mcp_entries.h`), the Claude Code session-tracker hook
// (`session_tracker.h`: script and settings entry; the log file itself is
// `transcripts/tracker_file.h`; its script in `recorder_script.h`), stale active sessions closed
// at start (`stale_sessions.h`), the periodic trash/audit purge (`housekeeping.h`), the set-up
// stage runner (`setup.h`; stage 5, the start-up login repairs, is a hook the shell installs from
// `src/accounts/`) and the periodic-job frame with an injectable clock (`periodic_jobs.h`). Limits
// in `limits.h`.
//
// The managed application state handed to commands as `state`. It only holds shared handles;
// it owns no behaviour and stays cheap to include (the database type is only declared here).
#include <filesystem>
#include <memory>

#include "startup/instance.h"
#include "startup/tool_dirs.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}
namespace tarnlex::project_task {
class ProjectTaskRuntime;
}

namespace tarnlex::startup {

struct AppState {
    // sessions.db with its main and read connections; its path() is the file's path.
    std::shared_ptr<database::Database> db;
    // The running instance's data directory.
    std::filesystem::path data_dir;
    // The application data folder shared by all instances (locks, slot records, the vault).
    std::filesystem::path app_data_dir;
    // Which instance this process is, and its lock, held for the life of the process.
    startup::InstanceIdentity instance;
    startup::InstanceLock instance_lock;
    // The agent tools' configuration folders of this instance.
    startup::ToolConfigDirs tool_dirs;
    // The one SSH connection pool of the process (also a shared object of its own); its host
    // events reach the page through ipc::emit.
    std::shared_ptr<ssh::SshConnectionPool> ssh_pool;
    // The runner of project tasks (also a shared object of its own), set by the set-up before
    // the MCP endpoint starts; none in a process without one: no task shows as running.
    std::shared_ptr<project_task::ProjectTaskRuntime> task_runtime;
};

}  // namespace tarnlex::startup
