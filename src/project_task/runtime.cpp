/*
 * Runs project tasks in terminals, remembers which are running and how their last runs ended, and
 * hands start answers to waiting callers. Starting, stopping, restarting and deleting a task take
 * that task's own lock, then look up the running entry, end the run or spawn a new one;
 * delete_task alone goes on without the lock after a timeout. Exit watchers share the registry and
 * clear entries as terminals end, while the stopping set tells them which ends were intended.
 * runtime_status joins the database rows with copies of that state. StartAckRegistry stands apart
 * and takes each handler out under its lock before calling it.
 */
#include "project_task/runtime.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "core/local_time.h"
#include "core/log.h"
#include "core/path_env.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "project_task/process_tree.h"
#include "pty/pty_backend.h"

namespace tarnlex::project_task {

// Held by shared_ptr in the runtime and in each exit callback, so a callback that runs after the
// runtime is destroyed still has valid state.
struct ProjectTaskRuntime::Registry {
    // Each part has its own lock; nobody holds two at once.
    std::mutex running_mu;
    // Keyed by task id, so a task has at most one current run, and a new run replaces the old
    // entry.
    std::map<std::int64_t, RunningTask> running;
    std::mutex exits_mu;
    // The last unrequested end of a task, kept until its next spawn or its deletion.
    std::map<std::int64_t, TaskExitRecord> exits;
    std::mutex stopping_mu;
    // Terminal pids being ended on purpose; the mark is set before the kill, and the exit watcher
    // removes it.
    std::set<std::uint32_t> stopping;
};

namespace {

// Every run gets its own terminal session id, numbered across the whole process.
std::atomic<std::uint64_t> task_session_counter{0};

// The tools' home variables a task gets from the application's environment unless it sets them.
constexpr std::string_view kInheritedHomes[] = {"JAVA_HOME", "MAVEN_HOME", "M2_HOME", "GRADLE_HOME"};
// The page draws task terminals with xterm.js, whatever terminal the application was started from.
constexpr std::pair<std::string_view, std::string_view> kTerminalType[] = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};

// Works on whole pieces because the banner's rule character takes several bytes in UTF-8, which
// the fill constructor of std::string cannot repeat.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The exit watcher of one run: records how it ended unless it was stopped or replaced.
void watch_exit(const std::shared_ptr<ProjectTaskRuntime::Registry>& registry, pty::PtyBackend& pty,
                std::int64_t task_id, std::uint32_t pty_pid, std::string started_at) {
    pty.exit_status_later(pty_pid, [registry, task_id, pty_pid, started_at = std::move(started_at)](Fallible<std::uint32_t> code) {
        bool stopping = false;
        {
            // Erasing both reads and consumes the mark, so it cannot silence a later run whose
            // terminal gets the same pid.
            std::lock_guard lock(registry->stopping_mu);
            stopping = registry->stopping.erase(pty_pid) > 0;
        }
        bool removed = false;
        {
            std::lock_guard lock(registry->running_mu);
            auto it = registry->running.find(task_id);
            // The pid comparison protects a newer run: if a restart replaced terminal 5 with 6,
            // the late callback for 5 leaves the entry of 6 alone.
            if (it != registry->running.end() && it->second.pty_pid == pty_pid) {
                registry->running.erase(it);
                removed = true;
            }
        }
        // When the exit code could not be obtained, the running entry is already gone but no
        // record is written, so the task shows as idle.
        if (stopping || !removed || !code) return;
        std::lock_guard lock(registry->exits_mu);
        registry->exits[task_id] = {started_at, core::local_now_text("%Y-%m-%dT%H:%M:%S"), static_cast<std::int32_t>(*code)};
    });
}

}  // namespace

constexpr auto fields_of(const TaskRuntimeStatus*) {
    using S = TaskRuntimeStatus;
    return std::tuple{core::field("task_id", &S::task_id),       core::field("project_path", &S::project_path),
                      core::field("status", &S::status),         core::field("pty_pid", &S::pty_pid),
                      core::field("started_at", &S::started_at), core::field("exit_code", &S::exit_code),
                      core::field("exited_at", &S::exited_at)};
}
core::RecordType record_type(const TaskRuntimeStatus*) {
    return core::record_type_of<TaskRuntimeStatus>("TaskRuntimeStatus");
}
nlohmann::ordered_json to_json(const TaskRuntimeStatus& s) { return core::record_json(s); }

