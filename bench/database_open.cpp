// The start-up cost of sessions.db: opening and migrating a new file through all 54 steps,
// and opening a file that is already current (what every later start pays).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "database/database.h"

namespace {

// Times opening the database in two cases: on a path whose files are deleted, untimed, before each
// iteration, and on a file that one open before the loop has already brought up to date. Both use
// a temp directory named after the process id, so parallel runs stay apart. The directory is
// created on demand, and BM_OpenUpToDate removes it at its end.
std::filesystem::path bench_dir() {
    auto dir = std::filesystem::temp_directory_path() / ("tarnlex-bench-db-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

void remove_db(const std::filesystem::path& path) {
    // The empty suffix stands for the database file itself. Removing a file that isn't there is no
    // error, so the first call works too.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

void BM_OpenAndMigrateEmpty(benchmark::State& state) {
    const auto path = bench_dir() / "empty.db";
    for (auto _ : state) {
        state.PauseTiming();
        remove_db(path);
        state.ResumeTiming();
        // The result dies at the end of each pass, inside the timed part and before the next
        // remove_db.
        auto db = tarnlex::database::Database::open(path);
        if (!db) state.SkipWithError(db.error().display().c_str());
        benchmark::DoNotOptimize(db);
    }
    remove_db(path);
}
BENCHMARK(BM_OpenAndMigrateEmpty)->Unit(benchmark::kMillisecond);

void BM_OpenUpToDate(benchmark::State& state) {
    const auto path = bench_dir() / "current.db";
    remove_db(path);
    if (auto first = tarnlex::database::Database::open(path); !first) state.SkipWithError(first.error().display().c_str());
    for (auto _ : state) {
        auto db = tarnlex::database::Database::open(path);
        if (!db) state.SkipWithError(db.error().display().c_str());
        benchmark::DoNotOptimize(db);
    }
    remove_db(path);
    std::filesystem::remove_all(bench_dir());
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMillisecond);

}  // namespace
