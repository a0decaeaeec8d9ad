// Status and history of a large repository (50,000 files, 20,000 commits) through the git
// commands' services, against running the same git command lines directly. The repository is
// generated once with `git fast-import` into <build>/bench-data/git-big and reused.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/child_process.h"
#include "generated_repo.h"
#include "git/reading.h"

namespace fs = std::filesystem;
using namespace tarnlex;
using namespace std::chrono_literals;

namespace {

// Compares the status and log services with the plain git commands they are measured against, on
// one large generated repository. Each benchmark first calls ready, which builds the repository on
// first use and keeps the outcome for the rest of the process. The service benchmarks also check
// result sizes, which follow from these constants and the number of local changes, so changing one
// means checking the others.
constexpr int kFiles = 50'000;
constexpr int kCommits = 20'000;
constexpr int kBlobs = 1'000;

fs::path build_dir() {
    std::error_code ec;
    // The binary sits one directory below the build directory, hence two parent steps from its
    // path.
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

// File 1234 becomes src/d234/e02/file01234.txt. The 50,000 files spread over 10,000 directories of
// five, and the number in the name keeps paths unique.
std::string file_path(int i) { return fmt::format("src/d{:03}/e{:02}/file{:05}.txt", i % 500, (i / 500) % 20, i); }

// One root commit with every file (blobs shared through marks), then one small change per commit.
std::string fast_import_stream() {
    std::string s;
    s.reserve(8 << 20);
    for (int b = 1; b <= kBlobs; ++b) {
        auto data = fmt::format("blob {}\nline two\n", b);
        s += fmt::format("blob\nmark :{}\ndata {}\n{}\n", b, data.size(), data);
    }
    auto header = [&](int n) {
        // The data length must be the exact byte count of the message: "commit 12" gives 9. No
        // parent is named, so each commit follows the branch's previous one and history stays
        // linear.
        auto msg = fmt::format("commit {}", n);
        s += fmt::format("commit refs/heads/main\ncommitter Bench <bench@example.invalid> {} +0000\ndata {}\n{}\n",
                         1'600'000'000 + n * 60, msg.size(), msg);
    };
    header(0);
    // Marks run from 1 to 1,000: file 999 uses mark 1000 and file 1000 is back at mark 1, so 50
    // files share each blob.
    for (int i = 0; i < kFiles; ++i) s += fmt::format("M 100644 :{} {}\n", i % kBlobs + 1, file_path(i));
    s += "\n";
    for (int n = 1; n < kCommits; ++n) {
        header(n);
        auto data = fmt::format("changed in {}\n", n);
        // 7919 shares no factor with 50,000, so every commit after the root changes a different
        // file; commit 7 changes file 5433.
        s += fmt::format("M 100644 inline {}\ndata {}\n{}\n", file_path((n * 7919) % kFiles), data.size(), data);
    }
    return s;
}

const fs::path& repo_dir() {
    static const fs::path dir = build_dir() / "bench-data" / "git-big";
    return dir;
}

bool ready(benchmark::State& state) {
    // The highest edited index is 99 * 311 = 30,789, below kFiles, so the 100 edits hit distinct
    // existing files.
    static const std::optional<std::string> error = bench::ensure_generated_repo(repo_dir(), fast_import_stream, 100, [](int i) { return file_path(i * 311); });
    if (error) state.SkipWithError(error->c_str());
    return !error;
}

void run_direct(benchmark::State& state, std::vector<std::string> args) {
    auto cmd = core::hidden_command("git");
    cmd.cwd = repo_dir();
    // Options for git itself must come before the subcommand, so args are appended after them.
    cmd.args = {"-c", "core.quotepath=false"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    for (auto _ : state) {
        auto out = core::run_hidden(cmd, 60s);
        if (!out || !out->success()) state.SkipWithError("git failed");
        benchmark::DoNotOptimize(out->stdout_data);
    }
}

void BM_StatusCommand(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        auto st = git::get_status(repo_dir().string());
        // 100 edited files plus 100 untracked ones; the generator's marker file is excluded from
        // status.
        if (!st || st->files.size() != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(st);
    }
}

void BM_StatusDirect(benchmark::State& state) {
    if (!ready(state)) return;
    run_direct(state, {"status", "--porcelain=v1", "-b", "-uall"});
}

void BM_LogCommand(benchmark::State& state) {
    if (!ready(state)) return;
    const auto limit = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        auto log = git::get_log(repo_dir().string(), limit, std::nullopt);
        // The largest limit, 20,000, equals kCommits, so the log must reach the root commit to
        // pass.
        if (!log || log->size() != limit) state.SkipWithError("unexpected log");
        benchmark::DoNotOptimize(log);
    }
}

void BM_LogDirect(benchmark::State& state) {
    if (!ready(state)) return;
    run_direct(state, {"log", "--format=%h%x00%s%x00%an%x00%ar", fmt::format("-{}", state.range(0)), "--no-merges"});
}

}  // namespace

BENCHMARK(BM_StatusCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StatusDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LogCommand)->Arg(10)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LogDirect)->Arg(10)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
