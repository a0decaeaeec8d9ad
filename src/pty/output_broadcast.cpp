/*
 * Fans out terminal output blocks to subscribers, each with its own bounded queue. The broadcast
 * keeps weak pointers, so dropping a subscription ends it; send turns them into strong ones under
 * its lock, releases the lock, then pushes one shared block to each. Wake callbacks run with no
 * lock held, so they may call recv at once.
 */
#include "pty/output_broadcast.h"

#include <algorithm>
#include <utility>

namespace tarnlex::pty {

OutputSubscription::Received OutputSubscription::recv(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // Queued blocks are handed out before Closed is reported, so the last output survives a close.
    // With neither, r keeps its initial Timeout.
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
    Received r;
    if (!queue_.empty()) {
        r.status = Status::Block;
        r.block = std::move(queue_.front().block);
        r.lost_before = queue_.front().lost_before;
        queue_.pop_front();
        queued_bytes_ -= r.block->size();
    } else if (closed_) {
        r.status = Status::Closed;
    }
    return r;
}

void OutputSubscription::set_wake(std::function<void()> wake) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
    bool ready = false;
    {
        std::lock_guard lock(mu_);
        wake_ = shared;
        // Stored and tested under one lock: a block arriving just before is caught here, one
        // arriving later finds wake_ set.
        ready = !queue_.empty() || closed_;
    }
    if (ready) (*shared)();
}

void OutputSubscription::push(const std::shared_ptr<const Bytes>& block) {
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // A dropped block passes its loss count on to its successor. With capacity 2 and A, B
        // queued, C drops A and B reports 1 lost; D then drops B and C reports 2. A block larger
        // than max_bytes_ empties the queue and is still queued.
        while (!queue_.empty() && (queue_.size() >= capacity_ || queued_bytes_ + block->size() > max_bytes_)) {
            const std::uint64_t lost = queue_.front().lost_before + 1;
            queued_bytes_ -= queue_.front().block->size();
            queue_.pop_front();
            (queue_.empty() ? lost_next_ : queue_.front().lost_before) += lost;
        }
        queue_.push_back({block, std::exchange(lost_next_, 0)});
        queued_bytes_ += block->size();
        wake = wake_;
    }
    cv_.notify_one();
    if (wake) (*wake)();
}

void OutputSubscription::mark_lost(std::uint64_t blocks) {
    std::lock_guard lock(mu_);
    lost_next_ += blocks;
}

void OutputSubscription::close() {
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        wake = wake_;
    }
    cv_.notify_all();
    if (wake) (*wake)();
}

std::shared_ptr<OutputSubscription> OutputBroadcast::subscribe() {
    auto sub = std::make_shared<OutputSubscription>(capacity_, max_bytes_);
    std::lock_guard lock(mu_);
    if (closed_) {
        // A late subscriber gets a subscription that reports Closed instead of waiting for output
        // that cannot come.
        sub->close();
    } else {
        receivers_.push_back(sub);
    }
    return sub;
}

bool OutputBroadcast::has_receivers() {
    std::lock_guard lock(mu_);
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    return !receivers_.empty();
}

std::vector<std::shared_ptr<OutputSubscription>> OutputBroadcast::live_receivers() {
    std::vector<std::shared_ptr<OutputSubscription>> live;
    std::lock_guard lock(mu_);
    for (auto it = receivers_.begin(); it != receivers_.end();) {
        if (auto s = it->lock()) {
            live.push_back(std::move(s));
            ++it;
        } else {
            it = receivers_.erase(it);
        }
    }
    return live;
}

void OutputBroadcast::send(const std::uint8_t* data, std::size_t size) {
    auto live = live_receivers();
    if (live.empty()) return;
    auto block = std::make_shared<const Bytes>(data, data + size);
    for (auto& s : live) s->push(block);
}

void OutputBroadcast::mark_lost(std::uint64_t blocks) {
    if (blocks == 0) return;
    for (auto& s : live_receivers()) s->mark_lost(blocks);
}

void OutputBroadcast::close() {
    std::vector<std::weak_ptr<OutputSubscription>> receivers;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        // Taking the list leaves nothing for a second close, such as the destructor's, to do.
        receivers.swap(receivers_);
    }
    for (auto& w : receivers)
        if (auto s = w.lock()) s->close();
}

}  // namespace tarnlex::pty
