// The project file searches over a generated tree of about 50,000 entries (the walk's budget),
// with dependency and build folders beside the sources, each against ripgrep on the same tree:
// file search against `rg --files` filtered by name, symbol references against `rg -n -w`. Also
// a listing of 10,000 entries, and the memory a link preview of a 9 MiB chunked page costs. The
// tree is generated into a temporary folder and removed when the run ends. The listing's anchor
// is the folder read with one stat per entry alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/text.h"
#include "files/local_files.h"
#include "files/project_search.h"
#include "files/url_preview.h"
#include "support/http_stub.h"

#include "proc_status.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 400;          // src/m<i>/<j>/ ...
constexpr int kFilesPerFolder = 117;   // 46,800 source files: with their folders, within the walk's budget
constexpr int kListed = 10'000;
constexpr std::string_view kNameQuery = "needle";
constexpr std::string_view kSymbol = "renderWidget";
const char* kIgnoredPresent[] = {"node_modules", "target", "dist", ".git", "build"};

// TARNLEX_BENCH_TREE_DIR keeps the tree in that folder (made once, never removed), so a
// whole-process comparison can run one search at a time against it (see search_once_when_asked).
class Tree {
public:
    Tree() {
        const char* kept = std::getenv("TARNLEX_BENCH_TREE_DIR");
        keep_ = kept && *kept;
        root_ = keep_ ? fs::path(kept) : fs::temp_directory_path() / fmt::format("tarnlex-bench-files-{}", ::getpid());
        if (keep_ && fs::exists(root_ / "listed")) return;
        static const char* kExt[] = {"ts", "rs", "py", "go", "java", "cpp"};
        int made = 0;
        for (int i = 0; i < kFolders; ++i) {
            const fs::path folder = root_ / "project/src" / fmt::format("m{}", i / 20) / fmt::format("p{}", i);
            fs::create_directories(folder);
            for (int j = 0; j < kFilesPerFolder; ++j, ++made) {
                const char* ext = kExt[(i + j) % 6];
                const std::string name = (made % 997 == 0) ? fmt::format("needle_{}.{}", j, ext) : fmt::format("file_{}.{}", j, ext);
                std::ofstream out(folder / name, std::ios::binary);
                for (int line = 0; line < 40; ++line) {
                    if ((made % 100 == 0) && line == 20) out << "    const view = renderWidget(props, 中文);\n";
                    else out << fmt::format("    let value{} = compute_{}(input, {}); // step {}\n", line, (made + line) % 97, line, j);
                }
            }
        }
        // Dependency and build folders the walk never enters (ripgrep is told the same names).
        for (const char* ignored : kIgnoredPresent)
            for (int k = 0; k < 2000; ++k) {
                const fs::path folder = root_ / "project" / ignored / fmt::format("d{}", k / 100);
                fs::create_directories(folder);
                std::ofstream(folder / fmt::format("needle_{}.js", k)) << "renderWidget();\n";
            }
        fs::create_directories(root_ / "listed");
        for (int k = 0; k < kListed; ++k) std::ofstream(root_ / "listed" / fmt::format("entry_{}.txt", k)) << "";
    }
    ~Tree() {
        std::error_code ec;
        if (!keep_) fs::remove_all(root_, ec);
    }
    // The project: sources beside the ignored folders.
    std::string root() const { return (root_ / "project").string(); }
    std::string listed() const { return (root_ / "listed").string(); }

private:
    fs::path root_;
    bool keep_ = false;
};

Tree& tree() {
    static Tree t;
    return t;
}

tarnlex::core::Command ripgrep(std::vector<std::string> args) {
    tarnlex::core::Command rg = tarnlex::core::hidden_command("rg");
    for (const char* ignored : kIgnoredPresent) {
        rg.args.push_back("-g");
        rg.args.push_back(fmt::format("!{}/", ignored));
    }
    rg.args.push_back("--hidden");
    for (auto& a : args) rg.args.push_back(std::move(a));
    return rg;
}

