// The client integrations in process against real files: integration_status with all ten
// clients' files present (Kimi Code, CodeBuddy and Pi included), a 5 MiB .claude.json and no Grok
// on the machine, and integrate_claude_code (user scope, stdio) rewriting that same file.
// Run: build/bench/bench_integration_status (targets: status <= 100 ms, it holds the main thread;
// integrate <= 200 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

#include "database/database.h"
#include "integration/clients.h"
#include "integration/limits.h"
#include "integration/status.h"
#include "ssh/pool.h"

namespace {

using namespace tarnlex;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Ground {
    fs::path dir = fs::temp_directory_path() / ("tarnlex-bench-integration-" + std::to_string(::getpid()));
    std::shared_ptr<database::Database> db;
    ssh::SshConnectionPool pool;
    std::optional<integration::Context> ctx;

    Ground() {
        const auto home = dir / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (dir / "empty-path").c_str(), 1);  // no Grok anywhere
        write(dir / "bin" / "tarnlex-mcp", "#!/bin/sh\n");
        fs::permissions(dir / "bin" / "tarnlex-mcp", fs::perms::owner_all);
        db = *database::Database::open(dir / "sessions.db");
        ctx.emplace(integration::Context{*db, pool});
        ctx->home = home;
        ctx->exe_dir = dir / "bin";
        ctx->endpoint_file = dir / "mcp-rpc.json";
        ctx->codex_home = home / ".codex";
        ctx->claude_config_dir = home / ".claude";
        write(ctx->endpoint_file, "{}");
        // A long-used Claude Code: 5 MiB of project history beside the servers.
        std::string claude = "{\"projects\":{";
        for (int i = 0; claude.size() < 5u << 20; ++i)
            claude += fmt::format("{}\"/home/u/project-{}\":{{\"allowedTools\":[],\"history\":[{{\"display\":\"{}\"}}]}}",
                                  i ? "," : "", i, std::string(400, 'x'));
        claude += "},\"mcpServers\":{}}";
        write(home / ".claude.json", claude);
        for (auto client : integration::kSimpleClients)
            if (client != integration::Client::Grok) (void)integration::integrate(*ctx, client, {});
        (void)integration::integrate_claude_code(*ctx, {"user", std::nullopt, {}, {}, {}, {}});
    }
    ~Ground() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Ground& ground() {
    static Ground g;
    return g;
}

void BM_IntegrationStatus(benchmark::State& state) {
    auto& g = ground();
    for (auto _ : state) {
        // As the page receives it.
        auto status = integration::to_json(integration::integration_status(*g.ctx, integration::limits::kGrokStatusTimeout));
        if (status["claudeCode"] != true || status["pi"] != true) state.SkipWithError("an entry is missing");
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_IntegrationStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IntegrateClaudeCode(benchmark::State& state) {
    auto& g = ground();
    for (auto _ : state) {
        auto done = integration::integrate_claude_code(*g.ctx, {"user", std::nullopt, {}, {}, {}, {}});
        if (!done) state.SkipWithError(done.error().c_str());
    }
}
BENCHMARK(BM_IntegrateClaudeCode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
