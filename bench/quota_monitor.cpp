// The quota monitor at the sizes users reach: 500 watched accounts in a real sessions.db, each
// fetch answered at once (in memory, or by a loopback stub); the account list over 200 profiles
// with the real enumeration; and the resident memory of 10,000 passes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

#include "api_config/oauth_envelope.h"
#include "api_config/profile_store.h"
#include "database/database.h"
#include "database/settings.h"
#include "quota_monitor/fetchers.h"
#include "quota_monitor/monitor.h"
#include "quota_monitor/store.h"
#include "secrets/local_crypto.h"
#include "support/http_stub.h"

namespace {

namespace fs = std::filesystem;
namespace qm = tarnlex::quota_monitor;
using tarnlex::database::Database;

constexpr int kAccounts = 500;
constexpr int kProfiles = 200;

// A fresh folder for the benchmark's HOME, tools and database: nothing of the user's is read.
struct Place {
    fs::path root;
    std::shared_ptr<Database> db;
    Place() {
        char tmpl[] = "/tmp/tarnlex-bench-quota-XXXXXX";
        root = ::mkdtemp(tmpl);
        for (const char* var : {"HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "KIMI_CODE_HOME", "XDG_DATA_HOME"})
            ::setenv(var, (root / var).c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
        ::unsetenv("OPENCODE_GO_API_KEY");
        (void)tarnlex::secrets::init_master_key(root / "keys");
        db = *Database::open(root / "sessions.db");
    }
    ~Place() {
        db.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::vector<qm::MonitoredAccount> watched() {
    std::vector<qm::MonitoredAccount> out;
    for (int i = 0; i < kAccounts; ++i) {
        const auto email = fmt::format("user{}@example.com", i);
        out.push_back({"claude-code:" + email, "claude-code", {}, email, std::nullopt, false});
    }
    return out;
}

qm::QuotaFetchOutcome answer() {
    qm::QuotaFetchOutcome out;
    out.meters = {qm::window_meter("claude:5h", "5 小时", 42, "2030-01-01T00:00:00Z"),
                  qm::window_meter("claude:7d", "7 天", 12, "2030-01-05T00:00:00Z")};
    out.status_code = 200;
    out.has_data = true;
    return out;
}

qm::Monitor monitor_of(Place& place, qm::ManualClock& clock) {
    qm::Monitor m;
    m.db = place.db;
    m.clock = &clock;
    auto accounts = watched();
    m.enumerate = [accounts](qm::ProfileSource&, std::string_view tool) {
        return tool == "claude-code" ? qm::AccountEnumeration{accounts, false} : qm::AccountEnumeration{};
    };
    m.fetch = [](const qm::FetchContext&, const qm::MonitoredAccount&) -> tarnlex::Result<qm::QuotaFetchOutcome> { return answer(); };
    (void)tarnlex::database::set_setting(*place.db, place.db->main(), "quota.monitorEnabled", "true");
    return m;
}

// One pass's own work: the due query over 500 rows, one probe's bookkeeping and its save.
void BM_PassWithoutRequest(benchmark::State& state) {
    Place place;
    qm::ManualClock clock;
    auto m = monitor_of(place, clock);
    for (int i = 0; i < kAccounts; ++i) (void)qm::run_due_probes(m);  // every row probed once
    for (auto _ : state) {
        clock.advance(std::chrono::seconds(15));  // 500 rows due over 7200 s: one falls due
        benchmark::DoNotOptimize(qm::run_due_probes(m));
    }
}
BENCHMARK(BM_PassWithoutRequest)->Unit(benchmark::kMicrosecond);

// The same with the fetch a real request to a loopback stub that answers at once.
void BM_PassWithLoopbackRequest(benchmark::State& state) {
    Place place;
    qm::ManualClock clock;
    auto m = monitor_of(place, clock);
    tarnlex::testing::HttpStub stub([](const tarnlex::testing::StubRequest&) {
        return tarnlex::testing::StubResponse{200, R"({"usage":{"rolling":{"percent":42},"weekly":{"percent":12}}})", {}};
    });
    const auto url = stub.base_url() + "/zen/go/v1/usage";
    m.fetch = [url](const qm::FetchContext& ctx, const qm::MonitoredAccount&) -> tarnlex::Result<qm::QuotaFetchOutcome> {
        auto body = qm::vendor_get(ctx, "OpenCode", url, "k");
        if (!body) return std::move(body.error());
        return qm::opencode_outcome(*body);
    };
    (void)qm::run_due_probes(m);  // the first pass creates the 500 rows
    for (auto _ : state) {
        clock.advance(std::chrono::seconds(7201));
        benchmark::DoNotOptimize(qm::run_due_probes(m));
    }
}
BENCHMARK(BM_PassWithLoopbackRequest)->Unit(benchmark::kMicrosecond);

// The account list over 200 stored profiles (100 Claude logins, 100 MiniMax keys), read and
// merged by the real enumeration of all seven tools, with their snapshot rows.
void BM_ListQuotaAccounts(benchmark::State& state) {
    Place place;
    for (int i = 0; i < kProfiles; ++i) {
        tarnlex::api_config::NewProfile p;
        p.id = fmt::format("p{:03}", i);
        p.name = p.id;
        p.tool_id = i % 2 ? "claude-code" : "codex";
        if (i % 2) {
            p.provider = "anthropic-oauth";
            p.auth_type = "oauth";
            const auto creds = R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":1}})";
            p.oauth_payload = *tarnlex::secrets::encrypt_value(
                tarnlex::api_config::serialize_oauth_envelope({1, creds, fmt::format("u{}@example.com", i)}));
        } else {
            p.provider = "minimax";
            p.api_key = "sk-minimax-key";
        }
        (void)tarnlex::api_config::insert_profile(*place.db, p);
    }
    auto m = qm::make_monitor(place.db);
    qm::ManualClock clock;
    m.clock = &clock;
    (void)qm::list_quota_accounts(m);
    for (int i = 0; i < kProfiles; ++i) {
        qm::QuotaAccountState s;
        s.account_key = i % 2 ? fmt::format("claude-code:u{}@example.com", i) : fmt::format("minimax:profile:p{:03}", i);
        s.tool_id = i % 2 ? "claude-code" : "minimax";
        s.meters = answer().meters;
        (void)qm::save_state(*place.db, s);
    }
    std::size_t rows = 0;
    for (auto _ : state) {
        auto views = qm::list_quota_accounts(m);
        rows = views ? views->size() : 0;
        benchmark::DoNotOptimize(views);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListQuotaAccounts)->Unit(benchmark::kMillisecond);

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory after 10,000 passes against its level after the first 500.
void BM_TenThousandPassesResidentGrowth(benchmark::State& state) {
    Place place;
    qm::ManualClock clock;
    auto m = monitor_of(place, clock);
    for (auto _ : state) {
        for (int i = 0; i < kAccounts; ++i) {
            clock.advance(std::chrono::seconds(15));
            (void)qm::run_due_probes(m);
        }
        const long before = resident_kib();
        for (int i = 0; i < 10'000; ++i) {
            clock.advance(std::chrono::seconds(15));
            (void)qm::run_due_probes(m);
        }
        state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
    }
}
BENCHMARK(BM_TenThousandPassesResidentGrowth)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
