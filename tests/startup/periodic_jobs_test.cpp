/*
 * Checks the loop that runs a job periodically: an initial delay, then passes separated by the
 * interval, until a sleep reports a stop. A fake clock covers the order, and a real PeriodicJobs
 * covers waking a sleeping job.
 */
#include <gtest/gtest.h>

#include "startup/periodic_jobs.h"

using namespace tarnlex::startup;
using namespace std::chrono_literals;

namespace {

// Records every sleep and lets a fixed number of them pass before stopping.
class FakeClock final : public JobClock {
public:
    explicit FakeClock(int allowed) : allowed_(allowed) {}
    bool sleep_for(std::chrono::seconds d) override {
        sleeps.push_back(d);
        return static_cast<int>(sleeps.size()) <= allowed_;
    }
    std::vector<std::chrono::seconds> sleeps;

private:
    int allowed_;
};

}  // namespace

TEST(PeriodicJobs, SleepsFirstThenAlternatesPassesAndSleeps) {
    // Three sleeps pass (120, 60, 60) with a pass after each; the fourth is recorded but refused,
    // which ends the loop without another pass.
    FakeClock clock(3);
    int passes = 0;
    run_periodic_job({"job", 120s, 60s, [&] { ++passes; }}, clock);
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::seconds>{120s, 60s, 60s, 60s}));
}

TEST(PeriodicJobs, StoppedBeforeTheFirstDelayRunsNoPass) {
    FakeClock clock(0);
    int passes = 0;
    run_periodic_job({"job", 120s, 60s, [&] { ++passes; }}, clock);
    EXPECT_EQ(passes, 0);
}

TEST(PeriodicJobs, StopWakesRealSleepersAtOnce) {
    int passes = 0;
    auto start = std::chrono::steady_clock::now();
    {
        PeriodicJobs jobs;
        // The first delay is an hour, so the test can finish within 10 s only if stop() interrupts
        // the sleep.
        jobs.start({"hourly", 3600s, 3600s, [&] { ++passes; }});
        jobs.stop();
    }
    EXPECT_EQ(passes, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}
