// The pet and background commands that hold the main thread: pet_pack_list over five packs of
// 10 MiB of pictures (its reply is the JSON text), list_background_images over 200 images, and
// pet_pack_import of pack files: one of 21 MiB that installs, and one of 100 MiB, which no pack
// that passes the size rules can fill (refused before it is read). Targets: list ≤ 150 ms,
// background list ≤ 10 ms, import ≤ 1.5 s with peak RSS growth ≤ 3x the file (counter
// peak_growth_x; the peak is reset through /proc/self/clear_refs before each import).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>

#include "background/background.h"
#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "pet_pack/store.h"
#include "proc_status.h"

namespace {

namespace fs = std::filesystem;
namespace pet = tarnlex::pet_pack;

constexpr std::size_t kMiB = 1024 * 1024;

// The data folders, removed with the process.
const fs::path kRoot = fs::temp_directory_path() / fmt::format("tarnlex-bench-pet-{}", ::getpid());
struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(kRoot, ec);
    }
} cleanup;

const fs::path& bench_root() { return kRoot; }

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Five packs, each ten pictures of 1 MiB.
const fs::path& packs_data() {
    static const fs::path data = [] {
        fs::path d = bench_root() / "packs";
        for (int p = 0; p < 5; ++p) {
            const fs::path folder = pet::packs_dir(d) / fmt::format("pack-{}", p);
            write(folder / "manifest.json", fmt::format(R"({{"id":"pack-{}","name":"Pack {}","base":"0.png"}})", p, p));
            for (int i = 0; i < 10; ++i) write(folder / fmt::format("{}.png", i), noise(kMiB, p * 10 + i));
        }
        return d;
    }();
    return data;
}

void BM_PetPackList(benchmark::State& state) {
    const fs::path& data = packs_data();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = pet::list_packs(data);
        bytes = reply->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["reply_MiB"] = static_cast<double>(bytes) / kMiB;
}
BENCHMARK(BM_PetPackList)->Unit(benchmark::kMillisecond);

void BM_ListBackgroundImages(benchmark::State& state) {
    const fs::path data = bench_root() / "backgrounds";
    for (int i = 0; i < 200; ++i) write(data / "backgrounds" / fmt::format("bg_{}.png", 1700000000000 + i), "p");
    for (auto _ : state) {
        auto list = tarnlex::background::list_background_images(data);
        benchmark::DoNotOptimize(list->size());
    }
}
BENCHMARK(BM_ListBackgroundImages)->Unit(benchmark::kMillisecond);

// A pack file of picture_count pictures of picture_bytes each.
fs::path pack_file(std::size_t picture_count, std::size_t picture_bytes) {
    const fs::path file = bench_root() / fmt::format("pack-{}x{}.aipet", picture_count, picture_bytes);
    if (fs::exists(file)) return file;
    std::string text = R"({"manifest":{"id":"x","name":"Big","base":"p0.png"},"assets":{)";
    for (std::size_t i = 0; i < picture_count; ++i) {
        const std::string bytes = noise(picture_bytes, static_cast<unsigned>(i));
        text += fmt::format(R"({}"p{}.png":"data:image/png;base64,)", i ? "," : "", i);
        text += tarnlex::core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        text += '"';
    }
    text += "}}";
    write(file, text);
    return file;
}

void import(benchmark::State& state, std::size_t picture_count, std::size_t picture_bytes, bool installs) {
    const fs::path file = pack_file(picture_count, picture_bytes);
    const fs::path data = bench_root() / "imports";
    double growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = tarnlex::bench::status_kib(0, "VmRSS:");
        state.ResumeTiming();
        auto pack = pet::import_pack(data, file.string());
        state.PauseTiming();
        if (static_cast<bool>(pack) != installs) state.SkipWithError(pack ? "installed" : pack.error().display().c_str());
        growth = static_cast<double>(tarnlex::bench::status_kib(0, "VmHWM:") - before) * 1024 / static_cast<double>(fs::file_size(file));
        fs::remove_all(pet::packs_dir(data));
        state.ResumeTiming();
    }
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / kMiB;
    state.counters["peak_growth_x"] = growth;
}

// 16 MiB of pictures: a 21 MiB file that installs.
void BM_PetPackImportInstalled(benchmark::State& state) { import(state, 2, 8 * kMiB, true); }
// 75 MiB of pictures: a 100 MiB file.
void BM_PetPackImport100MiBRefused(benchmark::State& state) { import(state, 10, 15 * kMiB / 2, false); }
BENCHMARK(BM_PetPackImportInstalled)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PetPackImport100MiBRefused)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
