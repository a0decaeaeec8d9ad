// Claude Code transcripts at the sizes users reach: reading a 200 MB transcript into the
// messages of its active branch, opening a 20 MB one in the viewer to its first page (and the
// whole reading it replaced), and listing 2,000 transcripts. The data is generated once into
// the build folder. Peak memory is the process's maximum resident size after the run; `held_MB`
// is the heap an open transcript keeps.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <malloc.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "database/database.h"
#include "transcripts/listing.h"
#include "transcripts/location.h"
#include "transcripts/open_transcripts.h"
#include "transcripts/session_reading.h"
#include "transcripts/transcript_reader.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uintmax_t kTranscriptBytes = 200ull * 1024 * 1024;
constexpr int kListedTranscripts = 2000;

fs::path data_dir() { return fs::path(TARNLEX_BENCH_DATA_DIR) / "transcripts"; }

// Linux gives ru_maxrss in KiB. It is a high-water mark for the whole process and never falls, so
// a benchmark run after others also shows their peak; run one alone to get its own figure.
double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Turns a count of seconds from the start of 2026-01-01 into a time stamp: 90061 is one day, one
// hour, one minute and one second, giving 2026-01-02T01:01:01.000Z. The day wraps after 28, so
// order holds only within 28 days of seconds.
std::string stamp(long i) {
    return fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.000Z", 1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60);
}

