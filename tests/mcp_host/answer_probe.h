#pragma once
// The answers of something that finishes later (a tool, a wait on the page): how many came, the
// first, and whether the callback that gives them has been destroyed, after which no answer can
// come any more. So "exactly one answer" is checked without waiting to see that no second comes.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnlex::mcp_host::testing {

template <class T>
class AnswerProbe {
public:
    AnswerProbe() : shared_(std::make_shared<Shared>()), gone_(shared_->gone.get_future()) {}

    // The callback to hand over, once.
    std::move_only_function<void(T)> callback() {
        return [shared = shared_, token = std::make_shared<GoneToken>(shared_)](T answer) {
            std::lock_guard lock(shared->mu);
            if (shared->count++ == 0) shared->first = std::move(answer);
        };
    }

    // True once the callback is destroyed; waits for it up to `limit`, which only ends a wait
    // that would hang.
    bool gone(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return gone_.wait_for(limit) == std::future_status::ready;
    }
    int count() const {
        std::lock_guard lock(shared_->mu);
        return shared_->count;
    }
    std::optional<T> first() const {
        std::lock_guard lock(shared_->mu);
        return shared_->first;
    }

private:
    struct Shared {
        std::mutex mu;
        int count = 0;
        std::optional<T> first;
        std::promise<void> gone;
    };
    // Destroyed with the callback that holds it.
    class GoneToken {
    public:
        explicit GoneToken(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        GoneToken(const GoneToken&) = delete;
        GoneToken& operator=(const GoneToken&) = delete;
        ~GoneToken() { shared_->gone.set_value(); }

    private:
        std::shared_ptr<Shared> shared_;
    };

    std::shared_ptr<Shared> shared_;
    std::shared_future<void> gone_;
};

}  // namespace tarnlex::mcp_host::testing
