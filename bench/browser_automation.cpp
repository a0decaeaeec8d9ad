// Page automation on loopback pages: the snapshot of a 10,000-element page, click round trips,
// typing 1,000 characters, and a page's 200 requests without and with 100 mock rules: none
// matching (the browser pauses none, but its interceptor sees each), and the last one matching
// every request and letting it pass (each paused and answered); beside them, Chromium's own
// interception alone, switched on by a bare connection with one pattern that matches nothing,
// for the share of the mocked load's cost that is the browser's. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to compare the loads
// under the same machine load.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "browser/cdp_conversation.h"
#include "browser/fake_surfaces.h"
#include "browser/keyboard.h"
#include "browser/mock.h"
#include "browser/page.h"
#include "browser/pointer.h"
#include "browser/readout.h"
#include "browser/routes.h"
#include "browser/tabs.h"
#include "latencies.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

std::string big_page() {
    std::string html = "<html><body><button id=go style='width:120px;height:40px'>Go</button><textarea id=t></textarea>";
    for (int i = 0; i < 10'000; ++i) html += "<div>item " + std::to_string(i) + "</div>";
    return html + "</body></html>";
}

struct Setup {
    testing::TempDir dir;
    testing::HttpStub site{[](const testing::StubRequest& r) {
        if (r.target == "/big") return testing::StubResponse{200, big_page(), {{"Content-Type", "text/html"}}};
        return testing::StubResponse{200, "ok", {{"Content-Type", "text/plain"}}};
    }};
    std::string label = "embed-bench";
    Setup() {
        Routes::instance().configure({dir.path(), static_cast<std::uint16_t>(300 + ::getpid() % 3000), true, ::geteuid() == 0});
        set_tab_surfaces(std::make_shared<testing::FakeSurfaces>());
        install_tab_handlers();
        (void)add_tab({.url = site.base_url() + "/big", .forceChildLabel = label});
        (void)wait_for(label, {.url_contains = "/big", .timeout_ms = 30'000});
        (void)wait_for(label, {.timeout_ms = 30'000});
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

void BM_Snapshot10000Elements(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state)
        if (!snapshot(s.label)) state.SkipWithError("snapshot failed");
}
BENCHMARK(BM_Snapshot10000Elements)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_ClickRoundTrip(benchmark::State& state) {
    auto& s = setup();
    bench::Latencies times;
    for (auto _ : state)
        times.time([&] {
            if (!click(s.label, "#go")) state.SkipWithError("click failed");
        });
    times.report(state);
}
BENCHMARK(BM_ClickRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_Type1000Characters(benchmark::State& state) {
    auto& s = setup();
    const std::string text(1000, 'k');
    for (auto _ : state)
        if (!type_text(s.label, "#t", text)) state.SkipWithError("typing failed");
}
BENCHMARK(BM_Type1000Characters)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

constexpr std::string_view kTwoHundredRequests =
    "Promise.all(Array.from({length:200},function(_,i){return fetch('/r'+i+'?'+Math.random()).then(function(r){return r.text()})})).then(function(){return true})";

void BM_LoadTwoHundredRequests(benchmark::State& state) {
    auto& s = setup();
    // Mocking off (the runs may be interleaved with the mocked ones).
    if (!network_mock(s.label, {}, false)) state.SkipWithError("mock failed");
    for (auto _ : state)
        if (!cdp_evaluate(s.label, kTwoHundredRequests)) state.SkipWithError("load failed");
}
BENCHMARK(BM_LoadTwoHundredRequests)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void load_with_mock_rules(benchmark::State& state, bool last_passes_all) {
    auto& s = setup();
    std::vector<nlohmann::json> rules;
    for (int i = 0; i < 100; ++i) rules.push_back({{"urlPattern", "*/never-" + std::to_string(i) + "*"}, {"action", "fulfill"}});
    if (last_passes_all) rules.back() = {{"urlPattern", "*/r*"}, {"action", "continue"}};
    if (!network_mock(s.label, rules, true)) state.SkipWithError("mock failed");
    // The interceptor attaches in the background: one load before the timed ones.
    (void)cdp_evaluate(s.label, kTwoHundredRequests);
    for (auto _ : state)
        if (!cdp_evaluate(s.label, kTwoHundredRequests)) state.SkipWithError("load failed");
}

void BM_LoadTwoHundredRequestsWith100MockRules(benchmark::State& state) { load_with_mock_rules(state, false); }
BENCHMARK(BM_LoadTwoHundredRequestsWith100MockRules)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_LoadTwoHundredRequestsEachPausedAndPassed(benchmark::State& state) { load_with_mock_rules(state, true); }
BENCHMARK(BM_LoadTwoHundredRequestsEachPausedAndPassed)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_LoadTwoHundredRequestsUnderBareInterception(benchmark::State& state) {
    auto& s = setup();
    if (!network_mock(s.label, {}, false)) return state.SkipWithError("mock failed");
    auto address = cdp_connect(s.label);
    if (!address) return state.SkipWithError(address.error().c_str());
    auto bare = CdpConversation::open(*address, Clock::now() + std::chrono::seconds(10));
    if (!bare) return state.SkipWithError(bare.error().c_str());
    nlohmann::json patterns = nlohmann::json::array({{{"urlPattern", "*/never-0*"}}});
    if (!(*bare)->call("Fetch.enable", {{"patterns", patterns}}, Clock::now() + std::chrono::seconds(10)))
        return state.SkipWithError("Fetch.enable failed");
    (void)cdp_evaluate(s.label, kTwoHundredRequests);
    for (auto _ : state)
        if (!cdp_evaluate(s.label, kTwoHundredRequests)) state.SkipWithError("load failed");
    (void)(*bare)->call("Fetch.disable", nlohmann::json::object(), Clock::now() + std::chrono::seconds(10));
}
BENCHMARK(BM_LoadTwoHundredRequestsUnderBareInterception)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace tarnlex::browser
