#pragma once
// The frame of the endless background jobs: "sleep, then run one pass", the next sleep starting
// only after the pass ended. The clock is injectable so tests drive passes without waiting.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnlex::startup {

class JobClock {
public:
    virtual ~JobClock() = default;
    // Sleeps for d; false when the jobs are being stopped (the job then ends).
    virtual bool sleep_for(std::chrono::seconds d) = 0;
};

// Real time, with a stop that wakes every sleeper at once.
class StoppableClock final : public JobClock {
public:
    bool sleep_for(std::chrono::seconds d) override;
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

struct PeriodicJob {
    std::string name;
    std::chrono::seconds first_delay;
    std::chrono::seconds period;
    // One pass; failures are the pass's own to log. A pass never ends the job.
    std::function<void()> pass;
};

// Runs job on clock until the clock says stop.
void run_periodic_job(const PeriodicJob& job, JobClock& clock);

// The running jobs of the process, one thread each, stopped and joined on destruction.
class PeriodicJobs {
public:
    PeriodicJobs() = default;
    ~PeriodicJobs();
    PeriodicJobs(const PeriodicJobs&) = delete;
    PeriodicJobs& operator=(const PeriodicJobs&) = delete;

    void start(PeriodicJob job);
    // A job that runs once, sleeping on the same clock (a stop ends its sleep).
    void start_once(std::function<void(JobClock&)> body);
    void stop();

private:
    StoppableClock clock_;
    std::vector<std::thread> threads_;
};

}  // namespace tarnlex::startup
