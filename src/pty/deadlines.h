#pragma once
// One thread for every timed wait of the terminal area: an action runs at its time unless it was
// cancelled first, so a wait for output holds no thread of its caller.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace tarnlex::pty {

class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    using Token = std::uint64_t;

    // The process-wide instance; its thread starts on first use and is never stopped.
    static Deadlines& shared();

    Token at(Clock::time_point when, std::function<void()> action);
    // False when the action already ran (or is running).
    bool cancel(Token token);

private:
    Deadlines();
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<Clock::time_point, Token>, std::function<void()>> due_;
    std::map<Token, Clock::time_point> when_;
    Token next_ = 1;
    // What the thread sleeps until (min while it runs actions): a later deadline needs no wake,
    // which spares one for every read that waits while the previous wait was cancelled.
    Clock::time_point sleeping_until_ = Clock::time_point::max();
};

}  // namespace tarnlex::pty
