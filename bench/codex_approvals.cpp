// The Codex approval intake and thread table.
//   Intake      - one command approval through the intake with 1,000 stored rules in a real
//                 SQLite file: the rules read again and matched (no child: the request is left
//                 pending, as when no rule answers)
//   Visibility  - a visibility change of one of 64 threads, with the fold
//   Register    - registering a known thread among 64
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>

#include "database/database.h"
#include "headless/codex/service.h"
#include "headless/codex/threads.h"

namespace {

using namespace tarnlex;
using namespace tarnlex::headless::codex;
namespace fs = std::filesystem;

struct Fixture {
    fs::path dir = fs::temp_directory_path() / fmt::format("tarnlex-bench-approvals-{}", ::getpid());
    std::shared_ptr<database::Database> db;
    std::shared_ptr<CodexAppServerService> svc;
    Fixture() {
        fs::create_directories(dir);
        db = *database::Database::open(dir / "sessions.db");
        {
            auto guard = *database::lock_conn(db->main());
            (void)guard->exec("BEGIN");
            for (int i = 0; i < 1000; ++i)
                (void)guard->execute("INSERT INTO codex_approval_rules (command_prefix, cwd, decision) VALUES (?1, ?2, 'allow')",
                                     fmt::format("tool{} sub{}", i, i % 7), fmt::format("/work/p{}", i % 50));
            (void)guard->exec("COMMIT");
        }
        AppServerDeps deps;
        deps.db = db;
        deps.emit = [](std::string_view, nlohmann::json) {};
        svc = std::make_shared<CodexAppServerService>(dir / "codex", deps);
        for (int i = 0; i < 64; ++i) register_thread(*svc, fmt::format("thread-{}", i));
    }
    ~Fixture() {
        svc.reset();
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void Intake(benchmark::State& state) {
    auto& f = fixture();
    std::int64_t n = 0;
    for (auto _ : state) {
        ClientEvent request;
        request.kind = ClientEvent::Kind::ServerRequest;
        request.id = RequestId{++n};
        request.method = "item/commandExecution/requestApproval";
        request.params = nlohmann::json{{"command", "tool500 sub3 --flag value"}, {"cwd", "/work/p0/src"}};
        PumpBatch batch{0, {}};
        batch.items.emplace_back(std::move(request));
        f.svc->handle_batch(std::move(batch), 0);
        f.svc->take_pending_request(RequestId{n});
    }
}
BENCHMARK(Intake)->Unit(benchmark::kMicrosecond);

void Visibility(benchmark::State& state) {
    auto& f = fixture();
    int i = 0;
    for (auto _ : state) {
        (void)set_thread_visibility(*f.svc, fmt::format("thread-{}", i % 64), (i & 1) ? ThreadVisibility::BackgroundTab : ThreadVisibility::Foreground);
        ++i;
    }
}
BENCHMARK(Visibility)->Unit(benchmark::kMicrosecond);

void Register(benchmark::State& state) {
    auto& f = fixture();
    int i = 0;
    for (auto _ : state) register_thread(*f.svc, fmt::format("thread-{}", i++ % 64));
}
BENCHMARK(Register)->Unit(benchmark::kMicrosecond);

}  // namespace
