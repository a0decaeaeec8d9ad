#pragma once
// A pool of threads started as work arrives, up to a bound, each ending after it has waited idle
// for a while: a task waits in the queue only while every one of the bound's threads is busy, and
// an idle application holds no thread stacks for slow waits that are not happening.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnlex::ipc {

class ElasticPool {
public:
    using Task = std::move_only_function<void()>;
    ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_exit);
    // Threads are detached: a pool must outlive them, so the application's is never destroyed.
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    void post(Task task);
    // Threads alive now, busy or idle; and of those, the ones not running a task.
    std::size_t threads() const;
    std::size_t idle_threads() const;

private:
    void work();
    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::size_t threads_ = 0;
    // Threads not running a task: waiting, or started and not yet at the queue.
    std::size_t idle_ = 0;
};

}  // namespace tarnlex::ipc
