#pragma once
// A blocking queue with a capacity, between one or more senders and one receiver. A sender
// waits while it is full; either side can close it: a closed receiver makes every send fail, a
// closed sender lets the receiver drain what is queued and then see the end.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnlex::ssh {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Called after every accepted item (set before use), so a receiver can wait on several sources.
    void set_push_hook(std::function<void()> hook) {
        std::lock_guard l(mu_);
        hook_ = std::move(hook);
    }

    // False when the receiver is gone.
    bool send(T item) {
        std::function<void()> hook;
        {
            std::unique_lock l(mu_);
            not_full_.wait(l, [&] { return receiver_closed_ || queue_.size() < capacity_; });
            if (receiver_closed_ || sender_closed_) return false;
            queue_.push_back(std::move(item));
            not_empty_.notify_one();
            hook = hook_;
        }
        if (hook) hook();
        return true;
    }

    enum class Status { Item, Closed, Timeout };
    // Waits until the deadline (none: forever) for the next item; an interrupt ends the wait as
    // a time-out.
    Status receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock l(mu_);
        auto ready = [&] { return !queue_.empty() || sender_closed_ || receiver_closed_ || interrupted_; };
        const bool woke = deadline ? not_empty_.wait_until(l, *deadline, ready) : (not_empty_.wait(l, ready), true);
        const bool interrupted = std::exchange(interrupted_, false);
        if (!woke) return Status::Timeout;
        if (queue_.empty()) return interrupted && !sender_closed_ && !receiver_closed_ ? Status::Timeout : Status::Closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return Status::Item;
    }
    // The next item without waiting.
    std::optional<T> try_receive() {
        std::lock_guard l(mu_);
        if (queue_.empty()) return std::nullopt;
        T out = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return out;
    }

    // Ends the wait of the receiver waiting now, or else of the next one to wait.
    void interrupt() {
        std::lock_guard l(mu_);
        interrupted_ = true;
        not_empty_.notify_all();
    }

    void close_sender() {
        std::lock_guard l(mu_);
        sender_closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    void close_receiver() {
        std::lock_guard l(mu_);
        receiver_closed_ = true;
        queue_.clear();
        not_empty_.notify_all();
        not_full_.notify_all();
    }

private:
    std::size_t capacity_;
    std::function<void()> hook_;
    std::mutex mu_;
    std::condition_variable not_full_, not_empty_;
    std::deque<T> queue_;
    bool sender_closed_ = false;
    bool interrupted_ = false;
    bool receiver_closed_ = false;
};

}  // namespace tarnlex::ssh
