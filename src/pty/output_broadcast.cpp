#include "pty/output_broadcast.h"

#include <algorithm>

namespace tarnlex::pty {

OutputSubscription::Received OutputSubscription::recv(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
    Received r;
    if (!queue_.empty()) {
        r.status = Status::Block;
        r.block = std::move(queue_.front());
        queue_.pop_front();
        r.lost_before = std::exchange(lost_, 0);
    } else if (closed_) {
        r.status = Status::Closed;
    }
    return r;
}

void OutputSubscription::push(const std::shared_ptr<const Bytes>& block) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        if (queue_.size() >= capacity_) {
            queue_.pop_front();
            ++lost_;
        }
        queue_.push_back(block);
    }
    cv_.notify_one();
}

void OutputSubscription::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::shared_ptr<OutputSubscription> OutputBroadcast::subscribe() {
    auto sub = std::make_shared<OutputSubscription>(capacity_);
    std::lock_guard lock(mu_);
    if (closed_) {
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

void OutputBroadcast::send(const std::uint8_t* data, std::size_t size) {
    std::vector<std::shared_ptr<OutputSubscription>> live;
    {
        std::lock_guard lock(mu_);
        for (auto it = receivers_.begin(); it != receivers_.end();) {
            if (auto s = it->lock()) {
                live.push_back(std::move(s));
                ++it;
            } else {
                it = receivers_.erase(it);
            }
        }
    }
    if (live.empty()) return;
    auto block = std::make_shared<const Bytes>(data, data + size);
    for (auto& s : live) s->push(block);
}

void OutputBroadcast::close() {
    std::vector<std::weak_ptr<OutputSubscription>> receivers;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        receivers.swap(receivers_);
    }
    for (auto& w : receivers)
        if (auto s = w.lock()) s->close();
}

}  // namespace tarnlex::pty
