// The transcript content search over 2,000 generated Claude Code transcripts (about 1 GB) for a
// rare word, a common word and a rare phrase of common words, each against `rg -i -l` over the
// same files. The store is generated into
// a temporary folder and removed when the run ends.
//
// Then queries as a person types them (phrases, the marks' words, escaped characters, accents)
// over the seeded corpus of bench/usage_corpus.py, each timed beside `rg -i -l -F` in the same run
// (their ratio is the figure: the machine may be busy), for one page of hits as the sessions view
// asks; words of the lines' other members (no message text holds them) beside that floor too;
// what no search that finds nothing can go below (every byte read and nothing done with it); and
// the peak memory a search for a word on nearly every line adds, in a fresh process. The queries
// run as the application runs them, with the transcripts' summaries made (after the first search,
// in the background); the rows of the other members' words give the first search too, before any
// summary is made, and one row the time it takes to make them all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "latencies.h"
#include "proc_status.h"
#include "transcripts/content_search.h"
#include "transcripts/limits.h"
#include "transcripts/text_summaries.h"
#include "usage_corpus.h"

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

// The sessions view asks for this many hits at a time.
constexpr std::size_t kPageHits = 200;

const fs::path& usage_projects() {
    static const fs::path projects = [] {
        const fs::path home = tarnlex::bench::generated_corpus("tree", {});
        tarnlex::bench::warm_page_cache(home / ".claude/projects");
        return home / ".claude/projects";
    }();
    return projects;
}

// The summaries of the usage corpus in a folder of their own, removed when the run ends.
class SummaryFolder {
public:
    SummaryFolder() : root_(fs::temp_directory_path() / fmt::format("tarnlex-bench-summaries-{}", ::getpid())) {}
    ~SummaryFolder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

const fs::path& summary_root() {
    static const SummaryFolder folder;
    return folder.root();
}

// Made as the application makes them: after a first search, in the background.
tarnlex::transcripts::TextSummaries& usage_summaries() {
    static tarnlex::transcripts::TextSummaries summaries(summary_root() / "made");
    static const bool made = [] {
        (void)analysis::search_projects(usage_projects(), "first search", kPageHits, std::nullopt, &summaries);
        summaries.wait_idle();
        return true;
    }();
    (void)made;
    return summaries;
}

// What a search that finds nothing cannot go below: every byte of every transcript taken once on
// the search's threads in its blocks and nothing done with them, beside `rg -i -l` for the key
// word, which stops at the key on each file's first line and so reads a small part of the bytes.
// `mapped` takes them through memory maps instead, touching each page once.
std::size_t read_whole(const fs::path& path, char* block) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t total = 0;
    for (ssize_t got; (got = ::read(fd, block, tarnlex::transcripts::limits::kSearchReadBlock)) > 0;) {
        total += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < tarnlex::transcripts::limits::kSearchReadBlock) break;
    }
    ::close(fd);
    return total;
}

std::size_t map_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    std::size_t touched = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const volatile char* bytes = static_cast<const char*>(map);
            for (std::size_t at = 0; at < size; at += 4096) touched += static_cast<unsigned char>(bytes[at]) != 0;
            ::munmap(map, size);
        }
    }
    ::close(fd);
    return touched;
}

// Every byte of every file taken once on the search's threads in its blocks (or through maps);
// what was taken, so nothing is optimised away.
std::size_t take_every_byte(const std::vector<fs::path>& files, bool mapped) {
    std::atomic<std::size_t> next{0}, taken{0};
    auto work = [&] {
        auto block = std::make_unique_for_overwrite<char[]>(tarnlex::transcripts::limits::kSearchReadBlock);
        std::size_t mine = 0;
        for (std::size_t k; (k = next++) < files.size();) mine += mapped ? map_whole(files[k]) : read_whole(files[k], block.get());
        taken += mine;
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < analysis::search_threads(); ++t) pool.emplace_back(work);
    work();
    return taken;
}

std::vector<fs::path> transcripts_of(const fs::path& projects) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(projects))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

