// The Codex app-server output path: a fake app-server (this program run again) answers the
// handshake and sends agent-message deltas through the pipe, the line assembler, the client and
// the pump at the foreground level to a counting sink.
//   Flood    - 1,000,000 deltas of about 20 characters as fast as the pipe takes them
//              (deltas/s; counters batch_interval_ms, the mean time between batches, and
//              rss_growth_mib, the resident growth while they pass)
//   Paced    - 1,000 deltas/s for 3 s, each its own item carrying its write time: the p99 from
//              the child's write to the batch reaching the sink (counter p99_ms)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "headless/codex/client.h"
#include "headless/codex/pump.h"

#include "proc_status.h"

namespace {

using namespace tarnlex::headless::codex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Decides which role the program plays: with this variable set, the kWriter initialiser below
// turns the process into the fake app-server. Run sets it in the child's configuration and not in
// its own environment, so the parent goes on to the benchmarks.
constexpr const char* kWriterEnv = "BENCH_CODEX_WRITER";
constexpr int kFloodDeltas = 1'000'000;
constexpr int kPacedDeltas = 3'000;

// A pipe may take only part of a buffer, so `off` advances by what each write accepted. On failure
// the child ends at once, since it has nobody left to send to.
void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(1, s.data() + off, s.size() - off);
        if (n <= 0) _exit(1);
        off += static_cast<std::size_t>(n);
    }
}

// The steady clock on Linux is one clock for all processes, so a time written by the child can be
// subtracted from one read in the parent.
long long now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Neither argument is escaped, so both must be free of quotes, backslashes and control characters.
// The newline ends the message.
std::string delta_line(const std::string& item, const std::string& text) {
    return R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"thr_1","turnId":"turn_1","itemId":")" +
           item + R"(","delta":")" + text + "\"}}\n";
}

// The fake app-server: answers initialize, sends its deltas, then waits for its stdin to close.
int run_writer(const std::string& mode) {
    std::string hello;
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') hello += c;
    // The request is read but not parsed: the fixed id 1 fits only a client whose first request
    // carries that id.
    write_all(R"({"jsonrpc":"2.0","id":1,"result":{"userAgent":"codex_cli_rs/0.150.1","codexHome":""}})" "\n");
    if (mode == "flood") {
        // The text is exactly 20 characters, the figure Flood multiplies by to know when it has
        // everything; change both together.
        const std::string line = delta_line("msg_1", "abcdefghij klmnopqr ");
        std::string out;
        for (int i = 0; i < kFloodDeltas; ++i) {
            out += line;
            // Lines are gathered into writes of about 1 MiB, so system calls per delta don't hold
            // the writer back.
            if (out.size() > (1 << 20)) {
                write_all(out);
                out.clear();
            }
        }
        write_all(out);
    } else {
        const auto start = Clock::now();
        for (int i = 0; i < kPacedDeltas; ++i) {
            // Each wait is to a time counted from the start, so a late wake-up does not shift
            // later deltas: number 2,999 is due at 2.999 s.
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
            // The text must reach Paced as a single number; two deltas joined in one chunk would
            // not parse as a time, hence an item id for each.
            write_all(delta_line("i" + std::to_string(i), std::to_string(now_ns())));
        }
    }
    while (::read(0, &c, 1) == 1) {
    }
    return 0;
}

// Runs during static initialisation, before main, so the child never starts the benchmarks.
[[maybe_unused]] const int kWriter = [] {
    if (const char* mode = std::getenv(kWriterEnv)) _exit(run_writer(mode));
    return 0;
}();

std::string self_path() {
    char path[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    auto n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "/proc/self/exe";
}

long rss_kib() { return tarnlex::bench::status_kib(0, "VmRSS:"); }

struct Run {
    std::shared_ptr<AppServerClient> client;
    std::shared_ptr<BatchQueue> batches = std::make_shared<BatchQueue>(1, 64);
    std::shared_ptr<SharedPumpStats> stats = std::make_shared<SharedPumpStats>();
    std::thread pump;

    explicit Run(const std::string& mode) {
        ClientConfig config;
        config.program = self_path();
        config.env[kWriterEnv] = mode;
        auto started = AppServerClient::start(config);
        if (!started) throw std::runtime_error(started.error().display());
        client = *started;
        pump = std::thread(run_pump, client->events(), batches, std::make_shared<PumpSettings>(), stats);
        auto hello = client->request("initialize", nlohmann::json::object());
        if (!hello) throw std::runtime_error(hello.error().display());
    }
    // The join comes last, after the client reference is released and the queue told that nobody
    // receives any more, as it blocks until the pump returns.
    ~Run() {
        client.reset();
        batches->receiver_done();
        pump.join();
    }
};

void Flood(benchmark::State& state) {
    double interval_ms = 0, growth_mib = 0;
    for (auto _ : state) {
        const long rss_before = rss_kib();
        long rss_peak = rss_before;
        Run run("flood");
        const std::uint64_t want = static_cast<std::uint64_t>(kFloodDeltas) * 20;
        std::uint64_t chars = 0, batches = 0;
        // Timing starts after the child's launch and handshake, which manual time thus leaves out.
        const auto start = Clock::now();
        PumpBatch b;
        while (chars < want && run.batches->receive(b, Clock::now() + 60s) == BatchQueue::Pop::Item) {
            ++batches;
            // Dropped characters count too, so the total still reaches 20,000,000 if the pump
            // sheds text.
            for (const auto& item : b.items)
                if (auto* chunk = std::get_if<DeltaChunk>(&item)) chars += chunk->text.size() + chunk->dropped_chars;
            // Sampled every 16th batch to keep the cost of reading the process status out of the
            // rate.
            if (batches % 16 == 0) rss_peak = std::max(rss_peak, rss_kib());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        interval_ms = seconds * 1000 / static_cast<double>(std::max<std::uint64_t>(batches, 1));
        growth_mib = static_cast<double>(rss_peak - rss_before) / 1024;
        if (chars < want) state.SkipWithError("the deltas did not all arrive");
    }
    state.SetItemsProcessed(state.iterations() * kFloodDeltas);
    state.counters["batch_interval_ms"] = interval_ms;
    state.counters["rss_growth_mib"] = growth_mib;
}
BENCHMARK(Flood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void Paced(benchmark::State& state) {
    double p99 = 0;
    for (auto _ : state) {
        Run run("paced");
        std::vector<double> latencies;
        PumpBatch b;
        while (latencies.size() < static_cast<std::size_t>(kPacedDeltas) &&
               run.batches->receive(b, Clock::now() + 60s) == BatchQueue::Pop::Item) {
            // Taken once, before parsing, so the loop's own work adds nothing to the latencies.
            const long long arrived = now_ns();
            for (const auto& item : b.items)
                if (auto* chunk = std::get_if<DeltaChunk>(&item))
                    latencies.push_back(static_cast<double>(arrived - std::stoll(chunk->text)) / 1e6);
        }
        std::sort(latencies.begin(), latencies.end());
        // With all 3,000 samples this is index 2,970, leaving 29 slower ones above it.
        p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    }
    state.counters["p99_ms"] = p99;
}
BENCHMARK(Paced)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
