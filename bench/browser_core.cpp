// The embedded browser's core on a loopback page: a route's cold start, a new tab until its
// page has loaded, evaluation round trips, a viewport screenshot, and the memory of 20 tabs
// (this process apart from Chromium's processes).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "latencies.h"
#include "proc_status.h"
#include "browser/page.h"
#include "browser/routes.h"
#include "browser/tabs.h"
#include "platform/chromium.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

struct Surfaces : TabSurfaces {
    bool host_exists() override { return true; }
    std::optional<HostSize> host_size(std::string*) override { return HostSize{1280, 870, 1}; }
    void place(std::string_view, const TabBounds&, bool) override {}
    void forget(std::string_view) override {}
    void hide_host() override {}
    void close_host() override {}
    void close_menu() override {}
    void park_host_behind_main(bool) override {}
};

struct Setup {
    testing::TempDir dir;
    testing::HttpStub site{[](const testing::StubRequest&) {
        return testing::StubResponse{
            200, "<html><head><title>bench</title></head><body><h1>bench</h1><p>" + std::string(2000, 'x') + "</p></body></html>",
            {{"Content-Type", "text/html"}}};
    }};
    Setup() {
        Routes::instance().configure({dir.path(), static_cast<std::uint16_t>(200 + ::getpid() % 3000), true, ::geteuid() == 0});
        set_tab_surfaces(std::make_shared<Surfaces>());
        install_tab_handlers();
        set_screenshot_root(dir.path());
    }
    ~Setup() {
        for (const auto& t : collect_tabs().tabs) (void)close_tab(t.childLabel, false);
        Routes::instance().stop_all();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// The tab strip names a tab once its page has loaded: the keeper reads the title on the page's
// load event. Asking the page itself would time a first DevTools socket to a page still busy
// loading, which is no part of the load.
void wait_loaded(const std::string& label) {
    for (;;) {
        for (const auto& t : collect_tabs().tabs)
            if (t.childLabel == label && t.title == "bench") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Chromium's processes: the route's process group.
long group_rss_kib(pid_t leader) {
    long total = 0;
    DIR* d = ::opendir("/proc");
    while (auto* e = d ? ::readdir(d) : nullptr) {
        pid_t pid = std::atoi(e->d_name);
        if (pid > 0 && ::getpgid(pid) == leader) total += bench::status_kib(pid, "VmRSS:");
    }
    if (d) ::closedir(d);
    return total;
}

void BM_RouteColdStart(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        // Ending the previous start's Chromium is no part of a cold start.
        state.PauseTiming();
        Routes::instance().stop({RouteKind::Preview});
        state.ResumeTiming();
        auto pipe = Routes::instance().ensure({RouteKind::Preview}, {});
        if (!pipe) state.SkipWithError(pipe.error().c_str());
    }
    Routes::instance().stop({RouteKind::Preview});
}
BENCHMARK(BM_RouteColdStart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_AddTabToLoad(benchmark::State& state) {
    auto& s = setup();
    (void)Routes::instance().ensure({RouteKind::Direct}, {});
    bench::Latencies times;
    for (auto _ : state) {
        Fallible<std::string> label;
        times.time([&] {
            label = add_tab({.url = s.site.base_url() + "/page"});
            if (label) wait_loaded(*label);
        });
        if (!label) {
            state.SkipWithError(label.error().c_str());
            break;
        }
        state.PauseTiming();
        (void)close_tab(*label, false);
        // Chromium goes on tearing a closed tab's window down for some 100 ms after answering the
        // close, on the threads a new tab needs: tabs are opened a second apart, as a person
        // opens them, so that work is not timed with the next tab.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
    }
    times.report(state);
}
BENCHMARK(BM_AddTabToLoad)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_EvalResultRoundTrip(benchmark::State& state) {
    auto& s = setup();
    auto label = add_tab({.url = s.site.base_url() + "/eval", .forceChildLabel = "embed-bench-eval"});
    if (!label) return state.SkipWithError(label.error().c_str());
    wait_loaded(*label);
    bench::Latencies times;
    for (auto _ : state) times.time([&] { benchmark::DoNotOptimize(eval_result(*label, "1+1")); });
    times.report(state);
    (void)close_tab(*label, false);
}
BENCHMARK(BM_EvalResultRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

void BM_ViewportScreenshot(benchmark::State& state) {
    auto& s = setup();
    auto label = add_tab({.url = s.site.base_url() + "/shot", .forceChildLabel = "embed-bench-shot"});
    if (!label) return state.SkipWithError(label.error().c_str());
    wait_loaded(*label);
    (void)cdp_call(*label, "Emulation.setDeviceMetricsOverride",
                   {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}});
    bench::Latencies times;
    for (auto _ : state) times.time([&] { benchmark::DoNotOptimize(screenshot(*label, false)); });
    times.report(state);
    (void)close_tab(*label, false);
}
BENCHMARK(BM_ViewportScreenshot)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_TwentyTabsMemory(benchmark::State& state) {
    auto& s = setup();
    (void)Routes::instance().ensure({RouteKind::Direct}, {});
    for (auto _ : state) {
        long before = bench::status_kib(0, "VmRSS:");
        std::vector<std::string> labels;
        for (int i = 0; i < 20; ++i) {
            auto label = add_tab({.url = s.site.base_url() + "/t" + std::to_string(i)});
            if (label) labels.push_back(*label);
        }
        for (const auto& l : labels) wait_loaded(l);
        state.counters["app_rss_growth_MiB"] = double(bench::status_kib(0, "VmRSS:") - before) / 1024;
        state.counters["chromium_rss_MiB"] = double(group_rss_kib(*Routes::instance().pid({RouteKind::Direct}))) / 1024;
        for (const auto& l : labels) (void)close_tab(l, false);
    }
}
BENCHMARK(BM_TwentyTabsMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tarnlex::browser

