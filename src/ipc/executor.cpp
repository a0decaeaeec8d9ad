/*
 * Runs posted tasks one at a time on a dedicated thread, in the order they were queued.
 */
#include "ipc/executor.h"

namespace tarnlex::ipc {

// thread_ is declared last, so the mutex, queue and flag exist before run() touches them.
LoopThread::LoopThread() : thread_([this] { run(); }) {}

LoopThread::~LoopThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LoopThread::post(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void LoopThread::run() {
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called with the mutex released, so a task may post another without deadlock.
        task();
    }
}

}  // namespace tarnlex::ipc
