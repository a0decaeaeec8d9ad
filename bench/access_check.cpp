// The shell's access table: one check of a `plugin:` call against the resolved table (goal
// 2 µs), and building the application context with the table's resolution (goal 5 ms).
#include <benchmark/benchmark.h>

#include "shell/context.h"

namespace {

using namespace tarnlex;

const shell::ScopeFolders kFolders{"/home/u/.local/share/app", "/home/u/.cache/app", "/home/u"};

// The call the check meets most: a window query of the main window, then a scoped opener call
// (two grants) and a refused one from a browser window on a web page.
void BM_AccessCheck(benchmark::State& state) {
    auto ctx = shell::build_application_context(shell::EmbeddedAssets({}), kFolders);
    if (!ctx) return state.SkipWithError("context not built");
    const auto& table = (*ctx)->access;
    const platform::CallOrigin local{true, "tarnlex://localhost/index.html"};
    const platform::CallOrigin web{false, "https://example.com/some/page?q=1"};
    static const char* keys[] = {"plugin:window|inner_size", "plugin:opener|open_url", "plugin:window|set_title"};
    const char* key = keys[state.range(0)];
    const bool from_browser = state.range(0) == 2;
    for (auto _ : state) {
        auto d = from_browser ? table.check(key, "extbrowser-3", "extbrowser-3", web) : table.check(key, "main", "main", local);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_AccessCheck)->Arg(0)->Arg(1)->Arg(2);

void BM_ContextBuild(benchmark::State& state) {
    for (auto _ : state) {
        auto ctx = shell::build_application_context(shell::EmbeddedAssets({}), kFolders);
        if (!ctx) return state.SkipWithError("context not built");
        benchmark::DoNotOptimize(ctx);
    }
}
BENCHMARK(BM_ContextBuild)->Unit(benchmark::kMillisecond);

}  // namespace
