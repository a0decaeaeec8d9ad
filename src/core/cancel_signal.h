#pragma once
// A one-way signal that abandons a wait: set once from any thread (a client went away), seen by
// a poll loop through its descriptor, which turns readable when the signal is set, or by a
// callback for work that waits elsewhere.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace tarnlex::core {

class CancelSignal {
public:
    CancelSignal();
    ~CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    void cancel();
    bool cancelled() const { return set_.load(); }
    // Readable once cancelled; -1 when no descriptor could be had (cancelled() still works).
    // Made at the first ask: most signals (one per request a server answers) are never polled.
    int fd() const;
    // Runs `then` once the signal is set: on the thread that sets it, or at once when it is set
    // already. It must not block.
    void on_cancel(std::function<void()> then);

private:
    mutable int fd_ = -1;
    mutable bool fd_tried_ = false;
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> then_;
};

}  // namespace tarnlex::core
