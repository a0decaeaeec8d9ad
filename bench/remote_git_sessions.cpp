// Remote git and remote session listings against the SSH tests' sshd on loopback: the status of
// a 10,000-file repository through remote_git_status against the same git line run raw through
// exec_with_path, and one tool's listing over a store of 1,000 sessions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/child_process.h"
#include "providers/gemini/chat_store.h"
#include "remote/git.h"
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
const std::string kHost = "bench-host";

struct Host {
    testing::SshdFixture sshd;
    testing::TempDir repo_dir;
    ssh::SshConnectionPool pool;
    std::string repo, project;
    Host() {
        if (!sshd.skip_reason().empty()) throw std::runtime_error(sshd.skip_reason());
        ssh::ConnectRequest r;
        r.host_id = kHost;
        r.hostname = "127.0.0.1";
        r.port = sshd.port();
        r.username = sshd.user();
        r.auth = ssh::KeyAuth{sshd.client_key().string(), std::nullopt};
        r.accepted_fingerprint = sshd.host_fingerprint();
        if (auto v = pool.connect_with_cancel(r); !v) throw std::runtime_error(v.error());
        repo = (repo_dir.path() / "repo").string();
        std::string stream;
        for (int i = 0; i < kFiles; ++i) stream += fmt::format("M 100644 inline d{:02}/f{:05}.txt\ndata 2\n{}\n\n", i % 50, i, i % 10);
        stream = "commit refs/heads/main\ncommitter B <b@example.invalid> 1600000000 +0000\ndata 1\nc\n" + stream;
        run({"git", "init", "-q", "-b", "main", repo}, "");
        run({"git", "-C", repo, "fast-import", "--quiet"}, stream);
        run({"git", "-C", repo, "reset", "-q", "--hard"}, "");
        for (int i = 0; i < 100; ++i) tarnlex::testing::write_file(fs::path(repo) / fmt::format("d00/f{:05}.txt", i * 7), "changed\n");
        project = "/bench/project";
        const auto chats = sshd.home() / ".gemini/tmp" / providers::gemini::project_hash(project) / "chats";
        for (int i = 0; i < kSessions; ++i)
            tarnlex::testing::write_file(chats / fmt::format("session-{:04}.json", i), fmt::format("{{\"sessionId\": \"s-{}\"}}", i));
    }
    static void run(std::vector<std::string> argv, const std::string& input) {
        auto cmd = core::hidden_command(argv[0]);
        for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
        if (!input.empty()) cmd.stdin_data = input;
        auto out = core::run_hidden(cmd, std::chrono::minutes(5));
        if (!out || out->exit_code != 0) throw std::runtime_error("set-up failed: " + argv[1]);
    }
};

Host& host() {
    static Host h;
    return h;
}

void BM_RemoteGitStatus(benchmark::State& state) {
    auto& h = host();
    for (auto _ : state) {
        auto status = remote::git_status({h.pool, kHost, h.repo});
        if (!status || status->files.size() != 100) state.SkipWithError("status failed");
    }
}
BENCHMARK(BM_RemoteGitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawStatusLine(benchmark::State& state) {
    auto& h = host();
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
        if (!rows || rows->size() != 12) state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_GeminiListingOf1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
