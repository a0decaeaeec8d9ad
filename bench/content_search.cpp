// The transcript content search over 2,000 generated Claude Code transcripts (about 1 GB) for a
// rare word, a common word and a rare phrase of common words, each against `rg -i -l` over the
// same files. The store is generated into
// a temporary folder and removed when the run ends.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "transcripts/content_search.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace analysis = tarnlex::transcripts::claude_session_analysis;

constexpr int kTranscripts = 2000;
constexpr std::size_t kTranscriptBytes = 512 * 1024;
constexpr std::string_view kRareWord = "Zanzibarite";
constexpr std::string_view kCommonWord = "Parser";
// Its words are on every line, apart; the phrase itself only where it is planted.
constexpr std::string_view kRarePhrase = "window session thread";
// Every hit of the common word is wanted, not the first screenful.
constexpr std::size_t kAllHits = 100'000'000;

class Store {
public:
    Store() {
        root_ = fs::temp_directory_path() / fmt::format("tarnlex-bench-search-{}", ::getpid());
        static const char* kWords[] = {"build", "parser", "window", "session", "thread", "cache", "render", "module",
                                       "socket", "commit", "branch", "layout", "buffer", "kernel", "vector", "query"};
        for (int i = 0; i < kTranscripts; ++i) {
            const fs::path folder = root_ / "projects" / fmt::format("-home-dev-project-{}", i % 40);
            fs::create_directories(folder);
            std::ofstream out(folder / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", i, i), std::ios::binary);
            std::size_t written = 0;
            for (int turn = 0; written < kTranscriptBytes; ++turn) {
                std::string prose;
                // Mostly other words: "parser" only in every fourth turn, and mixed scripts.
                for (int w = 0; w < 120; ++w) {
                    int word = (i * 7 + turn * 3 + w) % 16;
                    if (word == 1 && turn % 4 != 0) word = 2;
                    prose += fmt::format("{}{} ", kWords[word], w % 10);
                }
                prose += "中文说明 ";
                if ((i == 100 || i == 1000 || i == 1999) && turn == 40) prose += fmt::format("{} Window Session Thread", kRareWord);
                const json user{{"type", "user"}, {"timestamp", "2026-01-01T00:00:00Z"},
                                {"message", {{"role", "user"}, {"content", prose}}}};
                const json assistant{{"type", "assistant"}, {"timestamp", "2026-01-01T00:00:01Z"},
                                     {"message", {{"content", {{{"type", "text"}, {"text", prose + prose}}}}}}};
                for (const auto& line : {user, assistant}) {
                    const std::string text = tarnlex::core::dump_json(line);
                    out << text << '\n';
                    written += text.size() + 1;
                }
            }
        }
    }
    ~Store() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path projects() const { return root_ / "projects"; }

private:
    fs::path root_;
};

Store& store() {
    static Store s;
    return s;
}

void search(benchmark::State& state, std::string_view word, std::size_t max_results) {
    const fs::path projects = store().projects();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = analysis::search_projects(projects, std::string(word), max_results);
        if (!found || found->empty()) state.SkipWithError("search failed or found nothing");
        else hits = found->size();
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void ripgrep(benchmark::State& state, std::string_view word) {
    const fs::path projects = store().projects();
    tarnlex::core::Command rg = tarnlex::core::hidden_command("rg");
    rg.args = {"-i", "-l", std::string(word), projects.string()};
    for (auto _ : state) {
        auto out = tarnlex::core::run_hidden(rg, std::chrono::minutes(5));
        if (!out || out->exit_code != 0) state.SkipWithError("rg failed or is missing");
    }
}

void BM_SearchRareWord(benchmark::State& state) { search(state, kRareWord, kAllHits); }
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_RipgrepRareWord(benchmark::State& state) { ripgrep(state, kRareWord); }
BENCHMARK(BM_RipgrepRareWord)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_SearchCommonWordAllHits(benchmark::State& state) { search(state, kCommonWord, kAllHits); }
BENCHMARK(BM_SearchCommonWordAllHits)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_SearchCommonWordFirst50(benchmark::State& state) { search(state, kCommonWord, 50); }
BENCHMARK(BM_SearchCommonWordFirst50)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_RipgrepCommonWord(benchmark::State& state) { ripgrep(state, kCommonWord); }
BENCHMARK(BM_RipgrepCommonWord)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_SearchRarePhrase(benchmark::State& state) { search(state, kRarePhrase, kAllHits); }
BENCHMARK(BM_SearchRarePhrase)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_RipgrepRarePhrase(benchmark::State& state) { ripgrep(state, kRarePhrase); }
BENCHMARK(BM_RipgrepRarePhrase)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
