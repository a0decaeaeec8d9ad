#pragma once
// The shared asynchronous runtime (a thread pool started on first use) and its blocking pool.
// Tasks of async commands run on the runtime; files, processes, SQLite and git go to the
// blocking pool (its threads start as work arrives and end when idle) so the runtime's few threads
// never wait. Neither pool is ever stopped.
#include <functional>

namespace tarnlex::ipc {

using Task = std::move_only_function<void()>;

// Runs task on a worker thread of the runtime.
void spawn(Task task);
// Runs task on a thread of the blocking pool; it may wait as long as it needs.
void spawn_blocking(Task task);

}  // namespace tarnlex::ipc