// Builds the bash call for one run: a script that prints a banner, runs the command and then
// becomes an interactive shell, plus the environment and a session id made unique by n.
pty::SpawnParams task_spawn_params(const ProjectTask& task, std::uint16_t cols, std::uint16_t rows, std::uint64_t n) {
    const std::string dir = task.cwd && !core::is_blank(*task.cwd) ? *task.cwd : task.project_path;
    const std::string rule = repeated("\u2550", limits::kBannerRuleWidth);
    // The escapes are left for the shell's printf to interpret. Directory and command go in as
    // quoted %s arguments, so a command such as echo 50% is shown literally and not read as a
    // format.
    const std::string banner = fmt::format(
        "printf '\\033[36m%s\\033[0m\\n\\033[96m%s\\033[0m\\n\\033[96m%s\\033[0m\\n\\033[36m%s\\033[0m\\n\\n' {} {} {} {}",
        core::shell_quote(rule), core::shell_quote("▶ DIR : " + dir), core::shell_quote("▶ CMD : " + task.command),
        core::shell_quote(rule));
    // Lines, not "; ": a command that ends in "&" or a comment still leaves the shell behind it.
    // Ctrl+C ends the command but not the script, so the terminal stays, as with a kept-open shell.
    const std::string script = "trap : INT\n" + banner + "\n" + task.command + "\nexec bash -i";

    // The task's own variables come first, and each step below only fills a name that is still
    // absent.
    std::map<std::string, std::string> env = task.env.value_or(EnvMap{});
    if (!env.contains("PATH")) env["PATH"] = core::fix_path_env();
    for (auto [name, value] : kTerminalType) env.try_emplace(std::string(name), value);
    for (auto name : kInheritedHomes) {
        const std::string key(name);
        if (env.contains(key)) continue;
        const char* value = std::getenv(key.c_str());
        // A variable set to blank counts as unset and is not passed on.
        if (value && !core::is_blank(value)) env[key] = value;
    }
    pty::SpawnParams params;
    params.file = "bash";
    params.args = {"-c", script};
    params.cols = cols;
    params.rows = rows;
    params.cwd = dir;
    params.env = std::move(env);
    // Task 7 with n = 12 gives "project-task:7:12".
    params.session_id = fmt::format("project-task:{}:{}", task.id, n);
    return params;
}

ProjectTaskRuntime::ProjectTaskRuntime(std::chrono::milliseconds delete_lock_wait)
    : delete_lock_wait_(delete_lock_wait), registry_(std::make_shared<Registry>()) {}

// The map's lock covers only the lookup, so waiting for one busy task does not hold up the others.
// The shared pointer keeps the mutex alive while a caller uses it.
std::shared_ptr<std::timed_mutex> ProjectTaskRuntime::op_lock(std::int64_t task_id) {
    std::lock_guard lock(op_locks_mu_);
    auto& slot = op_locks_[task_id];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    return slot;
}

