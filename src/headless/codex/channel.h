#pragma once
// A first-in-first-out queue between threads, unbounded or with a capacity. It closes for the
// receiver once every sender is done (or it is closed), and for senders once the receiver is.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnlex::headless::codex {

template <class T>
class Channel {
public:
    explicit Channel(int senders = 1, std::size_t capacity = std::numeric_limits<std::size_t>::max())
        : senders_(senders), capacity_(capacity) {}

    enum class Send { Sent, Full, Gone };
    // Never waits: Full when at capacity (the item stays with the caller), Gone when the receiver
    // has gone or the channel is closed.
    Send try_send(T& item) {
        std::lock_guard lock(mu_);
        if (receiver_gone_ || closed_) return Send::Gone;
        if (items_.size() >= capacity_) return Send::Full;
        items_.push_back(std::move(item));
        cv_.notify_all();
        return Send::Sent;
    }
    bool send(T item) { return try_send(item) == Send::Sent; }
    // Appends every item (unbounded use); false when the receiver has gone. Empties items.
    bool send_all(std::vector<T>& items) {
        if (items.empty()) return true;
        std::lock_guard lock(mu_);
        if (receiver_gone_ || closed_) {
            items.clear();
            return false;
        }
        const bool was_empty = items_.empty();
        for (auto& i : items) items_.push_back(std::move(i));
        items.clear();
        if (was_empty) cv_.notify_all();
        return true;
    }

    void sender_done() {
        std::lock_guard lock(mu_);
        if (--senders_ <= 0) closed_ = true;
        cv_.notify_all();
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    void receiver_done() {
        std::lock_guard lock(mu_);
        receiver_gone_ = true;
        items_.clear();
        cv_.notify_all();
    }
    bool receiver_gone() const {
        std::lock_guard lock(mu_);
        return receiver_gone_;
    }

    enum class Pop { Item, Timeout, Closed };
    // Waits for an item until the deadline (none: without one). Closed only once drained.
    Pop receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        std::unique_lock lock(mu_);
        if (!wait_ready(lock, deadline)) return Pop::Timeout;
        if (items_.empty()) return Pop::Closed;
        out = std::move(items_.front());
        items_.pop_front();
        return Pop::Item;
    }

    // Takes every waiting item at once, waiting as receive does.
    Pop receive_all(std::deque<T>& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        std::unique_lock lock(mu_);
        if (!wait_ready(lock, deadline)) return Pop::Timeout;
        if (items_.empty()) return Pop::Closed;
        out.swap(items_);
        items_.clear();
        return Pop::Item;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    // Waits until an item is there or the channel is closed; false when the deadline came first.
    bool wait_ready(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::steady_clock::time_point> deadline) {
        auto ready = [&] { return !items_.empty() || closed_; };
        if (!deadline) {
            cv_.wait(lock, ready);
            return true;
        }
        return cv_.wait_until(lock, *deadline, ready);
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    int senders_;
    std::size_t capacity_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

}  // namespace tarnlex::headless::codex
