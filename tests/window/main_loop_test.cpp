// A wait on the main loop for a condition that another thread makes true, with no event for the
// loop to dispatch: it must end once the condition holds, not at its limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/main_loop.h"

using namespace tarnlex;
using namespace std::chrono_literals;

TEST(MainLoopWait, AConditionSetOnAnotherThreadEndsTheWaitWithoutAnEvent) {
    std::atomic<bool> set{false};
    std::atomic<bool> looked_before{false};
    auto started = std::chrono::steady_clock::now();
    // The other thread's work: it ends after the wait has looked at least once.
    std::thread other([&] {
        while (!looked_before) std::this_thread::yield();
        set = true;
    });
    platform::pump_main_loop(60s, [&] {
        looked_before = true;
        return set.load();
    });
    other.join();
    EXPECT_TRUE(set);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the wait ran to its limit";
}
