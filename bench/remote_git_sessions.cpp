// Remote git and remote session listings against the SSH tests' sshd on loopback: the status of
// a 10,000-file repository through remote_git_status against the same git line run raw through
// exec_with_path, one tool's listing over a store of 1,000 sessions, and the discovery scan over
// nine tools' stores of 200 sessions each.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "core/child_process.h"
#include "providers/gemini/chat_store.h"
#include "remote/external_scan.h"
#include "remote/git.h"
#include "remote/limits.h"
#include "remote/provider_sessions.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tarnlex;

namespace {

constexpr int kFiles = 10'000;
constexpr int kSessions = 1'000;
constexpr int kScanSessions = 200;
const std::string kHost = "bench-host";

// Members are built in the order written and destroyed in reverse, so the pool and its connection
// go before the sshd they talk to. The constructor either ends with a live connection and the
// stores on disk, or throws.
struct Host {
    testing::SshdFixture sshd;
    testing::TempDir repo_dir;
    ssh::SshConnectionPool pool;
    std::string repo, project;
    Host() {
        if (!sshd.skip_reason().empty()) throw std::runtime_error(sshd.skip_reason());
        ssh::ConnectRequest r;
        // The benchmarks name this connection by kHost alone, so the id given here and the one
        // they pass must agree.
        r.host_id = kHost;
        r.hostname = "127.0.0.1";
        r.port = sshd.port();
        r.username = sshd.user();
        r.auth = ssh::KeyAuth{sshd.client_key().string(), std::nullopt};
        r.accepted_fingerprint = sshd.host_fingerprint();
        if (auto v = pool.connect_with_cancel(r); !v) throw std::runtime_error(v.error());
        repo = (repo_dir.path() / "repo").string();
        std::string stream;
        // In the fast-import stream "data 2" counts the digit and its newline; the blank line
        // after them is the optional one the format allows. File 123 becomes d23/f00123.txt
        // holding "3", and each of the 50 folders gets 200 files.
        for (int i = 0; i < kFiles; ++i) stream += fmt::format("M 100644 inline d{:02}/f{:05}.txt\ndata 2\n{}\n\n", i % 50, i, i % 10);
        // File changes are only valid inside a commit, so the commit header goes in front of the
        // lines gathered above.
        stream = "commit refs/heads/main\ncommitter B <b@example.invalid> 1600000000 +0000\ndata 1\nc\n" + stream;
        run({"git", "init", "-q", "-b", "main", repo}, "");
        run({"git", "-C", repo, "fast-import", "--quiet"}, stream);
        // fast-import writes objects and the branch but touches neither the index nor the working
        // tree. Without this reset, status would report all 10,000 files as deleted.
        run({"git", "-C", repo, "reset", "-q", "--hard"}, "");
        // Folder d00 tracks only multiples of 50, so of the names f00000, f00007 up to f00693 just
        // f00000 and f00350 exist already. Status then sees 2 modified and 98 untracked files, the
        // 100 that BM_RemoteGitStatus expects.
        for (int i = 0; i < 100; ++i) tarnlex::testing::write_file(fs::path(repo) / fmt::format("d00/f{:05}.txt", i * 7), "changed\n");
        project = "/bench/project";
        // The path feeds the hash that names the chat folder, so the listing must be asked for
        // exactly this project string.
        const auto chats = sshd.home() / ".gemini/tmp" / providers::gemini::project_hash(project) / "chats";
        for (int i = 0; i < kSessions; ++i)
            tarnlex::testing::write_file(chats / fmt::format("session-{:04}.json", i), fmt::format("{{\"sessionId\": \"s-{}\"}}", i));
        lay_out_scan_stores(sshd.home());
    }
    // Every tool's store, 200 sessions each (Gemini's also holds the 1,000 chats above; the scan lists 250).
    static void lay_out_scan_stores(const fs::path& home) {
        using tarnlex::testing::write_file;
        const std::string p = "/bench/scan";
        const std::string user = "{\"type\":\"user\",\"cwd\":\"/bench/scan\",\"message\":{\"role\":\"user\",\"content\":\"hello there\"}}\n";
        std::string kimi_index;
        // Eight of the stores are written file by file in this loop, under ids s-0000 to s-0199;
        // the ninth, a SQLite database, follows it.
        for (int i = 0; i < kScanSessions; ++i) {
            const auto id = fmt::format("s-{:04}", i);
            write_file(home / ".claude/projects/-bench-scan" / (id + ".jsonl"), user + user);
            write_file(home / fmt::format(".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-{}.jsonl", id),
                       "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id + "\",\"cwd\":\"/bench/scan\"},\"timestamp\":\"2026-01-02T03:04:05Z\"}\n");
            write_file(home / ".gemini/tmp" / providers::gemini::project_hash(p) / "chats" / (id + ".json"), "{\"sessionId\": \"" + id + "\"}");
            write_file(home / ".grok/sessions/-bench-scan" / id / "summary.json",
                       "{\"info\":{\"session_id\":\"" + id + "\",\"working_directory\":\"/bench/scan\"}}");
            // All sessions share one index file, so its lines are gathered here and written once
            // after the loop.
            kimi_index += "{\"sessionId\":\"" + id + "\",\"sessionDir\":\"/k/" + id + "\",\"workDir\":\"/bench/scan\"}\n";
            write_file(home / ".kimi-code/sessions/h" / id / "agents/main/wire.jsonl", "{}\n");
            write_file(home / ".codebuddy/projects/-bench-scan" / (id + ".jsonl"), user);
            write_file(home / ".pi/agent/sessions/--bench-scan--" / (id + ".jsonl"), "{\"type\":\"session\",\"cwd\":\"/bench/scan\"}\n");
            write_file(home / ".gemini/antigravity-cli/brain" / id / ".system_generated/logs/transcript.jsonl",
                       "{\"step_index\":1,\"type\":\"USER_INPUT\",\"content\":\"<USER_REQUEST>hi</USER_REQUEST>\"}\n");
        }
        write_file(home / ".kimi-code/session_index.jsonl", kimi_index);
        // Table creation and inserts share one string because sqlite3_exec runs a list of
        // statements separated by semicolons in a single call.
        std::string sql = "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, time_updated INTEGER, "
                          "time_archived INTEGER); CREATE TABLE message (id TEXT, session_id TEXT);";
        for (int i = 0; i < kScanSessions; ++i)
            sql += fmt::format("INSERT INTO session VALUES ('ses_{0}', 't', '/bench/scan', {0}, {0}, NULL);", i);
        // SQLite creates a missing database file but not the folders above it.
        fs::create_directories(home / ".local/share/opencode");
        sqlite3* db = nullptr;
        if (sqlite3_open((home / ".local/share/opencode/opencode.db").c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("set-up failed: opencode store");
        sqlite3_close(db);
    }
    // Runs one set-up command and throws unless it exits with 0. The error text reads argv[1], so
    // argv needs at least two entries; with an empty input, stdin_data is left unset.
    static void run(std::vector<std::string> argv, const std::string& input) {
        auto cmd = core::hidden_command(argv[0]);
        for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
        if (!input.empty()) cmd.stdin_data = input;
        auto out = core::run_hidden(cmd, std::chrono::minutes(5));
        if (!out || out->exit_code != 0) throw std::runtime_error("set-up failed: " + argv[1]);
    }
};

// The first benchmark to call this pays for the whole set-up, and later ones share the result.
// Each calls it before its timing loop, so the set-up stays out of the figures.
Host& host() {
    static Host h;
    return h;
}

void BM_RemoteGitStatus(benchmark::State& state) {
    auto& h = host();
    for (auto _ : state) {
        auto status = remote::git_status({h.pool, kHost, h.repo});
        // A wrong file count fails the run, so a fast but incomplete status cannot pass as a good
        // time.
        if (!status || status->files.size() != 100) state.SkipWithError("status failed");
    }
}
// Much of the work happens in sshd and git, outside this process, so wall time is reported rather
// than this thread's CPU time.
BENCHMARK(BM_RemoteGitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawStatusLine(benchmark::State& state) {
    auto& h = host();
    // The line is built and quoted once, outside the timing. With "&&", git does not run in some
    // other folder when cd fails.
    const auto line = fmt::format("cd {} && git -c core.quotepath=false status --porcelain=v1 -b", ssh::quote_remote_path(h.repo));
    for (auto _ : state) {
        auto out = ssh::exec_with_path(h.pool, kHost, line);
        if (!out || out->exit_code != 0) state.SkipWithError("raw status failed");
    }
}
BENCHMARK(BM_RawStatusLine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GeminiListingOf1000(benchmark::State& state) {
    auto& h = host();
    for (auto _ : state) {
        auto rows = remote::remote_sessions({h.pool, kHost}, "gemini", h.project);
        // One listing returns 12 rows out of the 1,000 chats; another count means that the
        // listing's limit or the store has changed.
        if (!rows || rows->size() != 12) state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_GeminiListingOf1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The nine tools in one run, each store holding 200 sessions (the scan lists up to 250 per tool).
void BM_DiscoveryScanNineTools(benchmark::State& state) {
    auto& h = host();
    const std::vector<std::string> known = {"/bench/scan"};
    std::size_t found = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter shows the sessions of one scan and not a sum that
        // grows with the iterations.
        found = 0;
        remote::SessionHost on{h.pool, kHost, remote::limits::kRemoteScanTimeout};
        // Each tool has its own result, so an error names the tool that failed.
        for (const auto& [id, sessions] : remote::scan_external_sessions(on, std::nullopt, known)) {
            if (!sessions) state.SkipWithError(("scan failed: " + id + ": " + sessions.error()).c_str());
            else found += sessions->size();
        }
    }
    state.counters["sessions"] = static_cast<double>(found);
}
BENCHMARK(BM_DiscoveryScanNineTools)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
