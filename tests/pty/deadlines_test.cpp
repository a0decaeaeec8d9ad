#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "pty/deadlines.h"

namespace tarnlex::pty {
namespace {

using namespace std::chrono_literals;

// The timer thread sleeps until its earliest deadline: an earlier one must wake it, and a later
// one added after the earliest was cancelled must still run (the thread finds it when it wakes).
TEST(Deadlines, EarlierDeadlinesWakeTheTimerAndCancelledOnesNeverRun) {
    auto& d = Deadlines::shared();
    const auto now = Deadlines::Clock::now();
    std::atomic<bool> far_ran = false, cancelled_ran = false;
    const auto far = d.at(now + 1h, [&] { far_ran = true; });

    std::promise<void> near;
    d.at(Deadlines::Clock::now() + 20ms, [&] { near.set_value(); });
    EXPECT_EQ(near.get_future().wait_for(30s), std::future_status::ready) << "an earlier deadline waited for the later one";

    const auto soon = d.at(Deadlines::Clock::now() + 30ms, [&] { cancelled_ran = true; });
    EXPECT_TRUE(d.cancel(soon));
    std::promise<void> later;
    d.at(Deadlines::Clock::now() + 60ms, [&] { later.set_value(); });
    EXPECT_EQ(later.get_future().wait_for(30s), std::future_status::ready) << "a deadline after a cancelled one never ran";

    EXPECT_FALSE(cancelled_ran);
    EXPECT_TRUE(d.cancel(far));
    EXPECT_FALSE(far_ran);
    EXPECT_FALSE(d.cancel(far)) << "a token is cancelled once";
}

}  // namespace
}  // namespace tarnlex::pty
