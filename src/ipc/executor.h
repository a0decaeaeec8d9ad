#pragma once
// Where a transport runs its main-thread work: the GTK main context in the application, a plain
// loop thread in tests. Answers from async tasks are posted back through it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnlex::ipc {

class Executor {
public:
    virtual ~Executor() = default;
    // Runs task on the executor's thread, after the tasks posted before it.
    virtual void post(std::move_only_function<void()> task) = 0;
};

// An executor with one thread of its own; the destructor runs what is queued, then joins.
class LoopThread final : public Executor {
public:
    LoopThread();
    ~LoopThread() override;
    void post(std::move_only_function<void()> task) override;
    bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarnlex::ipc
