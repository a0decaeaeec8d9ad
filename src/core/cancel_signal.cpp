#include "core/cancel_signal.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarnlex::core {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void CancelSignal::cancel() {
    std::vector<std::function<void()>> then;
    {
        std::lock_guard lock(mutex_);
        if (set_.exchange(true)) return;
        then.swap(then_);
    }
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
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
