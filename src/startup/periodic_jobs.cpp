/*
 * Runs each background job on a thread of its own, all sleeping on one shared clock, so that a
 * single stop ends every sleep and with it the periodic loops.
 */
#include "startup/periodic_jobs.h"



namespace tarnlex::startup {

bool StoppableClock::sleep_for(std::chrono::seconds d) {
    std::unique_lock lock(mutex_);
    // The predicate ignores spurious wake-ups and makes a sleep begun after stop() return false at
    // once.
    return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

void StoppableClock::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

void run_periodic_job(const PeriodicJob& job, JobClock& clock) {
    if (!clock.sleep_for(job.first_delay)) return;
    while (true) {
        job.pass();
        if (!clock.sleep_for(job.period)) return;
    }
}

PeriodicJobs::~PeriodicJobs() { stop(); }

void PeriodicJobs::start(PeriodicJob job) {
    threads_.emplace_back([this, job = std::move(job)] { run_periodic_job(job, clock_); });
}

void PeriodicJobs::start_once(std::function<void(JobClock&)> body) {
    threads_.emplace_back([this, body = std::move(body)] { body(clock_); });
}

void PeriodicJobs::stop() {
    // Must come before the joins, which would otherwise wait on endless loops; a pass already
    // under way still runs to its end.
    clock_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace tarnlex::startup
