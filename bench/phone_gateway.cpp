// The phone gateway under load: the lightest protected route (DELETE /pair/devices/me with the
// legacy token, which authenticates, looks the token up and answers "noop") on one kept-alive
// connection from each of eight clients at once. Figures: requests/s and the p50/p99 latency.
// Run: build/bench/bench_phone_gateway
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <thread>

#include "database/database.h"
#include "phone/gateway.h"
#include "phone/pairing.h"

namespace {

using namespace tarnlex;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 2000;

struct Gateway {
    fs::path dir = fs::temp_directory_path() / ("tarnlex-bench-phone-" + std::to_string(::getpid()));
    phone::RemoteServerState state;
    std::uint16_t port = 0;

    Gateway() {
        fs::create_directories(dir);
        state.services.db = *database::Database::open(dir / "sessions.db");
        state.services.pairing = std::make_shared<phone::PairCoordinator>();
        auto started = phone::start_gateway(state, {0, std::nullopt, std::string("bench-legacy-token"), std::string("127.0.0.1")});
        if (!started) throw std::runtime_error(started.error());
        port = *phone::bound_port(state);
    }
    ~Gateway() {
        (void)phone::stop_remote_server(state);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// One client's latencies, in microseconds; empty when a request failed.
std::vector<double> run_client(std::uint16_t port, bhttp::verb verb, const char* target) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::empty_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer bench-legacy-token");
    req.keep_alive(true);
    beast::flat_buffer buffer;
    std::vector<double> out;
    out.reserve(kRequestsPerClient);
    for (int i = 0; i < kRequestsPerClient; ++i) {
        const auto start = Clock::now();
        bhttp::write(stream, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream, buffer, res);
        if (res.result_int() != 200) return {};
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return out;
}

void eight_clients(benchmark::State& st, bhttp::verb verb, const char* target) {
    Gateway gateway;
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : st) {
        std::vector<std::vector<double>> per(kClients);
        const auto start = Clock::now();
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c) clients.emplace_back([&, c] { per[c] = run_client(gateway.port, verb, target); });
        clients.clear();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& p : per) {
            if (p.size() != kRequestsPerClient) {
                st.SkipWithError("a request failed");
                return;
            }
            all.insert(all.end(), p.begin(), p.end());
        }
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))] / 1000.0; };
    st.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    st.counters["p50_ms"] = at(0.50);
    st.counters["p99_ms"] = at(0.99);
}
void BM_ProtectedRouteEightClients(benchmark::State& st) { eight_clients(st, bhttp::verb::delete_, "/api/v1/pair/devices/me"); }
BENCHMARK(BM_ProtectedRouteEightClients)->Iterations(3)->Unit(benchmark::kMillisecond);
// The frame and router alone: the public ping, which reaches no database.
void BM_PingEightClients(benchmark::State& st) { eight_clients(st, bhttp::verb::get, "/api/v1/ping"); }
BENCHMARK(BM_PingEightClients)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
