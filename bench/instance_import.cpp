// Importing 200 API profiles from another instance: the source's database read on its own
// read-only connection with every key opened under the source's key, then each profile stored
// in this instance's database under this instance's key. Goal: under 0.5 s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

#include "accounts/instance_import.h"
#include "database/database.h"
#include "database/sqlite.h"
#include "secrets/local_crypto.h"

namespace fs = std::filesystem;
using namespace tarnlex;
using namespace tarnlex::accounts::instance;

namespace {

constexpr int kProfiles = 200;

struct Scratch {
    fs::path dir = fs::temp_directory_path() / fmt::format("tarnlex-bench-import-{}", ::getpid());
    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
    }
    ~Scratch() { fs::remove_all(dir); }
};

// Instance 2 under root, holding kProfiles key profiles sealed under its own key; their ids.
std::vector<std::string> make_source(const InstanceRoots& roots) {
    const auto at = *resolve_instance_paths(roots, {2, false});
    fs::create_directories(at.data_dir);
    const auto key = *secrets::create_master_key(at.data_dir / secrets::kKeyFileName);
    auto conn = *database::sql::Connection::open(at.db, database::sql::OpenMode::ReadWriteCreate);
    (void)conn.exec(
        "CREATE TABLE api_profiles (id TEXT PRIMARY KEY, name TEXT, provider TEXT, api_key TEXT, base_url TEXT,"
        " is_active INTEGER, tool_id TEXT, model TEXT, use_proxy INTEGER, key_auth_type TEXT, auth_type TEXT,"
        " oauth_payload TEXT, workspace_id TEXT, created_at TEXT, updated_at TEXT); BEGIN");
    std::vector<std::string> ids;
    for (int i = 0; i < kProfiles; ++i) {
        ids.push_back(fmt::format("profile:p{:03}", i));
        (void)conn.execute("INSERT INTO api_profiles VALUES (?1, ?2, 'custom', ?3, 'https://relay.example/v1', 0,"
                           " 'claude-code', 'model-x', 0, 'auto', 'api_key', NULL, 'local', ?4, ?4)",
                           fmt::format("p{:03}", i), fmt::format("relay {}", i),
                           *secrets::encrypt_with_key(fmt::format("sk-bench-{:020}", i), key),
                           fmt::format("2025-01-01 00:{:02}:{:02}", i / 60, i % 60));
    }
    (void)conn.exec("COMMIT");
    return ids;
}

void BM_ImportTwoHundredProfiles(benchmark::State& state) {
    Scratch scratch;
    (void)secrets::init_master_key(scratch.dir / "local");
    const ImportScope scope{{scratch.dir / "root", scratch.dir / "home"}, std::nullopt, 0};
    const auto ids = make_source(scope.roots);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = *database::Database::open(scratch.dir / fmt::format("local-{}.db", round++));
        state.ResumeTiming();
        auto result = import_profiles_from_instance(*db, scope, 2u, ids, false);
        if (!result || result->imported_count != kProfiles) {
            state.SkipWithError(result ? "not every profile was imported" : result.error().c_str());
            return;
        }
    }
    state.counters["profiles"] = kProfiles;
}
BENCHMARK(BM_ImportTwoHundredProfiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
