/*
 * Lets one thread call off waits in others through a flag, a lazily made eventfd and queued
 * callbacks. The mutex joins testing the flag to the step that depends on it, so a callback racing
 * with cancel is either queued and run there or run at once. Later cancels do nothing.
 */
#include "core/cancel_signal.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace tarnlex::core {

CancelSignal::CancelSignal() = default;

CancelSignal::~CancelSignal() {
    if (fd_ >= 0) ::close(fd_);
}

int CancelSignal::fd() const {
    std::lock_guard lock(mutex_);
    // One made after the signal was set starts readable.
    if (!std::exchange(fd_tried_, true)) fd_ = ::eventfd(set_.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_;
}

void CancelSignal::cancel() {
    std::vector<std::function<void()>> then;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (set_.exchange(true)) return;
        then.swap(then_);
        fd = fd_;
    }
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    }
    // The mutex is free by now, so a callback may itself call fd or on_cancel without deadlock.
    for (auto& f : then) f();
}

void CancelSignal::on_cancel(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (!set_.load()) {
            then_.push_back(std::move(then));
            return;
        }
    }
    then();
}

}  // namespace tarnlex::core
