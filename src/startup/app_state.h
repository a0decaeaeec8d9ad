#pragma once
// Process entry, watchdog, instances, the set-up stages and `AppState`, the first-start questions
// and the background monitors.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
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
