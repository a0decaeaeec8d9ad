#pragma once
// A one-way signal that abandons a wait: set once from any thread (a client went away), seen by
// a poll loop through its descriptor, which turns readable when the signal is set.
#include <atomic>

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
    int fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> set_{false};
};

}  // namespace tarnlex::core
