// Dispatch overhead: calls per second of a trivial sync and a trivial async command, each
// decoding one argument, running an empty body and answering. Run it pinned to one core
// (taskset -c 2 build/bench/bench_dispatch) for the one-core figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ipc/gate.h"
#include "ipc/registrar.h"

namespace {

using namespace tarnlex;
using namespace tarnlex::ipc::params;

ipc::Dispatcher& dispatcher() {
    static ipc::Dispatcher* d = [] {
        auto* d = new ipc::Dispatcher();
        ipc::Registrar reg(*d);
        reg.sync("echo_sync", args(u32("n")), [](std::uint32_t n) { return n; });
        reg.async("echo_async", args(u32("n")), [](std::uint32_t n) { return n; });
        return d;
    }();
    return *d;
}

// Through the gate, as the shell delivers it; the answer arrives before deliver returns.
void BM_SyncCommand(benchmark::State& state) {
    auto& d = dispatcher();
    nlohmann::json args{{"n", 7}};
    std::size_t answered = 0;
    for (auto _ : state) {
        ipc::deliver(d, ipc::Call{"echo_sync", args, {"main", "main"}, ipc::Responder("echo_sync", [&](ipc::Reply r) {
                                      benchmark::DoNotOptimize(r.json.data());
                                      ++answered;
                                  })});
    }
    if (static_cast<benchmark::IterationCount>(answered) != state.iterations()) state.SkipWithError("a call was not answered");
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncCommand);

// A batch of calls handed over, decoded on the runtime, run on the blocking pool, all answered.
void BM_AsyncCommand(benchmark::State& state) {
    auto& d = dispatcher();
    const auto batch = static_cast<std::size_t>(state.range(0));
    nlohmann::json args{{"n", 7}};
    std::mutex mutex;
    std::condition_variable done;
    std::size_t answered = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            answered = 0;
        }
        for (std::size_t i = 0; i < batch; ++i) {
            ipc::deliver(d, ipc::Call{"echo_async", args, {"main", "main"}, ipc::Responder("echo_async", [&](ipc::Reply) {
                                          std::lock_guard lock(mutex);
                                          if (++answered == batch) done.notify_one();
                                      })});
        }
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return answered == batch; });
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsyncCommand)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace
