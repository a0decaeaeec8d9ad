// A 200 MiB update package fetched from a loopback range server by the download worker, then
// verified and copied privately. Targets: the download at 300 MB/s or more with progress every
// 250 ms, at most 1.2 s of CPU and 8 MiB of RSS growth (the package is never held whole); the
// verification and copy within 1.5 s and 16 MiB of RSS growth. RSS growth is the peak resident
// size (VmHWM, reset before each part through /proc/self/clear_refs) over the size before it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/strict_base64.h"
#include "ipc/events.h"
#include "support/range_server.h"
#include "updater/download_control.h"
#include "updater/install.h"
#include "updater/release.h"

#include "proc_status.h"

namespace {

namespace fs = std::filesystem;
namespace up = tarnlex::updater;

constexpr std::size_t kPackageBytes = 200u * 1024 * 1024;

long status_kib(const char* field) { return tarnlex::bench::status_kib(0, field); }

// Starts a fresh peak: VmHWM drops to the current resident size.
long reset_peak() {
    // The temporary stream is flushed and closed at the end of this statement, so the peak is
    // already reset when the resident size is read below.
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmRSS:");
}

// User and system time of all threads in the process, so work done away from the benchmark's own
// thread counts too.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Encodes the whole file, comment lines included, and holds it in memory; used only for the small
// key and signature files.
std::string b64_of_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return tarnlex::core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Gives false both when the tool cannot be run and when it reports a failure; the caller treats
// the two alike.
bool run(std::vector<std::string> argv) {
    auto cmd = tarnlex::core::hidden_command(argv[0]);
    for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
    auto r = tarnlex::core::run_hidden(cmd, std::chrono::minutes(2));
    return r && r->success();
}

void BM_DownloadVerifyCopy(benchmark::State& state) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarnlex-bench-update-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    auto data = std::make_shared<std::string>(kPackageBytes, '\0');
    // Puts the low byte of the page number at the start of each 4 KiB page, so neighbouring pages
    // differ; the pattern repeats every 256 pages.
    for (std::size_t i = 0; i < data->size(); i += 4096) (*data)[i] = static_cast<char>(i / 4096);
    std::shared_ptr<const std::string> package = data;
    tarnlex::testing::RangeServer server([&](const tarnlex::testing::RangeRequest& r) { return tarnlex::testing::serve_data(package, r); });
    {
        std::ofstream(root / "package", std::ios::binary) << *package;
    }
    // Makes a key pair without a password, then signs the package with the version in the signed
    // comment. It is the same version that verify_package is told to expect.
    if (!run({"minisign", "-G", "-W", "-p", (root / "k.pub").string(), "-s", (root / "k.key").string()}) ||
        !run({"minisign", "-S", "-s", (root / "k.key").string(), "-m", (root / "package").string(), "-x", (root / "p.sig").string(),
              "-t", "version:9.9.9"})) {
        state.SkipWithError("the minisign tool is needed to sign the package");
        return;
    }
    // Only the signing needed the file; the server answers from the copy in memory.
    fs::remove(root / "package");
    const std::string pubkey = b64_of_file(root / "k.pub"), signature = b64_of_file(root / "p.sig");

    // Atomic because events may arrive from a thread other than the one that reads the count.
    std::atomic<int> events{0};
    auto subscription = tarnlex::ipc::subscribe([&](const tarnlex::ipc::Event& e) {
        if (e.name == up::kProgressEvent) ++events;
    });
    double download_s = 0, download_cpu = 0, verify_s = 0;
    long download_rss = 0, verify_rss = 0;
    for (auto _ : state) {
        up::UpdateRecord r;
        // Version and target also form the name of the downloaded file, 9.9.9_linux-x86_64.part,
        // which the verification opens below.
        r.version = "9.9.9";
        r.target = "linux-x86_64";
        r.download_url = server.url("/p");
        r.signature = signature;
        const auto rid = up::keep_record(std::move(r));
        auto dl = std::make_shared<up::UpdaterDownloadState>();
        events = 0;
        // The served package is already in memory at this point, so its 200 MiB belong to the base
        // and not to the growth.
        long base = reset_peak();
        const double cpu0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        (void)up::start_download(*dl, rid, 0, true, tarnlex::Fallible<fs::path>(root / "updates"));
        std::shared_future<void> task;
        {
            // The future is copied under the lock and waited for outside it, so the mutex is not
            // held for the length of the download.
            std::lock_guard lock(dl->mu);
            task = dl->record.task;
        }
        task.wait();
        download_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        download_cpu = cpu_seconds() - cpu0;
        download_rss = status_kib("VmHWM:") - base;
        // The wait ends on failure as well as success, so the status has to be checked.
        if (dl->snapshot().status != up::DlStatus::Done) state.SkipWithError("the download did not finish");

        // A second base keeps the download's peak out of the verification's figure.
        base = reset_peak();
        t0 = std::chrono::steady_clock::now();
        auto verified = up::verify_package(root / "updates/9.9.9_linux-x86_64.part", pubkey, signature,
                                            up::Announced{"9.9.9", "9.9.9_linux-x86_64"});
        verify_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        verify_rss = status_kib("VmHWM:") - base;
        if (!verified) state.SkipWithError(verified.error().c_str());
        up::release_record(rid);
    }
    // Decimal megabytes, unlike the MiB counters: the package is 209.7 MB, so 0.5 s gives about
    // 419 MB/s.
    state.counters["download_MB_per_s"] = kPackageBytes / 1e6 / download_s;
    state.counters["download_cpu_s"] = download_cpu;
    state.counters["download_rss_growth_MiB"] = download_rss / 1024.0;
    state.counters["progress_events"] = events.load();
    state.counters["verify_copy_s"] = verify_s;
    state.counters["verify_copy_rss_growth_MiB"] = verify_rss / 1024.0;
    fs::remove_all(root);
}
BENCHMARK(BM_DownloadVerifyCopy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