// One query, five times each way: the search for one page of hits and `rg -i -l -F` (the query
// as a fixed string, since a phrase is no pattern) over the same folder, rg as a person runs it
// (a thread for each core it may run on).
// With `floor`, the floor below is taken in turn with them and its ratio printed too, rg on as
// many threads as the search (`-j`) and the first search, with no summary made yet, beside them.
void query_beside_rg(benchmark::State& state, std::string query, bool with_floor = false) {
    const fs::path& projects = usage_projects();
    auto& summaries = usage_summaries();
    tarnlex::core::Command rg = tarnlex::core::hidden_command("rg");
    rg.args = {"-i", "-l", "-F", "--", query, projects.string()};
    tarnlex::core::Command rg_as_many = rg;
    rg_as_many.args.insert(rg_as_many.args.begin(), {"-j", std::to_string(analysis::search_threads())});
    const std::vector<fs::path> files = with_floor ? transcripts_of(projects) : std::vector<fs::path>{};
    tarnlex::bench::Latencies ours, theirs, theirs_as_many, floor, first;
    std::size_t hits = 0, taken = 0;
    auto run_rg = [&](const tarnlex::core::Command& command) {
        auto out = tarnlex::core::run_hidden(command, std::chrono::minutes(5));
        if (!out || (out->exit_code != 0 && out->exit_code != 1)) state.SkipWithError("rg failed or is missing");
    };
    for (auto _ : state) {
        if (with_floor) floor.time([&] { taken += take_every_byte(files, false); });
        ours.time([&] {
            auto found = analysis::search_projects(projects, query, kPageHits, std::nullopt, &summaries);
            if (!found) state.SkipWithError(found.error().c_str());
            else hits = found->size();
        });
        if (with_floor) {
            // Gone before it makes any: the next first search finds none either.
            std::error_code ec;
            fs::remove_all(summary_root() / "first", ec);
            tarnlex::transcripts::TextSummaries none_yet(summary_root() / "first");
            first.time([&] {
                auto found = analysis::search_projects(projects, query, kPageHits, std::nullopt, &none_yet);
                if (!found || found->size() != hits) state.SkipWithError("the first search found other hits");
            });
        }
        theirs.time([&] { run_rg(rg); });
        if (with_floor) theirs_as_many.time([&] { run_rg(rg_as_many); });
    }
    state.counters["search_p50_ms"] = ours.median();
    state.counters["rg_p50_ms"] = theirs.median();
    state.counters["ratio"] = theirs.median() > 0 ? ours.median() / theirs.median() : 0;
    state.counters["hits"] = static_cast<double>(hits);
    if (with_floor) {
        benchmark::DoNotOptimize(taken);
        state.counters["floor_p50_ms"] = floor.median();
        state.counters["to_floor"] = floor.median() > 0 ? ours.median() / floor.median() : 0;
        state.counters["first_p50_ms"] = first.median();
        state.counters["first_to_floor"] = floor.median() > 0 ? first.median() / floor.median() : 0;
        state.counters["threads"] = analysis::search_threads();
        state.counters["rg_same_threads_p50_ms"] = theirs_as_many.median();
        state.counters["ratio_same_threads"] = theirs_as_many.median() > 0 ? ours.median() / theirs_as_many.median() : 0;
    }
}