// A long session: prompts, answers with thinking and tool calls, tool results with file
// contents, progress lines, and every 500 turns an abandoned branch (a retried answer).
fs::path big_transcript() {
    const fs::path path = data_dir() / "big.jsonl";
    std::error_code ec;
    // The loop below ends only once the full size is written, so a shorter file is left from an
    // interrupted run and is built again. The ec overloads report a missing file as false instead
    // of throwing.
    if (fs::exists(path, ec) && fs::file_size(path, ec) >= kTranscriptBytes) return path;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string prose(600, 'w');
    const std::string file_body = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += fmt::format("line {} of a source file with some code in it;\n", i);
        return s;
    }();
    std::string parent;
    std::uintmax_t written = 0;
    // The size is tested between turns only, so the file passes the limit by less than one turn
    // and its last turn is whole.
    for (long turn = 0; written < kTranscriptBytes; ++turn) {
        // Writes a record as it stands and counts its bytes, with 1 for the newline. It leaves the
        // parent chain alone, which is what the abandoned answer relies on.
        auto emit = [&](json line) {
            std::string text = tarnlex::core::dump_json(line);
            written += text.size() + 1;
            out << text << '\n';
        };
        // Hangs a record below the previously linked one and makes it the next parent. The order
        // of the calls is therefore the order of the conversation; only the very first record gets
        // a null parent.
        auto link = [&](json line, const std::string& uuid) {
            line["uuid"] = uuid;
            line["parentUuid"] = parent.empty() ? json(nullptr) : json(parent);
            line["sessionId"] = "bench";
            line["timestamp"] = stamp(turn * 10);
            parent = uuid;
            return line;
        };
        // Turn 7 uses u7, a7, t7 and r7. The t id is no record of its own: it ties the tool call
        // in the answer to its result.
        const std::string u = fmt::format("u{}", turn), a = fmt::format("a{}", turn), t = fmt::format("t{}", turn),
                          r = fmt::format("r{}", turn);
        emit(link({{"type", "user"}, {"message", {{"role", "user"}, {"content", fmt::format("request {} {}", turn, prose)}}}}, u));
        if (turn % 500 == 0) {
            // The abandoned answer: same parent, older time stamp.
            json dead = {{"type", "assistant"}, {"uuid", "dead" + a}, {"parentUuid", u}, {"timestamp", stamp(turn * 10 - 5)},
                         {"message", {{"content", json::array({{{"type", "text"}, {"text", "abandoned"}}})}}}};
            // Emitted without link, so parent is still the prompt and the real answer below
            // becomes a second child of it. Following the chain back from the end never meets this
            // record.
            emit(dead);
        }
        emit(link({{"type", "assistant"},
                   {"message",
                    {{"role", "assistant"},
                     {"content", json::array({{{"type", "thinking"}, {"thinking", prose}},
                                              {{"type", "text"}, {"text", "answer " + prose}},
                                              {{"type", "tool_use"}, {"id", t}, {"name", "Read"}, {"input", {{"file_path", "/src/x.cpp"}}}}})}}}},
                  a));
        emit(link({{"type", "user"},
                   {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", t}, {"content", file_body}}})}}}},
                  r));
        // The progress line is linked too, under an id such as pu7, and the next prompt hangs
        // below it. A reader that dropped such lines before following the parents would break the
        // chain at every turn.
        emit(link({{"type", "progress"}, {"data", {{"message", prose}}}}, "p" + u));
    }
    return path;
}

fs::path listing_root() {
    const fs::path root = data_dir() / "listing";
    // The marker is written after the last transcript, so a run cut short leaves none and the next
    // one writes the files again over the old ones.
    const fs::path marker = root / ".complete";
    std::error_code ec;
    if (fs::exists(marker, ec)) return root;
    for (int i = 0; i < kListedTranscripts; ++i) {
        // The 2,000 files are dealt out in turn over 40 folders, 50 in each.
        fs::path folder = root / "projects" / fmt::format("-home-user-project-{}", i % 40);
        fs::create_directories(folder);
        // The number in hexadecimal fills both ends of a UUID-shaped name: file 41 is
        // 00000029-0000-4000-8000-000000000029.jsonl in -home-user-project-1.
        std::ofstream(folder / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", i, i)) << "{}\n";
    }
    // Creates the empty marker. The braces matter: with round brackets this would declare a
    // variable named marker instead of opening the file.
    std::ofstream{marker};
    return root;
}

void BM_ReadActiveBranch200MB(benchmark::State& state) {
    // The transcript is found or generated before the loop, so writing 200 MB is never timed.
    const fs::path path = big_transcript();
    std::size_t messages = 0;
    for (auto _ : state) {
        auto parsed = tarnlex::transcripts::claude_sessions::parse_transcript_messages(path);
        if (!parsed) {
            state.SkipWithError(parsed.error().c_str());
            return;
        }
        messages = parsed->size();
        // The parsed messages are freed at the end of each pass, inside the timing, so the figure
        // covers building and releasing them.
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["MB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ReadActiveBranch200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 20 MB session as the viewer meets it: prompts, long answers, and every tenth turn a tool call
// with its result.
constexpr std::uintmax_t kViewedBytes = 20ull * 1000 * 1000;
// Project and session together decide where the file lies; the benchmarks pass the same two values
// to have it found again.
constexpr std::string_view kViewedProject = "/home/user/viewed";
constexpr std::string_view kViewedSession = "bbbbbbbb-0000-4000-8000-000000000020";

// Returns the projects folder, not the file, because the reading functions take the folder with
// project and session. A file below full size is rebuilt, as in big_transcript.
fs::path viewed_projects() {
    const fs::path projects = data_dir() / "viewed" / "projects";
    const fs::path path = projects / tarnlex::transcripts::claude_sessions::encode_project_dir(kViewedProject) /
                          (std::string(kViewedSession) + ".jsonl");
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) >= kViewedBytes) return projects;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string answer = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "The quick brown fox jumps over the lazy dog. ";
        return s;
    }();
    std::string parent;
    std::uintmax_t written = 0;
    for (long turn = 0; written < kViewedBytes; ++turn) {
        // Links and writes in one step, so this transcript is a single chain without abandoned
        // branches.
        auto emit = [&](json line, const std::string& uuid) {
            line["uuid"] = uuid;
            line["parentUuid"] = parent.empty() ? json(nullptr) : json(parent);
            line["sessionId"] = kViewedSession;
            line["timestamp"] = stamp(turn * 10);
            parent = uuid;
            std::string text = tarnlex::core::dump_json(line);
            written += text.size() + 1;
            out << text << '\n';
        };
        emit({{"type", "user"}, {"message", {{"role", "user"}, {"content", fmt::format("Question {}", turn)}}}}, fmt::format("u{}", turn));
        json blocks = json::array({{{"type", "text"}, {"text", fmt::format("{}: {}", turn, answer)}}});
        // Turns 0, 10, 20 and so on carry a call, and the same test below adds its result. The two
        // conditions must stay alike, or a call would lack its result.
        if (turn % 10 == 0) blocks.push_back({{"type", "tool_use"}, {"id", fmt::format("t{}", turn)}, {"name", "Read"}, {"input", {{"file_path", "/src/x.cpp"}}}});
        emit({{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", blocks}}}}, fmt::format("a{}", turn));
        if (turn % 10 == 0)
            emit({{"type", "user"}, {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", fmt::format("t{}", turn)}, {"content", answer}}})}}}},
                 fmt::format("r{}", turn));
    }
    return projects;
}

// The database file stays in the data folder between runs. Both callers run viewed_projects first,
// which makes the folder it lies in.
std::shared_ptr<tarnlex::database::Database> viewed_db() {
    const fs::path path = data_dir() / "viewed" / "sessions.db";
    auto db = tarnlex::database::Database::open(path);
    if (!db) throw std::runtime_error(db.error().display());
    return *db;
}

// Counts bytes in use by the allocator, so unlike the resident size it falls again when a
// transcript is closed.
double heap_mb() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

// The viewer's open: the chain resolved and indexed, then its first page of 100 messages.
void BM_OpenViewed20MBToFirstPage(benchmark::State& state) {
    const fs::path projects = viewed_projects();
    auto db = viewed_db();
    tarnlex::transcripts::OpenTranscripts open;
    std::size_t total = 0;
    double held = 0;
    for (auto _ : state) {
        // Taken before anything is read, so the difference further down covers what this pass
        // allocated and still holds.
        const double before = heap_mb();
        auto opening = tarnlex::transcripts::claude_sessions::open_chat_history_local(*db, projects, kViewedProject, kViewedSession);
        if (!opening) {
            state.SkipWithError(opening.error().c_str());
            return;
        }
        auto outline = open.open(std::move(opening->body));
        auto page = open.page(outline.handle, 0, 100);
        benchmark::DoNotOptimize(page);
        // Measuring the heap and closing the transcript are not part of what a user waits for, so
        // the clock stops here.
        state.PauseTiming();
        // Emptied before the heap is read, so these contents do not count towards what the open
        // transcript holds.
        opening->to_archive.clear();
        held = heap_mb() - before;
        // Closing comes after the heap reading, which needs the transcript still open, and keeps
        // the passes from piling up.
        open.close(outline.handle);
        total = outline.total;
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(total);
    state.counters["held_MB"] = held;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_OpenViewed20MBToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the viewer's open did before it read by lines: the whole chain parsed and archived, then held.
void BM_ReadViewed20MBWhole(benchmark::State& state) {
    const fs::path projects = viewed_projects();
    auto db = viewed_db();
    tarnlex::transcripts::OpenTranscripts open;
    std::size_t total = 0;
    double held = 0;
    for (auto _ : state) {
        const double before = heap_mb();
        auto messages = tarnlex::transcripts::claude_sessions::read_chat_history_local(*db, projects, kViewedProject, kViewedSession);
        if (!messages) {
            state.SkipWithError(messages.error().c_str());
            return;
        }
        // The messages are moved in, not copied, so the heap reading below does not count them
        // twice.
        auto outline = open.open(std::move(*messages));
        auto page = open.page(outline.handle, 0, 100);
        benchmark::DoNotOptimize(page);
        state.PauseTiming();
        held = heap_mb() - before;
        open.close(outline.handle);
        total = outline.total;
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(total);
    state.counters["held_MB"] = held;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ReadViewed20MBWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_List2000Transcripts(benchmark::State& state) {
    const fs::path root = listing_root();
    std::size_t listed = 0;
    for (auto _ : state) {
        // This call takes the folder above projects, while the viewer's functions take projects
        // itself.
        auto sessions = tarnlex::transcripts::claude_sessions::list_local_sessions(root);
        if (!sessions) {
            state.SkipWithError(sessions.error().c_str());
            return;
        }
        listed = sessions->size();
        benchmark::DoNotOptimize(sessions);
    }
    state.counters["listed"] = static_cast<double>(listed);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
// No fixed iteration count here: the library repeats the listing until the timing is steady enough
// for it.
BENCHMARK(BM_List2000Transcripts)->Unit(benchmark::kMillisecond);

}  // namespace
