#pragma once
// Each iteration's wall time, for goals that name a median: the framework itself reports only
// the mean of a run, which a few slow iterations on a busy machine pull far from it.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace tarnlex::bench {

class Latencies {
public:
    template <class F>
    void time(F&& body) {
        auto start = std::chrono::steady_clock::now();
        body();
        ms_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The median so far (0 before any), for a figure set beside another's.
    double median() {
        if (ms_.empty()) return 0;
        std::sort(ms_.begin(), ms_.end());
        return ms_[ms_.size() / 2];
    }
    // p50_ms and p90_ms as counters of the run.
    void report(benchmark::State& state) {
        if (ms_.empty()) return;
        std::sort(ms_.begin(), ms_.end());
        state.counters["p50_ms"] = ms_[ms_.size() / 2];
        state.counters["p90_ms"] = ms_[ms_.size() * 9 / 10];
    }

private:
    std::vector<double> ms_;
};

}  // namespace tarnlex::bench