#define TARNLEX_QUERY_BENCH(name, query)                                                    \
    void BM_Query##name(benchmark::State& state) { query_beside_rg(state, query); }         \
    BENCHMARK(BM_Query##name)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime()

TARNLEX_QUERY_BENCH(PhraseAbsent, "sftp tunnel archive memory");
TARNLEX_QUERY_BENCH(PhraseOfCorpusWords, "parser thread cache");
TARNLEX_QUERY_BENCH(MarkWords, "工具");
TARNLEX_QUERY_BENCH(ToolNameAndMark, "bash]");
TARNLEX_QUERY_BENCH(LeadingBlank, " merge sum");
TARNLEX_QUERY_BENCH(EscapedQuotes, "\"quoted\" \\ back");
TARNLEX_QUERY_BENCH(Accents, "ünïcode émoji");
TARNLEX_QUERY_BENCH(ChineseWords, "模型 统计");
// A word every line holds as a key and none as text.
TARNLEX_QUERY_BENCH(KeyName, "sessionid");
// Words the lines' other members hold on every line and no message text does: `userType`'s
// value, the branch, a model id, the `type` and `role` of a user's line: each beside the floor
// below as well, taken in turn with it.
#define TARNLEX_METADATA_QUERY_BENCH(name, query)                                            \
    void BM_Query##name(benchmark::State& state) { query_beside_rg(state, query, true); }  \
    BENCHMARK(BM_Query##name)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime()
TARNLEX_METADATA_QUERY_BENCH(MetadataUserType, "external");
TARNLEX_METADATA_QUERY_BENCH(MetadataBranch, "main");
TARNLEX_METADATA_QUERY_BENCH(MetadataModel, "claude-sonnet-4-5-20250929");
TARNLEX_METADATA_QUERY_BENCH(MetadataRole, "user");

void BM_QueryKeyNameFloor(benchmark::State& state, bool mapped) {
    const fs::path& projects = usage_projects();
    const std::vector<fs::path> files = transcripts_of(projects);
    tarnlex::core::Command rg = tarnlex::core::hidden_command("rg");
    rg.args = {"-i", "-l", "-F", "--", "sessionid", projects.string()};
    tarnlex::bench::Latencies floor, theirs;
    std::atomic<std::size_t> taken{0};
    for (auto _ : state) {
        floor.time([&] { taken += take_every_byte(files, mapped); });
        theirs.time([&] {
            auto out = tarnlex::core::run_hidden(rg, std::chrono::minutes(5));
            if (!out || out->exit_code != 0) state.SkipWithError("rg failed or is missing");
        });
    }
    benchmark::DoNotOptimize(taken.load());
    state.counters["floor_p50_ms"] = floor.median();
    state.counters["rg_p50_ms"] = theirs.median();
    state.counters["ratio"] = theirs.median() > 0 ? floor.median() / theirs.median() : 0;
}
BENCHMARK_CAPTURE(BM_QueryKeyNameFloor, read, false)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_QueryKeyNameFloor, mapped, true)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Every summary of the usage corpus made from nothing, as the background makes them after the
// first search (there at the lowest priority), beside the floor of reading every transcript once.
void BM_SummariesMadeFromNothing(benchmark::State& state) {
    const fs::path& projects = usage_projects();
    const std::vector<fs::path> files = transcripts_of(projects);
    tarnlex::bench::Latencies made, floor;
    std::size_t taken = 0;
    for (auto _ : state) {
        const fs::path folder = summary_root() / "from-nothing";
        std::error_code ec;
        fs::remove_all(folder, ec);
        tarnlex::transcripts::TextSummaries summaries(folder);
        made.time([&] {
            summaries.refresh(projects, files, files);
            summaries.wait_idle();
        });
        floor.time([&] { taken += take_every_byte(files, false); });
    }
    benchmark::DoNotOptimize(taken);
    state.counters["made_p50_ms"] = made.median();
    state.counters["floor_p50_ms"] = floor.median();
}
BENCHMARK(BM_SummariesMadeFromNothing)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One line of a megabyte whose 50,000 members outside the message each hold the word, as the walk
// over a line's members meets it once for all of them, beside `rg -i -l -F`.
void BM_QueryOneLineOfManyMembers(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / fmt::format("tarnlex-bench-members-{}", ::getpid());
    fs::create_directories(root / "projects/-p");
    {
        std::ofstream out(root / "projects/-p/s.jsonl", std::ios::binary);
        out << '{';
        for (int i = 0; i < 50'000; ++i) out << fmt::format(R"("m{}":"external",)", i);
        out << R"("type":"user","message":{"content":"no word here"}})" << '\n';
    }
    tarnlex::core::Command rg = tarnlex::core::hidden_command("rg");
    rg.args = {"-i", "-l", "-F", "--", "external", (root / "projects").string()};
    tarnlex::bench::Latencies ours, theirs;
    for (auto _ : state) {
        ours.time([&] {
            auto found = analysis::search_projects(root / "projects", "external", kPageHits);
            if (!found || !found->empty()) state.SkipWithError("the search failed or found the word");
        });
        theirs.time([&] {
            auto out = tarnlex::core::run_hidden(rg, std::chrono::minutes(5));
            if (!out || out->exit_code != 0) state.SkipWithError("rg failed or is missing");
        });
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    state.counters["search_p50_ms"] = ours.median();
    state.counters["rg_p50_ms"] = theirs.median();
    state.counters["ratio"] = theirs.median() > 0 ? ours.median() / theirs.median() : 0;
}
BENCHMARK(BM_QueryOneLineOfManyMembers)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A word on nearly every line, with no limit worth the name: the growth of the peak resident size
// over the process's size before the search, in a fresh child (its peak reset first), while the
// search runs and its reply is written as the command writes it.
void BM_QueryPeakMemoryOfAHugeHitCount(benchmark::State& state) {
    const fs::path& projects = usage_projects();
    double growth_mib = 0, hits = 0;
    for (auto _ : state) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return state.SkipWithError("pipe");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            std::ofstream("/proc/self/clear_refs") << "5";
            const long before = tarnlex::bench::status_kib(0, "VmRSS:");
            auto found = analysis::search_projects(projects, "the", 100'000'000);
            std::size_t reply_bytes = 0, count = 0;
            if (found) {
                auto reply = nlohmann::ordered_json::array();
                for (const auto& hit : *found) reply.push_back(analysis::to_json(hit));
                reply_bytes = reply.dump().size();
                count = found->size();
            }
            const double out[2] = {static_cast<double>(tarnlex::bench::status_kib(0, "VmHWM:") - before) / 1024.0,
                                   static_cast<double>(count)};
            benchmark::DoNotOptimize(reply_bytes);
            const bool sent = ::write(pipe_fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
            ::_exit(found && sent ? 0 : 1);
        }
        ::close(pipe_fds[1]);
        double in[2] = {0, 0};
        const bool got = ::read(pipe_fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("the search failed");
        growth_mib = in[0];
        hits = in[1];
    }
    state.counters["peak_growth_MiB"] = growth_mib;
    state.counters["hits"] = hits;
}
BENCHMARK(BM_QueryPeakMemoryOfAHugeHitCount)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace
