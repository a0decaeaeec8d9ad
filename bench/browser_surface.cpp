// The tab surface under a private X server: an animated 1280×800 page painted in the host window
// (painted frames per second, main-loop time per frame), a click pressed through X into the page
// (press sent to the page's mousedown, on one clock: the page's epoch time), and ten tabs parked
// (this process's resident memory before and after: parked tabs keep no pictures).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <unistd.h>

#include "browser/labels.h"
#include "browser/page.h"
#include "browser/routes.h"
#include "browser/tab_pictures.h"
#include "browser/tabs.h"
#include "browser/keyboard.h"
#include "platform/main_loop.h"
#include "platform/tab_surface.h"
#include "platform/window.h"
#include "proc_status.h"
#include "browser/host_surfaces.h"
#include "shell/xvfb.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tarnlex::browser {
namespace {

using namespace std::chrono_literals;

// The canvas changes on every animation frame, so there is always a new picture to paint: at t =
// 200 the hue is 200 and the box stands at 1400 % 1180 = 220. __press is 0 until a mousedown
// stores its time in epoch milliseconds.
constexpr std::string_view kAnimated = R"(<!doctype html><html><body style="margin:0">
<canvas id="c" width="1280" height="800" style="display:block"></canvas><script>
const c = document.getElementById('c').getContext('2d');
let t = 0;
window.__press = 0;
addEventListener('mousedown', () => { __press = performance.timeOrigin + performance.now(); });
(function draw() {
  t++;
  c.fillStyle = `hsl(${t % 360}, 80%, 50%)`; c.fillRect(0, 0, 1280, 800);
  c.fillStyle = '#fff'; c.fillRect((t * 7) % 1180, 300, 100, 100);
  c.font = '40px sans-serif'; c.fillText('frame ' + t, 40, 80);
  requestAnimationFrame(draw);
})();
</script></body></html>)";

