// The MCP endpoint's private route: `ping` over kept-alive loopback connections against a real
// sessions.db, one audit row (one commit) per call; 20,000 calls from one client and from eight,
// and the memory 1,000 idle kept-alive connections cost. The project tools through the same
// route, warm: a 5 MiB file read with grep, a listing of a 50,000-file tree, the recall over
// 2,000 memories and 2,000 sessions, and the guard's link resolution alone.
// Run: build/bench/bench_mcp_rpc (the figures are the counters p50_us, p99_us, calls/s, MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "core/memory_release.h"
#include "database/database.h"
#include "http/server.h"
#include "mcp_host/auth.h"
#include "mcp_host/endpoint_task.h"
#include "project_broker/path_guard.h"
#include "startup/app_state.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace tarnlex;

constexpr const char* kToken = "bench-install-token";

// As the executables' main() does first.
[[maybe_unused]] const bool kArenasCapped = (core::limit_malloc_arenas(), true);

// The routes on a loopback port over a fresh data folder, for the whole run.
struct Endpoint {
    std::filesystem::path dir;
    std::shared_ptr<startup::AppState> state = std::make_shared<startup::AppState>();
    std::shared_ptr<http::Server> server;

    Endpoint() {
        dir = std::filesystem::temp_directory_path() / ("tarnlex-bench-mcp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        state->db = *database::Database::open(dir / "sessions.db");
        state->data_dir = state->app_data_dir = dir;
        auto route = std::make_shared<const mcp_host::RouteState>(mcp_host::RouteState{state, kToken});
        server = http::Server::start(*http::bind_listener("127.0.0.1", 0), mcp_host::endpoint_routes(route),
                                     mcp_host::endpoint_server_options(), nullptr);
    }
    ~Endpoint() {
        server->stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Endpoint& endpoint() {
    static Endpoint e;
    return e;
}

// One kept-alive connection that posts ping calls.
class Client {
public:
    explicit Client(std::uint16_t port, std::string body = R"({"tool":"ping","source":"bench"})") : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        request_.set(bhttp::field::host, "127.0.0.1");
        request_.set(bhttp::field::content_type, "application/json");
        request_.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
        request_.body() = std::move(body);
        request_.prepare_payload();
    }
    bool ping() { return call().find(R"("ok":true)") != std::string::npos; }
    // The reply's body; empty when the call failed on the way.
    std::string call() {
        beast::error_code ec;
        bhttp::write(socket_, request_, ec);
        if (ec) return {};
        bhttp::response<bhttp::string_body> response;
        bhttp::read(socket_, buffer_, response, ec);
        return !ec && response.result_int() == 200 ? std::move(response.body()) : std::string();
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    bhttp::request<bhttp::string_body> request_{bhttp::verb::post, "/mcp-rpc", 11};
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_PingOneClient(benchmark::State& state) {
    Client client(endpoint().server->port());
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!client.ping()) state.SkipWithError("a call failed");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingOneClient)->Iterations(20000)->UseRealTime();

void BM_PingEightClients(benchmark::State& state) {
    constexpr int kClients = 8, kCallsEach = 2500;
    for (auto _ : state) {
        std::atomic<int> failed = 0;
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c)
            threads.emplace_back([&] {
                Client client(endpoint().server->port());
                for (int i = 0; i < kCallsEach; ++i)
                    if (!client.ping()) ++failed;
            });
        for (auto& t : threads) t.join();
        if (failed) state.SkipWithError("a call failed");
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kClients * kCallsEach, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingEightClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Server and client share the process: the figure holds both ends of each connection.
void BM_IdleKeptAliveConnections(benchmark::State& state) {
    constexpr int kConnections = 1000;
    // Both ends live here: two descriptors per connection.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * kConnections));
    ::setrlimit(RLIMIT_NOFILE, &files);
    for (auto _ : state) {
        Client warm(endpoint().server->port());
        warm.ping();
        const double before = rss_mib();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(std::make_unique<Client>(endpoint().server->port()));
            if (!clients.back()->ping()) state.SkipWithError("a call failed");
        }
        state.counters["connections"] = static_cast<double>(endpoint().server->connections());
        state.counters["MiB"] = rss_mib() - before;
    }
}
BENCHMARK(BM_IdleKeptAliveConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A project folder with a 5 MiB source file and a 50,000-file tree, and the application's
// memories and sessions of it, made once.
struct ProjectData {
    std::filesystem::path root;
    ProjectData() {
        root = endpoint().dir / "project";
        std::filesystem::create_directories(root / "src");
        std::string big;
        for (int i = 0; big.size() < 5 * 1024 * 1024 - 64; ++i)
            big += (i % 1000 == 0 ? "    let needle = value_" : "    let value_") + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
        std::ofstream(root / "src/big.rs") << big;
        for (int d = 0; d < 500; ++d) {
            const auto dir = root / "tree" / ("d" + std::to_string(d));
            std::filesystem::create_directories(dir);
            for (int f = 0; f < 100; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt"));
        }
        auto guard = database::lock_conn(endpoint().state->db->main());
        (void)(*guard)->exec("BEGIN");
        const std::string path = root.string();
        for (int i = 0; i < 2000; ++i) {
            const std::string id = std::to_string(i);
            (void)(*guard)->execute("INSERT INTO project_memories (id, project_path, title, content, category, tags) VALUES (?1, ?2, ?3, ?4, 'note', 'a,b')",
                                    "m" + id, path, "memory " + id, "content of memory " + id + std::string(400, 'x'));
            (void)(*guard)->execute("INSERT INTO sessions (id, title, project_path, last_message, model, provider_id, status) VALUES (?1, ?2, ?3, ?4, 'm', 'claude-code', 'closed')",
                                    "s" + id, "session " + id, path, "last message of session " + id);
        }
        (void)(*guard)->exec("COMMIT");
    }
};

ProjectData& project() {
    static ProjectData data;
    return data;
}

// One project tool call per iteration on a kept-alive connection, after a first warming call;
// the figures are the milliseconds per call and what the resident set grew over the run.
void run_project_tool(benchmark::State& state, const std::string& tool, nlohmann::json args) {
    args["path"] = project().root.string();
    Client client(endpoint().server->port(), nlohmann::json{{"tool", tool}, {"args", std::move(args)}, {"source", "bench"}}.dump());
    if (client.call().find(R"("ok":true)") == std::string::npos) state.SkipWithError("the call failed");
    const double before = rss_mib();
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (client.call().find(R"("ok":true)") == std::string::npos) state.SkipWithError("a call failed");
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_ms"] = percentile(millis, 0.50);
    state.counters["max_ms"] = percentile(millis, 1.0);
    state.counters["rss_growth_MiB"] = rss_mib() - before;
}

void BM_ReadProjectFileGrep5MiB(benchmark::State& state) {
    run_project_tool(state, "read_project_file", {{"file", "src/big.rs"}, {"grep", "needle"}});
}
BENCHMARK(BM_ReadProjectFileGrep5MiB)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ListProjectDir50kFiles(benchmark::State& state) {
    run_project_tool(state, "list_project_dir", {{"depth", 4}});
}
BENCHMARK(BM_ListProjectDir50kFiles)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RecallProjectExperience(benchmark::State& state) {
    run_project_tool(state, "recall_project_experience", {{"query", "memory 1999"}});
}
BENCHMARK(BM_RecallProjectExperience)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the guard's link resolution costs one call: a path three folders deep.
void BM_ProjectFileGuard(benchmark::State& state) {
    const auto root = std::filesystem::canonical(project().root);
    for (auto _ : state) benchmark::DoNotOptimize(tarnlex::project_broker::project_file_guard(root, "tree/d7/f42.txt"));
}
BENCHMARK(BM_ProjectFileGuard)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