// Returns a copy, which can be outdated at once: the exit watcher removes entries without taking
// the task's lock.
std::optional<RunningTask> ProjectTaskRuntime::running_entry(std::int64_t task_id) {
    std::lock_guard lock(registry_->running_mu);
    auto it = registry_->running.find(task_id);
    if (it == registry_->running.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::int64_t, RunningTask>> ProjectTaskRuntime::running_snapshot() {
    std::lock_guard lock(registry_->running_mu);
    return {registry_->running.begin(), registry_->running.end()};
}

Result<std::uint32_t> ProjectTaskRuntime::spawn_task(database::Database& db, pty::PtyBackend& pty, std::int64_t task_id,
                                                     std::uint16_t cols, std::uint16_t rows) {
    // A failed lookup returns here, before the previous exit record is erased.
    const ProjectTask task = TRY(get_by_id(db, task_id));
    {
        // Cleared before the spawn, so if that fails the task shows as idle and not with the
        // result of an older run.
        std::lock_guard lock(registry_->exits_mu);
        registry_->exits.erase(task_id);
    }
    const auto pty_pid = TRY(core::as_result(pty.spawn(task_spawn_params(task, cols, rows, task_session_counter.fetch_add(1)))));
    std::string started_at = core::local_now_text("%Y-%m-%dT%H:%M:%S");
    {
        std::lock_guard lock(registry_->running_mu);
        registry_->running[task_id] = {pty_pid, started_at};
    }
    // Must follow the storing of the entry. A callback that came first would find nothing to
    // remove, and the entry stored after it would show an ended run as running.
    watch_exit(registry_, pty, task_id, pty_pid, std::move(started_at));
    return pty_pid;
}

// Marks the terminal as stopping, kills the process tree and then the terminal. The running entry
// is left for the exit watcher to remove. Callers hold the task's lock.
Result<void> ProjectTaskRuntime::end_run(pty::PtyBackend& pty, std::uint32_t pty_pid, bool wait_for_root) {
    {
        // The mark must precede the kills, since the watcher can fire as soon as the process dies
        // and would record a crash.
        std::lock_guard lock(registry_->stopping_mu);
        registry_->stopping.insert(pty_pid);
    }
    // The terminal's kill ends its session; the tree walk also reaches what left the session.
    std::optional<ProcessHandle> root;
    if (auto os_pid = pty.os_pid(pty_pid)) root = ProcessHandle::open(static_cast<pid_t>(*os_pid));
    if (root) kill_process_tree(*root);
    auto killed = pty.kill(pty_pid);
    // The tree walk can end the terminal before its own kill arrives: one already gone is stopped.
    if (!killed && !pty.os_pid(pty_pid)) killed = {};
    // Lets a restart hold back its next spawn until the old root is gone or the limit has passed;
    // a timeout is only logged and does not fail the call.
    if (wait_for_root && root) wait_process_exit(*root, limits::kRestartExitWait);
    if (!killed) return std::unexpected(AppError::custom(std::move(killed).error()));
    return {};
}

Result<std::uint32_t> ProjectTaskRuntime::start(database::Database& db, pty::PtyBackend& pty, std::int64_t task_id,
                                                std::uint16_t cols, std::uint16_t rows) {
    // Declared before the guard so that it is destroyed after it, keeping the mutex alive until it
    // has been unlocked.
    auto lock = op_lock(task_id);
    std::lock_guard guard(*lock);
    // Starting a running task answers with its existing terminal and ignores the given size.
    if (auto entry = running_entry(task_id)) return entry->pty_pid;
    return spawn_task(db, pty, task_id, cols, rows);
}

Result<void> ProjectTaskRuntime::stop(pty::PtyBackend& pty, std::int64_t task_id) {
    auto lock = op_lock(task_id);
    std::lock_guard guard(*lock);
    auto entry = running_entry(task_id);
    // Stopping a task that is not running counts as success.
    if (!entry) return {};
    return end_run(pty, entry->pty_pid, false);
}

Result<std::uint32_t> ProjectTaskRuntime::restart(database::Database& db, pty::PtyBackend& pty, std::int64_t task_id,
                                                  std::uint16_t cols, std::uint16_t rows) {
    auto lock = op_lock(task_id);
    std::lock_guard guard(*lock);
    // A failed end does not prevent the new run: spawn_task overwrites the entry, and the old
    // run's callback no longer matches its pid.
    if (auto entry = running_entry(task_id)) (void)end_run(pty, entry->pty_pid, true);
    return spawn_task(db, pty, task_id, cols, rows);
}

Result<void> ProjectTaskRuntime::delete_task(database::Database& db, pty::PtyBackend& pty, std::int64_t task_id) {
    auto lock = op_lock(task_id);
    // Deferred so that the lock can be tried with a time limit; a delete must not hang behind a
    // stuck start or stop.
    std::unique_lock guard(*lock, std::defer_lock);
    if (guard.try_lock_for(delete_lock_wait_)) {
        if (auto entry = running_entry(task_id)) {
            if (auto killed = end_run(pty, entry->pty_pid, false); !killed)
                core::log::warn(kLogTarget, "删除任务时 kill PTY {} 失败: {}", entry->pty_pid, killed.error().display());
        }
        guard.unlock();
    } else {
        core::log::warn(kLogTarget,
                        "[project_task] delete({}): op_lock 等待 3s 超时（start/restart/stop 卡住中）；跳过持锁路径直接删 DB，"
                        "残留进程将在 app 重启时由 reaper 清理",
                        task_id);
        // The terminal's kill does not wait on the task's lock, so the stuck holder cannot block it.
        if (auto entry = running_entry(task_id)) {
            {
                std::lock_guard stopping(registry_->stopping_mu);
                registry_->stopping.insert(entry->pty_pid);
            }
            (void)pty.kill(entry->pty_pid);
        }
    }
    {
        std::lock_guard exits(registry_->exits_mu);
        registry_->exits.erase(task_id);
    }
    return delete_row(db, task_id);
}

// Ends the project's runs one task at a time, then deletes the rows together. A failed listing
// returns before anything is touched, while a failed kill is only logged and the deletion goes on.
// Unlike delete_task, it waits for each task's lock without a limit.
Result<void> ProjectTaskRuntime::delete_all(database::Database& db, pty::PtyBackend& pty, const std::string& project_path) {
    for (const auto& task : TRY(list_project_rows(db, project_path))) {
        auto lock = op_lock(task.id);
        std::lock_guard guard(*lock);
        if (auto entry = running_entry(task.id)) {
            if (auto killed = end_run(pty, entry->pty_pid, false); !killed)
                core::log::warn(kLogTarget, "清空任务时 kill PTY {} 失败: {}", entry->pty_pid, killed.error().display());
        }
        std::lock_guard exits(registry_->exits_mu);
        registry_->exits.erase(task.id);
    }
    return delete_project_rows(db, project_path);
}

// The database rows decide what is reported: a run or exit record without a row does not appear.
Result<std::vector<TaskRuntimeStatus>> ProjectTaskRuntime::runtime_status(database::Database& db) {
    const auto tasks = TRY(list_all(db));
    std::map<std::int64_t, RunningTask> running;
    std::map<std::int64_t, TaskExitRecord> exits;
    {
        // Running is copied before exits, so a run that ends between the two copies is still in
        // the first and is reported as running.
        std::lock_guard lock(registry_->running_mu);
        running = registry_->running;
    }
    {
        std::lock_guard lock(registry_->exits_mu);
        exits = registry_->exits;
    }
    std::vector<TaskRuntimeStatus> out;
    out.reserve(tasks.size());
    for (const auto& task : tasks) {
        TaskRuntimeStatus s{task.id, task.project_path, "idle", {}, {}, {}, {}};
        // A current run takes precedence over an exit record; a task with neither keeps "idle" and
        // empty fields.
        if (auto r = running.find(task.id); r != running.end()) {
            s.status = "running";
            s.pty_pid = r->second.pty_pid;
            s.started_at = r->second.started_at;
        } else if (auto e = exits.find(task.id); e != exits.end()) {
            // Code 0 gives "exited"; other codes, such as 1 or 130, give "crashed".
            s.status = e->second.exit_code == 0 ? "exited" : "crashed";
            s.started_at = e->second.started_at;
            s.exit_code = e->second.exit_code;
            s.exited_at = e->second.exited_at;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Once the registry is closed the handler is refused and not called. Registering an id again
// replaces the earlier handler, which is dropped without a call.
bool StartAckRegistry::expect(std::uint64_t req_id, Handler on_answer) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    pending_.insert_or_assign(req_id, std::move(on_answer));
    return true;
}

// True means the handler was still waiting and has been dropped uncalled; false means it was
// already taken or the id is unknown.
bool StartAckRegistry::withdraw(std::uint64_t req_id) {
    std::lock_guard lock(mu_);
    return pending_.erase(req_id) > 0;
}

// Finding and removing happen under one lock, so when an answer and a timeout race for the same
// id, one gets the handler and the other gets null. The caller runs it after the lock is released,
// so a handler may use the registry again.
StartAckRegistry::Handler StartAckRegistry::take(std::uint64_t req_id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(req_id);
    if (it == pending_.end()) return nullptr;
    Handler on_answer = std::move(it->second);
    pending_.erase(it);
    return on_answer;
}

// An answer for an unknown or already settled id is ignored.
void StartAckRegistry::report(std::uint64_t req_id, TaskStartAck ack) {
    if (auto on_answer = take(req_id)) on_answer(std::move(ack));
}

// The handler gets an empty optional, which sets a missing answer apart from a received one.
void StartAckRegistry::end_unanswered(std::uint64_t req_id) {
    if (auto on_answer = take(req_id)) on_answer(std::nullopt);
}

void StartAckRegistry::close() {
    std::map<std::uint64_t, Handler> ending;
    {
        // Closing and emptying under one lock leaves no gap: a concurrent expect either lands in
        // the swapped map and is ended below, or is refused.
        std::lock_guard lock(mu_);
        closed_ = true;
        ending.swap(pending_);
    }
    for (auto& [id, on_answer] : ending) on_answer(std::nullopt);
}

// Built on first use, which the language makes safe when several threads arrive at once.
StartAckRegistry& start_acks() {
    static StartAckRegistry registry;
    return registry;
}

}  // namespace tarnlex::project_task
