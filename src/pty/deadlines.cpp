/*
 * Runs timed actions on one detached thread that sleeps until the earliest deadline. The due_ map
 * orders actions by time and when_ finds that key by token, so both are changed together under
 * mu_.
 */
#include "pty/deadlines.h"

#include <pthread.h>
#include <thread>

namespace tarnlex::pty {

Deadlines& Deadlines::shared() {
    static auto* d = new Deadlines();  // never destroyed: actions may be due while the process ends
    return *d;
}

Deadlines::Deadlines() {
    std::thread([this] { run(); }).detach();
}

Deadlines::Token Deadlines::at(Clock::time_point when, std::function<void()> action) {
    Token token;
    bool earliest;
    {
        std::lock_guard lock(mu_);
        token = next_++;
        due_.emplace(std::make_pair(when, token), std::move(action));
        when_.emplace(token, when);
        earliest = when < sleeping_until_;
    }
    if (earliest) cv_.notify_one();
    return token;
}

bool Deadlines::cancel(Token token) {
    std::lock_guard lock(mu_);
    auto it = when_.find(token);
    if (it == when_.end()) return false;
    due_.erase({it->second, token});
    when_.erase(it);
    return true;
}

void Deadlines::run() {
    pthread_setname_np(pthread_self(), "pty-deadlines");
    std::unique_lock lock(mu_);
    for (;;) {
        if (due_.empty()) {
            sleeping_until_ = Clock::time_point::max();
            cv_.wait(lock);
            continue;
        }
        auto first = due_.begin();
        if (first->first.first > Clock::now()) {
            sleeping_until_ = first->first.first;
            cv_.wait_until(lock, sleeping_until_);
            continue;
        }
        // No new deadline compares earlier than the minimum, so at() sends no wake now; the loop
        // looks at due_ again after the action anyway.
        sleeping_until_ = Clock::time_point::min();
        auto action = std::move(first->second);
        when_.erase(first->first.second);
        due_.erase(first);
        // Unlocked so that an action may itself call at or cancel without a deadlock; a slow one
        // delays those due after it.
        lock.unlock();
        action();
        lock.lock();
    }
}

}  // namespace tarnlex::pty
