// A chat child's output path: a writer child (this program run again) sends stream-json lines
// through the stdout reader, the bounded channel, the pump and the batcher to a counting sink.
//   Throughput     - 200,000 lines, about 100 MB, one 1 MB tool result every 2,000 lines (MB/s)
//   StalledSink    - 1 KiB lines while the sink holds its first batch: the resident growth, which
//                    the 4,096-item channel bounds (counter rss_growth_mib)
//   IdleChats      - 20 chats started and left idle: the core's resident memory per chat, their
//                    children aside (counter kib_per_chat)
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/child_env.h"
#include "headless/claude_stream.h"
#include "headless/stream_process.h"

#include "proc_status.h"

namespace {

using namespace tarnlex;
using namespace std::chrono_literals;

// Not "TARNLEX_": a chat launch removes those from the child's environment.
constexpr const char* kWriterEnv = "BENCH_STREAM_WRITER";

void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(1, s.data() + off, s.size() - off);
        if (n <= 0) _exit(1);
        off += static_cast<std::size_t>(n);
    }
}

// The writer child: "mix", "kib" or "idle".
int run_writer(const std::string& mode) {
    if (mode == "idle") {
        write_all("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\",\"permissionMode\":\"default\"}\n");
        char buf[256];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        return 0;
    }
    std::string small = "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"some words of a reply\"}}}\n";
    std::string big = "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"" + std::string(1 << 20, 'x') + "\"}]}}\n";
    std::string kib = "{\"type\":\"stream_event\",\"text\":\"" + std::string(1000, 'k') + "\"}\n";
    std::string out;
    for (int i = 0; i < 200'000; ++i) {
        out += mode == "kib" ? kib : (i % 2000 == 0 ? big : small);
        if (out.size() > (1 << 20)) {
            write_all(out);
            out.clear();
        }
    }
    write_all(out);
    return 0;
}

[[maybe_unused]] const int kWriter = [] {
    if (const char* mode = std::getenv(kWriterEnv)) _exit(run_writer(mode));
    return 0;
}();

core::Command writer(const std::string& mode) {
    core::Command cmd;
    cmd.program = "/proc/self/exe";
    char path[4096];
    auto n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) cmd.program.assign(path, static_cast<std::size_t>(n));
    cmd.env[kWriterEnv] = mode;
    return cmd;
}

long rss_kib() { return tarnlex::bench::status_kib(0, "VmRSS:"); }

struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;
    std::uint64_t items = 0;
    headless::StreamCallback callback(std::function<void()> on_first = {}) {
        return [this, on_first, first = true](headless::StreamMessage&& m) mutable {
            if (auto* b = std::get_if<headless::Batch>(&m)) {
                if (first && on_first) on_first();
                first = false;
                std::lock_guard lock(mu);
                items += b->items.size();
                return;
            }
            std::lock_guard lock(mu);
            exited = true;
            cv.notify_all();
        };
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return exited; });
    }
};

void Throughput(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        Sink sink;
        auto handle = headless::start_stream_process(writer("mix"), 32ms, sink.callback());
        if (!handle) {
            state.SkipWithError(handle.error().c_str());
            return;
        }
        (*handle)->close_stdin();
        sink.wait();
        if (sink.items != 200'000) state.SkipWithError("items lost");
        bytes += 100 * ((1u << 20) + 57) + 199'900u * 112u;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void StalledSink(benchmark::State& state) {
    for (auto _ : state) {
        Sink sink;
        long before = rss_kib();
        std::atomic<long> peak{before};
        // The sink holds its first batch long enough for the writer to fill every buffer on the way.
        auto handle = headless::start_stream_process(writer("kib"), 32ms, sink.callback([&] {
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(100ms);
                peak = std::max(peak.load(), rss_kib());
            }
        }));
        if (!handle) {
            state.SkipWithError(handle.error().c_str());
            return;
        }
        (*handle)->close_stdin();
        sink.wait();
        state.counters["rss_growth_mib"] = static_cast<double>(peak - before) / 1024.0;
    }
}
BENCHMARK(StalledSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void IdleChats(benchmark::State& state) {
    for (auto _ : state) {
        headless::ClaudeStreamDeps deps;
        auto cmd = writer("idle");
        // The manager launches "claude": here the writer, told by the environment to idle.
        core::set_child_env_var(kWriterEnv, "idle");
        deps.find_claude = [program = cmd.program] { return std::optional<std::filesystem::path>(program); };
        auto manager = std::make_shared<headless::ClaudeStreamManager>("/tmp", deps);
        long before = rss_kib();
        for (int i = 0; i < 20; ++i) {
            headless::StartRequest req;
            req.session_key = "idle-" + std::to_string(i);
            req.cwd = "/tmp";
            auto r = manager->start(req);
            if (!r) {
                state.SkipWithError(r.error().c_str());
                return;
            }
        }
        std::this_thread::sleep_for(500ms);  // their init lines read and batched
        state.counters["kib_per_chat"] = static_cast<double>(rss_kib() - before) / 20.0;
        manager->shutdown_all();
        core::remove_child_env_var(kWriterEnv);
    }
}
BENCHMARK(IdleChats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
