#pragma once
// Project tasks: their store and their runs in terminals.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Runs project tasks in terminals of the shared terminal back end and keeps, in memory only,
// what runs and how the last run of each task ended. Stopping a task ends its whole process
// tree; nothing here is kept across a restart of the application.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "project_task/limits.h"
#include "project_task/store.h"

namespace tarnlex::pty {
class PtyBackend;
struct SpawnParams;
}

namespace tarnlex::project_task {

struct RunningTask {
    std::uint32_t pty_pid = 0;
    std::string started_at;
};

struct TaskExitRecord {
    std::string started_at;
    std::string exited_at;
    std::int32_t exit_code = 0;
};

struct TaskRuntimeStatus {
    std::int64_t task_id = 0;
    std::string project_path;
    std::string status;  // "running", "exited", "crashed" or "idle"
    std::optional<std::uint32_t> pty_pid;
    std::optional<std::string> started_at;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> exited_at;
};
nlohmann::ordered_json to_json(const TaskRuntimeStatus& status);

// What a task's terminal runs: bash showing the banner, then the command, then staying open as
// an interactive shell. `n` numbers the session id.
pty::SpawnParams task_spawn_params(const ProjectTask& task, std::uint16_t cols, std::uint16_t rows, std::uint64_t n);

class ProjectTaskRuntime {
public:
    // `delete_lock_wait`: how long a delete waits for the task's start, stop or restart.
    explicit ProjectTaskRuntime(std::chrono::milliseconds delete_lock_wait = limits::kDeleteLockWait);
    ProjectTaskRuntime(const ProjectTaskRuntime&) = delete;
    ProjectTaskRuntime& operator=(const ProjectTaskRuntime&) = delete;

    // The running terminal's id, or a new terminal's.
    Result<std::uint32_t> start(database::Database& db, pty::PtyBackend& pty, std::int64_t task_id,
                                std::uint16_t cols, std::uint16_t rows);
    Result<void> stop(pty::PtyBackend& pty, std::int64_t task_id);
    Result<std::uint32_t> restart(database::Database& db, pty::PtyBackend& pty, std::int64_t task_id,
                                  std::uint16_t cols, std::uint16_t rows);
    // Stops the task if it runs, then deletes its row; a stuck start does not keep the row.
    Result<void> delete_task(database::Database& db, pty::PtyBackend& pty, std::int64_t task_id);
    Result<void> delete_all(database::Database& db, pty::PtyBackend& pty, const std::string& project_path);
    Result<std::vector<TaskRuntimeStatus>> runtime_status(database::Database& db);

    std::vector<std::pair<std::int64_t, RunningTask>> running_snapshot();
    std::optional<RunningTask> running_entry(std::int64_t task_id);

    // The registry the exit watchers share; public only so they can name it.
    struct Registry;

private:
    std::shared_ptr<std::timed_mutex> op_lock(std::int64_t task_id);
    Result<std::uint32_t> spawn_task(database::Database& db, pty::PtyBackend& pty, std::int64_t task_id,
                                     std::uint16_t cols, std::uint16_t rows);
    // Ends a running terminal's process tree, then the terminal; answers the terminal's kill.
    Result<void> end_run(pty::PtyBackend& pty, std::uint32_t pty_pid, bool wait_for_root);

    std::chrono::milliseconds delete_lock_wait_;
    std::shared_ptr<Registry> registry_;
    std::mutex op_locks_mu_;
    std::map<std::int64_t, std::shared_ptr<std::timed_mutex>> op_locks_;
};

// A task start the MCP host waits for, answered by the page through report_task_started.
struct TaskStartAck {
    bool ok = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> err;
};

class StartAckRegistry {
public:
    // The page's answer, or none when the wait ended without one (it ran out, its caller went
    // away, the application exits).
    using Handler = std::move_only_function<void(std::optional<TaskStartAck>)>;
    // The waiting side registers a request id with what to do with its answer; nothing waits on
    // a thread meanwhile. False, and nothing kept, once the registry is closed.
    bool expect(std::uint64_t req_id, Handler on_answer);
    // Takes the request back unanswered (its wait ended); false when the answer came first.
    bool withdraw(std::uint64_t req_id);
    // Completes the request, outside the registry's lock; an id nobody registered, or one taken
    // back or answered already, is ignored.
    void report(std::uint64_t req_id, TaskStartAck ack);
    // Completes the request without an answer, ignored the same way.
    void end_unanswered(std::uint64_t req_id);
    // The application exits: every request is completed without an answer before this returns,
    // and none is registered after.
    void close();

private:
    Handler take(std::uint64_t req_id);

    std::mutex mu_;
    bool closed_ = false;
    std::map<std::uint64_t, Handler> pending_;
};

// The process-wide registry, made on first use.
StartAckRegistry& start_acks();

}  // namespace tarnlex::project_task
