// Terminal output throughput: a child writes the same file (200 MB by default,
// TARNLEX_BENCH_PTY_MB to change) to its terminal, timed until the reader has every byte.
//   InProcess  - InProcessBackend, read() until all bytes arrived
//   PtyHost    - tarnlex-pty-host + RpcBackend, read() until all bytes arrived
//   PlainPty   - forkpty + a plain read loop (the floor)
//   Tmux       - tmux new-session -d running the same writer, timed until it exits
//   ParserAlone - the escape-sequence parser alone with a handler that only counts (MB/s)
//   ScreenModel - the host's screen model alone, fed the same bytes from memory (MB/s)
//   HostMemory50 - peak resident memory of tarnlex-pty-host with 50 terminals (80x24), each with
//                  its whole scroll-back full of 80-column lines
//   IdleShells20 - PSS tarnlex-pty-host adds for each of 20 idle interactive shells at their
//                  prompt (goal: at most 1 MiB each), beside the PSS of one such shell itself
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/child_process.h"
#include "pty/in_process_backend.h"
#include "pty/limits.h"
#include "pty/rpc_backend.h"
#include "pty/terminal_screen.h"
#include "pty/vt_parser.h"

#include "proc_status.h"
#include "pty_host_process.h"

extern char** environ;

namespace {

using namespace tarnlex;
using namespace std::chrono_literals;

std::size_t total_bytes() {
    const char* mb = std::getenv("TARNLEX_BENCH_PTY_MB");
    return static_cast<std::size_t>(mb ? std::atol(mb) : 200) * 1000 * 1000;
}

// Printable lines, as an agent's output would be.
struct DataFile {
    std::string path;
    ~DataFile() { std::remove(path.c_str()); }
};

const std::string& data_file() {
    static DataFile file{[] {
        std::string p = "/tmp/tarnlex-bench-pty-" + std::to_string(::getpid()) + ".txt";
        std::ofstream out(p, std::ios::binary);
        std::string line = "tarnlex throughput line: the quick brown fox jumps over the lazy dog 0123456789\n";
        std::size_t n = total_bytes();
        for (std::size_t w = 0; w < n; w += line.size()) out.write(line.data(), static_cast<std::streamsize>(std::min(line.size(), n - w)));
        return p;
    }()};
    return file.path;
}

// -opost keeps the bytes unchanged, so the count at the reader is exact.
std::string writer_script() { return "stty -opost -echo; exec cat " + data_file(); }

std::size_t drain(pty::PtyBackend& backend, std::uint32_t id, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        auto r = backend.read(id);
        if (!r) break;  // EOF in process
        if (r->empty() && backend.exit_status(id)) break;
        got += r->size();
    }
    return got;
}

pty::SpawnParams writer() {
    pty::SpawnParams p;
    p.file = "sh";
    p.args = {"-c", writer_script()};
    p.cols = 200;
    p.rows = 50;
    return p;
}

