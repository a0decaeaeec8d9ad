#include "ipc/elastic_pool.h"

#include <system_error>
#include <thread>

namespace tarnlex::ipc {

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads), idle_exit_(idle_exit) {}

void ElasticPool::post(Task task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Each idle thread takes one queued task; one more than they can take needs a new thread.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
        ++threads_;
        ++idle_;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            --threads_;
            --idle_;
            // With a thread left the task waits for it; with none it would never run.
            if (threads_ == 0) {
                queue_.pop_back();
                throw;
            }
        }
        return;
    }
    lock.unlock();
    wake_.notify_one();
}

std::size_t ElasticPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t ElasticPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void ElasticPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!wake_.wait_for(lock, idle_exit_, [this] { return !queue_.empty(); })) {
            --idle_;
            --threads_;
            return;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        lock.unlock();
        task();
        // Whatever the task holds goes before the lock is taken again.
        task = nullptr;
        lock.lock();
        ++idle_;
    }
}

}  // namespace tarnlex::ipc
