// The Claude Code provider over a store of 2,000 generated sessions (about 1 GB): a full listing
// (the first 64 KiB of each), a quick listing (directory entries only), and a case-insensitive
// search for a rare word against `rg -l -i` over the same folder. The store is generated into
// a temporary folder and removed when the run ends.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "providers/claude_code/claude_code_provider.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSessions = 2000;
constexpr std::size_t kSessionBytes = 512 * 1024;
// Mixed case on purpose: the searches below ask for the lowercase form, so they match only when
// case is ignored.
constexpr std::string_view kRareWord = "Zanzibarite";

// The generated store: <tmp>/tarnlex-bench-claude-<pid>/projects/<folder>/<id>.jsonl.
class Store {
public:
    Store() {
        root_ = fs::temp_directory_path() / fmt::format("tarnlex-bench-claude-{}", ::getpid());
        const fs::path projects = root_ / "projects";
        static const char* kWords[] = {"build", "parser", "window", "session", "thread", "cache", "render", "module",
                                       "socket", "commit", "branch", "layout", "buffer", "kernel", "vector", "query"};
        for (int i = 0; i < kSessions; ++i) {
            // Sessions spread over 40 projects, 50 in each; the folder name is the path with every
            // non-alphanumeric character turned into a dash, so session 47 lands in
            // -home-dev-project-7.
            const std::string project = fmt::format("/home/dev/project-{}", i % 40);
            std::string folder = project;
            for (char& c : folder)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
            fs::create_directories(projects / folder);
            std::ofstream out(projects / folder / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", i, i), std::ios::binary);
            std::size_t written = 0;
            // The size is checked only between turns, so a file ends on a whole user and assistant
            // pair, slightly above 512 KiB.
            for (int turn = 0; written < kSessionBytes; ++turn) {
                std::string prose;
                // The starting word shifts with session and turn, yet the text is the same on
                // every run: session 1, turn 2 starts at index 13, giving "kernel0 query..." no,
                // "kernel0 vector1 query2".
                for (int w = 0; w < 120; ++w) prose += fmt::format("{}{} ", kWords[(i * 7 + turn * 3 + w) % 16], w % 10);
                // By turn 40 more than 110 KB have been written, so the word lies beyond the 64
                // KiB that a full listing reads, and only a search of the whole file finds it.
                if ((i == 100 || i == 1000 || i == 1999) && turn == 40) prose += kRareWord;
                const json user{{"type", "user"}, {"cwd", project}, {"timestamp", "2026-01-01T00:00:00Z"},
                                {"message", {{"role", "user"}, {"content", prose}}}};
                const json assistant{
                    {"type", "assistant"}, {"timestamp", "2026-01-01T00:00:01Z"},
                    {"message", {{"content", {{{"type", "text"}, {"text", prose + prose}}, {{"type", "tool_use"}, {"name", "Read"}}}},
                                 {"usage", {{"input_tokens", 100}, {"output_tokens", 200}}}}}};
                for (const auto& line : {user, assistant}) {
                    const std::string text = tarnlex::core::dump_json(line);
                    out << text << '\n';
                    written += text.size() + 1;
                }
            }
        }
        ::setenv("CLAUDE_CONFIG_DIR", root_.c_str(), 1);
    }
    ~Store() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path projects() const { return root_ / "projects"; }

private:
    fs::path root_;
};

// Built on the first call and shared by all benchmarks; calling it ahead of the timed loop keeps
// generation out of the results.
Store& store() {
    static Store s;
    return s;
}

// Constructed before main, thus before Store sets CLAUDE_CONFIG_DIR; the benchmarks rely on the
// folder being looked up at call time.
const tarnlex::providers::claude_code::ClaudeCodeProvider kProvider;

void BM_FullListing(benchmark::State& state) {
    store();
    for (auto _ : state) {
        auto rows = kProvider.list_all_sessions();
        if (!rows || rows->size() != kSessions) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_FullListing)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QuickListing(benchmark::State& state) {
    store();
    for (auto _ : state) benchmark::DoNotOptimize(kProvider.list_sessions(""));
}
BENCHMARK(BM_QuickListing)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SearchRareWord(benchmark::State& state) {
    store();
    const std::string lower = "zanzibarite";
    for (auto _ : state) {
        auto hits = kProvider.search_sessions(lower, 50);
        // Three sessions hold the word, each in one user and one assistant message: 3 x 2 = 6. The
        // assistant text repeats it, but counts once.
        if (!hits || hits->size() != 6) state.SkipWithError("search did not find the six hits");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RipgrepFilesWithRareWord(benchmark::State& state) {
    store();
    tarnlex::core::Command rg = tarnlex::core::hidden_command("rg");
    rg.args = {"-l", "-i", "zanzibarite", store().projects().string()};
    for (auto _ : state) {
        auto out = tarnlex::core::run_hidden(rg, std::chrono::minutes(5));
        // rg exits with 1 when nothing matches, so a zero exit also shows that the word was found.
        if (!out || out->exit_code != 0) state.SkipWithError("rg failed or is missing");
    }
}
BENCHMARK(BM_RipgrepFilesWithRareWord)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