void BM_SearchProjectFiles(benchmark::State& state) {
    const std::string root = tree().root();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = tarnlex::files::search_project_files(root, std::string(kNameQuery), 500);
        if (!found || found->empty()) return state.SkipWithError("the search failed or found nothing");
        hits = found->size();
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchProjectFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

// `rg --files` over the same tree, its output filtered by the name as a pipe to grep would.
void BM_RipgrepFilesByName(benchmark::State& state) {
    auto rg = ripgrep({"--files", tree().root()});
    std::size_t hits = 0;
    for (auto _ : state) {
        auto out = tarnlex::core::run_hidden(rg, std::chrono::minutes(2));
        if (!out || out->exit_code != 0) return state.SkipWithError("rg failed or is missing");
        hits = 0;
        std::string_view text = out->stdout_data;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            if (tarnlex::core::ascii_lower(text.substr(start, end - start)).find(kNameQuery) != std::string::npos) ++hits;
            start = end + 1;
        }
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_RipgrepFilesByName)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindSymbolReferences(benchmark::State& state) {
    const std::string root = tree().root();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = tarnlex::files::find_symbol_references(root, std::string(kSymbol), 500);
        if (!found || found->empty()) return state.SkipWithError("the search failed or found nothing");
        hits = found->size();
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_FindSymbolReferences)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RipgrepWord(benchmark::State& state) {
    auto rg = ripgrep({"-n", "-w", std::string(kSymbol), tree().root()});
    for (auto _ : state) {
        auto out = tarnlex::core::run_hidden(rg, std::chrono::minutes(2));
        if (!out || out->exit_code != 0) return state.SkipWithError("rg failed or is missing");
    }
}
BENCHMARK(BM_RipgrepWord)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindSymbolDefinitions(benchmark::State& state) {
    const std::string root = tree().root();
    for (auto _ : state) {
        auto found = tarnlex::files::find_symbol_definitions(root, std::string(kSymbol), 200);
        if (!found) return state.SkipWithError("the search failed");
    }
}
BENCHMARK(BM_FindSymbolDefinitions)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListDirectory10k(benchmark::State& state) {
    const std::string folder = tree().listed();
    for (auto _ : state) {
        auto entries = tarnlex::files::list_dir_entries(folder);
        if (!entries || entries->size() != static_cast<std::size_t>(kListed)) return state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_ListDirectory10k)->Unit(benchmark::kMillisecond)->Iterations(20);

// The anchor of the listing: what the kernel must do for it and nothing else, the folder read and
// one stat per entry (the size of a file is in no directory record).
void BM_ListDirectory10kReadAndStatOnly(benchmark::State& state) {
    const std::string folder = tree().listed();
    for (auto _ : state) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return state.SkipWithError("opendir failed");
        std::size_t entries = 0;
        while (dirent* e = ::readdir(dir)) {
            struct stat st {};
            if (e->d_name[0] != '.' && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++entries;
        }
        ::closedir(dir);
        if (entries != static_cast<std::size_t>(kListed)) return state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_ListDirectory10kReadAndStatOnly)->Unit(benchmark::kMillisecond)->Iterations(20);

long status_kib(const char* field) { return tarnlex::bench::status_kib(0, field); }

// The page is served by a child process, and the preview runs in a fresh process of this program
// that does nothing else (see preview_once_when_asked): the growth of its peak over its resident
// size just before the preview is the preview's own memory.
void BM_UrlPreviewChunked9MiBPeakRssGrowth(benchmark::State& state) {
    int ready[2];
    if (::pipe(ready) != 0) return state.SkipWithError("pipe failed");
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ready[0]);
        tarnlex::testing::HttpStub stub([](const tarnlex::testing::StubRequest&) {
            return tarnlex::testing::StubResponse{200, std::string(9 * 1024 * 1024, 'a'), {{"Transfer-Encoding", "chunked"}}};
        });
        const unsigned short port = stub.port();
        (void)!::write(ready[1], &port, sizeof port);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    unsigned short port = 0;
    if (::read(ready[0], &port, sizeof port) != sizeof port) return state.SkipWithError("the page server did not start");
    ::close(ready[0]);
    tarnlex::core::Command once = tarnlex::core::hidden_command("/proc/self/exe");
    once.set_env("TARNLEX_BENCH_PREVIEW_ONCE", fmt::format("http://127.0.0.1:{}/page", port));
    double growth_mib = 0;
    for (auto _ : state) {
        auto out = tarnlex::core::run_hidden(once, std::chrono::minutes(1));
        if (!out || out->exit_code != 0) {
            state.SkipWithError("the preview process failed");
            break;
        }
        growth_mib = std::stod(out->stdout_data) / 1024.0;
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    state.counters["peak_rss_growth_MiB"] = growth_mib;
}
BENCHMARK(BM_UrlPreviewChunked9MiBPeakRssGrowth)->Unit(benchmark::kMillisecond)->Iterations(3);

// TARNLEX_BENCH_PREVIEW_ONCE=<url>: one preview that must be stopped as too large; prints the
// growth of the peak resident size in KiB and ends the process.
const bool kPreviewedOnce = [] {
    const char* url = std::getenv("TARNLEX_BENCH_PREVIEW_ONCE");
    if (!url || !*url) return false;
    const tarnlex::files::PreviewOptions loopback{.allow_private_addresses = true};
    // A first, small request warms the client's libraries, so their pages are not counted.
    (void)tarnlex::files::fetch_url_preview("http://127.0.0.1:1/", loopback);
    const long before = status_kib("VmRSS:");
    auto preview = tarnlex::files::fetch_url_preview(url, loopback);
    const long peak = status_kib("VmHWM:");
    if (preview || preview.error() != "页面过大，已跳过预览") ::_exit(1);
    std::printf("%ld\n", peak - before);
    std::fflush(stdout);
    ::_exit(0);
}();

// TARNLEX_BENCH_SEARCH_ONCE=files|refs: one search over the kept tree, its hit count printed,
// and the process ends before any benchmark runs; for timing the search as a whole process.
const bool kSearchedOnce = [] {
    const char* which = std::getenv("TARNLEX_BENCH_SEARCH_ONCE");
    if (!which || !*which) return false;
    const std::string root = tree().root();
    std::size_t hits = 0;
    if (std::string_view(which) == "files") hits = tarnlex::files::search_project_files(root, std::string(kNameQuery), 500)->size();
    else hits = tarnlex::files::find_symbol_references(root, std::string(kSymbol), 500)->size();
    std::printf("%zu\n", hits);
    std::fflush(stdout);
    ::_exit(0);
}();

}  // namespace