// Uses the system clock because the page's timeOrigin + now() also counts from the epoch; a steady
// clock has another origin and could not be subtracted from it.
double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds the whole chain once: X server, display, host window, routes, then one animated tab that
// has already painted. A step that fails stores its reason in `error` and ends the constructor, so
// each benchmark has to check `error` before it uses the tab. The X server is the first member and
// is therefore destroyed last.
struct Setup {
    testing::Xvfb x;
    testing::TempDir dir;
    testing::HttpStub site{[](const testing::StubRequest&) {
        return testing::StubResponse{200, std::string(kAnimated), {{"Content-Type", "text/html"}}};
    }};
    std::string label = "embed-bench-surface";
    std::string error;
    Setup() {
        if (x.display().empty()) {
            error = "no X server: " + x.error();
            return;
        }
        ::setenv("DISPLAY", x.display().c_str(), 1);
        // Has to follow the setting of DISPLAY, so that the private server is the one opened.
        if (auto ready = platform::init_display(); !ready) {
            error = ready.error();
            return;
        }
        platform::WindowOptions host;
        host.label = std::string(kHostWindowLabel);
        host.url = "about:blank";
        host.width = 1280;
        host.height = 870;  // the 70-pixel bar and a 1280×800 tab
        host.center = false;
        // With the window at the screen's origin, the click benchmark can use window coordinates
        // as screen coordinates.
        host.x = 0;
        host.y = 0;
        host.disable_gpu = true;
        (void)platform::create_window(host);
        platform::pump_main_loop(10s, [] { return platform::grab_window_pixels(kHostWindowLabel).has_value(); });
        // The number is derived from the process id, so that two runs at once seldom share it:
        // process 12345 gives 300 + 345 = 645.
        Routes::instance().configure({dir.path(), static_cast<std::uint16_t>(300 + ::getpid() % 3000), true, ::geteuid() == 0});
        set_tab_surfaces(std::make_shared<testing::HostTabSurfaces>());
        install_tab_handlers();
        // Adding, activating and closing tabs all go through run_off_main in this benchmark; a new
        // one should call them the same way.
        auto added = testing::run_off_main([&] { return add_tab({.url = site.base_url() + "/anim", .forceChildLabel = label}); });
        if (!added) {
            error = added.error();
            return;
        }
        testing::run_off_main([&] { return wait_for(label, {.url_contains = "/anim", .timeout_ms = 30'000}).has_value(); });
        // Some frames are painted before any timing starts, which keeps the page's start-up out of
        // the results.
        platform::pump_main_loop(30s, [&] { return platform::surface_stats(label).frames_painted > 10; });
    }
    // Tabs are closed while their routes still run; the routes are stopped after that.
    ~Setup() {
        testing::run_off_main([] {
            for (const auto& t : collect_tabs().tabs) (void)close_tab(t.childLabel, false);
            return true;
        });
        Routes::instance().stop_all();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// The counters are differences between two readings of the surface's running totals, so frames
// painted during the setup do not count.
void BM_PaintedFramesOfAnAnimatedPage(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    auto before = platform::surface_stats(s.label);
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto painted = platform::surface_stats(s.label).frames_painted;
        // One iteration lasts until at least one more frame has been painted, or two seconds if
        // none comes.
        platform::pump_main_loop(2s, [&] { return platform::surface_stats(s.label).frames_painted > painted; });
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto after = platform::surface_stats(s.label);
    auto frames = static_cast<double>(after.frames_painted - before.frames_painted);
    state.counters["painted_per_s"] = frames / seconds;
    // Nanoseconds become milliseconds per frame: 600,000,000 ns over 300 frames is 2 ms. With no
    // frame painted it reports 0 instead of dividing by zero.
    state.counters["main_loop_ms_per_frame"] = frames > 0 ? (after.main_loop_ns - before.main_loop_ns) / 1e6 / frames : 0;
    state.counters["received_per_s"] = (after.frames_received - before.frames_received) / seconds;
    state.counters["frame_w"] = after.frame_width;
    state.counters["frame_h"] = after.frame_height;
}
BENCHMARK(BM_PaintedFramesOfAnAnimatedPage)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The latency is the page's own mousedown stamp minus the time just before the press. The polling
// that fetches the stamp adds nothing to it: sent at 1000, stamped at 1012.5 and read at 1030
// gives 12.5 ms.
void BM_ClickThroughTheSurfaceToThePageEvent(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    Display* display = XOpenDisplay(s.x.display().c_str());
    if (!display) return state.SkipWithError("no X connection");
    // Aims at the middle of the page: 640 is half of 1280, and 470 is the 70-pixel bar plus half
    // of 800.
    XTestFakeMotionEvent(display, -1, 640, 470, CurrentTime);
    XFlush(display);
    std::vector<double> latencies;
    for (auto _ : state) {
        (void)cdp_eval_json(s.label, "__press = 0");
        // Read after __press is reset, so that the reset's round trip is not part of the latency.
        const double sent = epoch_ms();
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XFlush(display);
        double seen = 0;
        platform::pump_main_loop(5s, [&] {
            auto v = cdp_eval_json(s.label, "__press");
            // A failed evaluation or a value that is no number counts as 0, and the polling goes
            // on.
            seen = v && v->is_number() ? v->get<double>() : 0;
            return seen > 0;
        });
        // Released even when the press was not seen, since the next iteration's press needs a
        // button that is up.
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
        // The condition is never true, so this pumps for the full 50 ms and keeps one click apart
        // from the next.
        platform::pump_main_loop(50ms, [] { return false; });
        if (seen > 0) latencies.push_back(seen - sent);
    }
    XCloseDisplay(display);
    if (latencies.empty()) return state.SkipWithError("no click reached the page");
    std::sort(latencies.begin(), latencies.end());
    // Both indexes stay below the size: 40 samples give 20 and 36, a single sample gives 0 twice.
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
}
BENCHMARK(BM_ClickThroughTheSurfaceToThePageEvent)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TenParkedTabs(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        const long before = bench::status_kib(0, "VmRSS:");
        std::vector<std::string> labels;
        for (int i = 0; i < 10; ++i) {
            auto label = "embed-bench-park-" + std::to_string(i);
            auto added = testing::run_off_main([&] { return add_tab({.url = s.site.base_url() + "/anim", .forceChildLabel = label}); });
            if (added) labels.push_back(label);
            // Each tab has to paint a few frames before the next one opens, so that it has had a
            // picture to give up when parked.
            platform::pump_main_loop(30s, [&] { return platform::surface_stats(label).frames_painted > 3; });
        }
        // Back to the first tab: the ten are parked.
        testing::run_off_main([&] { return activate_tab(s.label).has_value(); });
        bool settled = false;
        // The memory and the held frames are read after this callback, so that picture work still
        // under way is not counted.
        after_tab_pictures([&] { settled = true; });
        platform::pump_main_loop(30s, [&] { return settled; });
        std::size_t holding = 0;
        for (const auto& l : labels) holding += platform::surface_stats(l).holds_frame ? 1 : 0;
        const long after = bench::status_kib(0, "VmRSS:");
        state.counters["rss_growth_mib"] = (after - before) / 1024.0;
        state.counters["parked_holding_frames"] = static_cast<double>(holding);
        for (const auto& l : labels) testing::run_off_main([&] { return close_tab(l, false).has_value(); });
    }
}
// Runs once, because memory freed by a first round may stay with the process and make a second
// round's growth look smaller.
BENCHMARK(BM_TenParkedTabs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnlex::browser