void BM_InProcess(benchmark::State& state) {
    data_file();
    for (auto _ : state) {
        pty::InProcessBackend backend;
        auto id = backend.spawn(writer());
        if (!id) state.SkipWithError(id.error().c_str());
        std::size_t got = drain(backend, *id, total_bytes());
        if (got != total_bytes()) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

void BM_PtyHost(benchmark::State& state) {
    data_file();
    bench::HostProcess host;
    if (!host.started()) {
        state.SkipWithError("cannot start tarnlex-pty-host");
        return;
    }
    auto connected = pty::rpc::connect_at_startup(host.socket(), nullptr);
    if (!connected) {
        state.SkipWithError(connected.error().c_str());
    } else {
        for (auto _ : state) {
            auto& backend = *connected->backend;
            auto id = backend.spawn(writer());
            if (!id) state.SkipWithError(id.error().c_str());
            std::size_t got = drain(backend, *id, total_bytes());
            if (got != total_bytes()) state.SkipWithError("bytes lost");
            (void)backend.kill(*id);
        }
    }
    connected = std::unexpected("done");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

void BM_ScreenModel(benchmark::State& state) {
    std::ifstream in(data_file(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) {
        pty::TerminalScreen screen(200, 50, pty::limits::kHostScrollbackLines);
        for (std::size_t at = 0; at < bytes.size(); at += pty::limits::kHostScreenChunk)
            screen.feed(bytes.data() + at, std::min(pty::limits::kHostScreenChunk, bytes.size() - at));
        benchmark::DoNotOptimize(screen.history_size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The parser alone: what it costs to find the printable runs and the controls, with a handler
// that only counts what it is given.
struct CountingHandler {
    std::size_t printed = 0, controls = 0;
    void print(const std::uint8_t*, std::size_t size) { printed += size; }
    void text_break() {}
    void execute(std::uint8_t) { ++controls; }
    void esc_dispatch(char, char) { ++controls; }
    void csi_dispatch(const pty::CsiParams&, char) { ++controls; }
    void osc_dispatch(std::string_view) {}
    void dcs_dispatch(std::string_view) {}
};

void BM_ParserAlone(benchmark::State& state) {
    std::ifstream in(data_file(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) {
        CountingHandler handler;
        pty::VtParser<CountingHandler> parser(handler);
        for (std::size_t at = 0; at < bytes.size(); at += pty::limits::kHostScreenChunk)
            parser.feed(bytes.data() + at, std::min(pty::limits::kHostScreenChunk, bytes.size() - at));
        if (handler.printed + handler.controls != bytes.size()) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_HostMemory50(benchmark::State& state) {
    constexpr int kTerminals = 50;
    bench::HostProcess host;
    auto connected = host.started() ? pty::rpc::connect_at_startup(host.socket(), nullptr)
                                    : std::unexpected(std::string("cannot start tarnlex-pty-host"));
    if (!connected) {
        state.SkipWithError(connected.error().c_str());
        return;
    }
    auto& backend = *connected->backend;
    // More lines than the scroll-back keeps, then an end mark.
    const std::string script = "stty -opost -echo; yes 'tarnlex scroll-back line: the quick brown fox jumps over the lazy dog 0123' | head -n " +
                               std::to_string(pty::limits::kHostScrollbackLines + 100) + "; echo END-OF-OUTPUT; exec sleep 1000";
    for (auto _ : state) {
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < kTerminals; ++i) {
            pty::SpawnParams p;
            p.file = "sh";
            p.args = {"-c", script};
            p.cols = 80;
            p.rows = 24;
            auto id = backend.spawn(p);
            if (!id) {
                state.SkipWithError(id.error().c_str());
                return;
            }
            ids.push_back(*id);
        }
        for (auto id : ids) {
            std::string seen;
            while (seen.find("END-OF-OUTPUT") == std::string::npos) {
                auto r = backend.read(id);
                if (!r || r->empty()) break;
                seen.append(r->begin(), r->end());
                if (seen.size() > 64) seen.erase(0, seen.size() - 64);
            }
            // A snapshot waits until the screen model has taken every byte.
            (void)backend.snapshot(id, false);
        }
        state.counters["host_peak_rss_MB"] = host.peak_rss_mb();
        for (auto id : ids) (void)backend.kill(id);
    }
}

// The host's memory for terminals that only show a prompt: what each adds is set beside what the
// shell in it costs on its own, the one thing such a terminal holds.
void BM_IdleShells20(benchmark::State& state) {
    constexpr int kShells = 20;
    bench::HostProcess host;
    auto connected = host.started() ? pty::rpc::connect_at_startup(host.socket(), nullptr)
                                    : std::unexpected(std::string("cannot start tarnlex-pty-host"));
    if (!connected) {
        state.SkipWithError(connected.error().c_str());
        return;
    }
    auto& backend = *connected->backend;
    for (auto _ : state) {
        (void)backend.list_active();  // the host has answered once: its own start is behind it
        const long before = bench::pss_kib(host.pid());
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < kShells; ++i) {
            pty::SpawnParams p;
            p.file = "bash";
            p.args = {"--norc", "-i"};
            p.cols = 120;
            p.rows = 32;
            p.env = {{"PS1", "idle$ "}};
            auto id = backend.spawn(p);
            if (!id) {
                state.SkipWithError(id.error().c_str());
                return;
            }
            ids.push_back(*id);
        }
        for (auto id : ids) {
            std::string seen;
            while (seen.find("idle$ ") == std::string::npos) {
                auto r = backend.read(id);
                if (!r) break;
                seen.append(r->begin(), r->end());
            }
            (void)backend.snapshot(id, false);
        }
        const long added = bench::pss_kib(host.pid()) - before;
        auto shell = backend.os_pid(ids.front());
        state.counters["host_KiB_per_shell"] = static_cast<double>(added) / kShells;
        state.counters["anchor_shell_own_PSS_KiB"] = shell ? static_cast<double>(bench::pss_kib(static_cast<pid_t>(*shell))) : 0.0;
        state.counters["goal_KiB_per_shell"] = 1024;
        for (auto id : ids) (void)backend.kill(id);
    }
}

void BM_PlainPty(benchmark::State& state) {
    data_file();
    for (auto _ : state) {
        int master = -1;
        winsize ws{50, 200, 0, 0};
        pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", writer_script().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::vector<char> buf(64 * 1024);
        std::size_t got = 0;
        for (;;) {
            ssize_t n = ::read(master, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(master);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (got != total_bytes()) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

void BM_Tmux(benchmark::State& state) {
    data_file();
    std::string sock = "tarnlex-bench-" + std::to_string(::getpid());
    for (auto _ : state) {
        auto cmd = core::hidden_command("tmux");
        cmd.args = {"-L", sock, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50",
                    writer_script() + "; tmux -L " + sock + " wait-for -S tarnlex-done"};
        auto wait = core::hidden_command("tmux");
        wait.args = {"-L", sock, "wait-for", "tarnlex-done"};
        // tmux remembers a signal that came before the wait, so the order cannot hang.
        auto started = core::run_hidden(cmd, 60s);
        if (!started || !started->success()) {
            state.SkipWithError("tmux new-session failed");
            break;
        }
        auto done = core::run_hidden(wait, 600s);
        if (!done) state.SkipWithError("tmux wait-for failed");
    }
    auto kill = core::hidden_command("tmux");
    kill.args = {"-L", sock, "kill-server"};
    (void)core::run_hidden(kill, 10s);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

// Three runs each, reported as mean, median and spread: one run of a pipeline of processes
// varies by a third with whatever else the machine does.
BENCHMARK(BM_PlainPty)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcess)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PtyHost)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tmux)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParserAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScreenModel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostMemory50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleShells20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
