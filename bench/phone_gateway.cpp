// The phone gateway under load: the lightest protected route (DELETE /pair/devices/me with the
// legacy token, which authenticates, looks the token up and answers "noop") on one kept-alive
// connection from each of eight clients at once. Figures: requests/s and the p50/p99 latency.
// Then 500 phones each holding a terminal's output stream open on a quiet terminal: the resident
// memory they add (clients included, as they run in this process).
// A terminal's output streamed to a phone: 200 MB of numbered lines (TARNLEX_BENCH_PTY_MB to
// change) written by `cat` in a terminal of a tarnlex-pty-host of our own, through RpcBackend and
// the gateway to one WebSocket client that checks every line's number and text (MB/s; compare with
// bench_pty_throughput's PtyHost, the host alone). Then the same with a reader that pauses: the lag
// notices it gets, that what it does get is whole and in order, and this process's peak memory growth.
// The phone's heavier routes: GET /sessions over 5,000 rows, one 12 MiB upload (time and the
// peak resident memory it adds) and the security self-check with its real loopback probes.
// 48 strangers sending 16 MiB bodies without a credential: the peak memory they cost.
// Run: build/bench/bench_phone_gateway
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <thread>

#include "core/memory_release.h"
#include "core/strict_base64.h"
#include "database/database.h"
#include "phone/gateway.h"
#include "phone/limits.h"
#include "phone/pairing.h"
#include "phone/security_audit.h"
#include "pty/in_process_backend.h"
#include "pty/rpc_backend.h"
#include "sessions/session_store.h"

#include "proc_status.h"
#include "pty_host_process.h"

namespace {

using namespace tarnlex;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// As the executables' main() does first.
[[maybe_unused]] const bool kArenasCapped = (core::limit_malloc_arenas(), true);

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

// 48 strangers at once, each sending a body as large as the largest route admits (16 MiB) to a
// route without a credential, or to the public pairing route, as fast as it is taken; they start
// together and each reads whatever answer comes. Figures: the peak resident memory this process
// gained (the clients write from one 64 KiB buffer each, so it is the gateway's), and how the
// strangers were answered.
constexpr int kStrangers = 48;
constexpr std::size_t kStrangerBody = 16 * 1024 * 1024;

// One stranger: the head, then the body until it is all written or the gateway closes; the
// answer's status (0 when none came).
int stranger(std::uint16_t port, const std::string& head) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return 0;
    asio::write(socket, asio::buffer(head), ec);
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; !ec && sent < kStrangerBody; sent += chunk.size()) asio::write(socket, asio::buffer(chunk), ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res, ec);
    return ec && ec != bhttp::error::end_of_stream ? 0 : res.result_int();
}

void strangers(benchmark::State& st, const std::string& target) {
    Gateway gateway;
    const std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                         target, kStrangerBody);
    double grown_mib = 0;
    std::map<int, int> answers;
    for (auto _ : st) {
        core::release_freed_memory();
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from now
        const long before = bench::status_kib(0, "VmRSS:");
        std::vector<int> statuses(kStrangers);
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < kStrangers; ++i) clients.emplace_back([&, i] { statuses[i] = stranger(gateway.port, head); });
        }
        grown_mib = std::max(grown_mib, static_cast<double>(bench::status_kib(0, "VmHWM:") - before) / 1024.0);
        for (int status : statuses) ++answers[status];
    }
    st.counters["peak_rss_growth_MiB"] = grown_mib;
    for (const auto& [status, n] : answers) st.counters[fmt::format("answered_{}", status)] = n;
}
void BM_StrangersWithLargeBodies48(benchmark::State& st) { strangers(st, "/api/v1/upload"); }
BENCHMARK(BM_StrangersWithLargeBodies48)->Iterations(3)->Unit(benchmark::kMillisecond);
void BM_StrangersPairingWithLargeBodies48(benchmark::State& st) { strangers(st, "/api/v1/pair/confirm"); }
BENCHMARK(BM_StrangersPairingWithLargeBodies48)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr int kIdleStreams = 500;

void BM_IdleStreams500(benchmark::State& st) {
    // Two sockets per stream (both ends live here).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    auto backend = std::make_shared<pty::InProcessBackend>();
    pty::SpawnParams quiet;
    quiet.file = "/bin/cat";
    auto id = backend->spawn(quiet);
    if (!id) {
        st.SkipWithError("cannot start a terminal");
        return;
    }
    Gateway gateway;
    gateway.state.services.terminals = backend;
    (void)phone::stop_remote_server(gateway.state);
    if (!phone::start_gateway(gateway.state, {0, std::nullopt, std::string("bench-legacy-token"), std::string("127.0.0.1")})) {
        st.SkipWithError("cannot start the gateway");
        return;
    }
    const std::uint16_t port = *phone::bound_port(gateway.state);
    const std::string target = "/api/v1/pty/" + std::to_string(*id) + "/stream?token=bench-legacy-token";
    for (auto _ : st) {
        asio::io_context io;
        std::vector<std::unique_ptr<beast::websocket::stream<asio::ip::tcp::socket>>> phones;
        const long before = bench::status_kib(0, "VmRSS:");
        for (int i = 0; i < kIdleStreams; ++i) {
            auto ws = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(io);
            ws->next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            ws->handshake("127.0.0.1", target);
            beast::flat_buffer hello;
            ws->read(hello);
            phones.push_back(std::move(ws));
        }
        const long after = bench::status_kib(0, "VmRSS:");
        st.counters["streams"] = static_cast<double>(gateway.state.gateway->server->websockets());
        st.counters["added_MiB"] = static_cast<double>(after - before) / 1024.0;
    }
    (void)backend->kill(*id);
}
BENCHMARK(BM_IdleStreams500)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::size_t kClientReadRoom = 64 * 1024;

// One request on a kept-alive connection: its answer's status, its body left in `body`. Each
// answer is read into the room of the one before, as a phone's client keeps its own: fresh pages
// for every answer of MiB would be this process's cost, not the gateway's.
struct Exchange {
    beast::tcp_stream& stream;
    beast::flat_buffer buffer;
    std::string body;

    int send(bhttp::verb verb, const std::string& target, std::string json = {}) {
        bhttp::request<bhttp::string_body> req{verb, target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::authorization, "Bearer bench-legacy-token");
        if (!json.empty()) req.set(bhttp::field::content_type, "application/json");
        req.body() = std::move(json);
        req.keep_alive(true);
        req.prepare_payload();
        bhttp::write(stream, req);
        // Beast reads as much as its buffer has room for, at least 512 bytes: a buffer left at
        // that size takes an answer of MiB in thousands of reads, the client's cost, not the
        // gateway's. A phone's client reads in blocks of many KiB.
        if (buffer.capacity() < kClientReadRoom) buffer.reserve(kClientReadRoom);
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(64u << 20);
        parser.get().body() = std::move(body);
        parser.get().body().clear();
        bhttp::read(stream, buffer, parser);
        body = std::move(parser.get().body());
        return parser.get().result_int();
    }
};

constexpr int kSessionRows = 5000;

void BM_SessionList5000(benchmark::State& st) {
    Gateway gateway;
    auto& db = *gateway.state.services.db;
    for (int i = 0; i < kSessionRows; ++i) {
        sessions::CreateSessionInput row;
        row.id = fmt::format("bench-session-{:05}", i);
        row.title = fmt::format("Session {} on the bench", i);
        row.project_path = fmt::format("/home/u/src/project-{}", i % 40);
        row.claude_session_id = fmt::format("5c1e{:04x}-0000-4000-8000-000000000000", i);
        if (!sessions::insert_session(db, row, sessions::NewSession::Recorded)) {
            st.SkipWithError("cannot insert the sessions");
            return;
        }
    }
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), gateway.port));
    Exchange ex{stream, {}, {}};
    std::size_t bytes = 0;
    for (auto _ : st) {
        if (ex.send(bhttp::verb::get, "/api/v1/sessions") != 200) {
            st.SkipWithError("GET /sessions failed");
            return;
        }
        bytes = ex.body.size();
    }
    st.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_SessionList5000)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Upload12MiB(benchmark::State& st) {
    Gateway gateway;
    gateway.state.services.data_dir = gateway.dir / "data";
    (void)phone::stop_remote_server(gateway.state);
    if (!phone::start_gateway(gateway.state, {0, std::nullopt, std::string("bench-legacy-token"), std::string("127.0.0.1")})) {
        st.SkipWithError("cannot start the gateway");
        return;
    }
    const std::vector<std::uint8_t> file(phone::limits::kUploadMaxBytes, 0x5a);
    const std::string body = fmt::format(R"({{"filename":"photo.jpg","mime":"image/jpeg","content_base64":"{}"}})",
                                         core::base64::encode(std::span(file.data(), file.size())));
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *phone::bound_port(gateway.state)));
    Exchange ex{stream, {}, {}};
    double grown_mib = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::string copy = body;
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from now
        const long before = bench::status_kib(0, "VmRSS:");
        st.ResumeTiming();
        if (ex.send(bhttp::verb::post, "/api/v1/upload", std::move(copy)) != 200) {
            st.SkipWithError(("upload failed: " + ex.body).c_str());
            return;
        }
        st.PauseTiming();
        grown_mib = std::max(grown_mib, static_cast<double>(bench::status_kib(0, "VmHWM:") - before) / 1024.0);
        st.ResumeTiming();
    }
    st.counters["peak_rss_growth_MiB"] = grown_mib;
}
BENCHMARK(BM_Upload12MiB)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SecurityAudit(benchmark::State& st) {
    Gateway gateway;
    for (auto _ : st) {
        auto report = phone::run_security_audit(gateway.state, gateway.state.services.db.get(), "https://phone.example");
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_SecurityAudit)->Iterations(10)->Unit(benchmark::kMillisecond);

constexpr std::size_t kLineBytes = 80;

std::size_t stream_bytes() {
    const char* mb = std::getenv("TARNLEX_BENCH_PTY_MB");
    return static_cast<std::size_t>(mb ? std::atol(mb) : 200) * 1000 * 1000 / kLineBytes * kLineBytes;
}

// Line n: its number in ten digits, then text up to 80 bytes with the line feed.
std::string numbered_line(std::size_t n) {
    std::string line = fmt::format("{:010} tarnlex stream line: the quick brown fox jumps over the lazy dog", n);
    line.resize(kLineBytes - 1, '.');
    line.push_back('\n');
    return line;
}

const std::string& stream_file() {
    static const std::string path = [] {
        std::string p = (fs::temp_directory_path() / ("tarnlex-bench-stream-" + std::to_string(::getpid()) + ".txt")).string();
        std::ofstream out(p, std::ios::binary);
        for (std::size_t n = 0; n < stream_bytes() / kLineBytes; ++n) out << numbered_line(n);
        return p;
    }();
    return path;
}

// What one phone saw: every output frame's lines checked against the file, in order, with the
// lag notices counted (a line cut by a loss is not counted as wrong, nor the first after it).
struct StreamCheck {
    std::size_t bytes = 0, lines = 0, wrong = 0, lagged = 0, skipped_blocks = 0;
    std::size_t next = 0;  // the number the next whole line should carry
    std::string partial;
    bool after_loss = true;  // the start: the terminal may echo the word that starts the writer first

    void output(std::string_view text) {
        bytes += text.size();
        partial.append(text);
        std::size_t at = 0;
        for (std::size_t end; (end = partial.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string_view line(partial.data() + at, end - at + 1);
            if (after_loss) {
                // The line the loss cut: its number may be gone; go on from the next whole one.
                if (line.size() != kLineBytes) continue;
                after_loss = false;
                next = static_cast<std::size_t>(std::atoll(std::string(line.substr(0, 10)).c_str()));
            }
            if (line != numbered_line(next)) ++wrong;
            ++lines;
            ++next;
        }
        partial.erase(0, at);
    }
    void lag(std::size_t blocks) {
        ++lagged;
        skipped_blocks += blocks;
        partial.clear();
        after_loss = true;
    }
};

// Streams the file through the gateway; after every `pause_every` bytes the reader stops for `pause`.
void stream_to_phone(benchmark::State& st, std::size_t pause_every, std::chrono::milliseconds pause) {
    stream_file();
    bench::HostProcess host;
    auto connected = host.started() ? pty::rpc::connect_at_startup(host.socket(), nullptr)
                                    : std::unexpected(std::string("cannot start tarnlex-pty-host"));
    if (!connected) {
        st.SkipWithError(connected.error().c_str());
        return;
    }
    Gateway gateway;
    gateway.state.services.terminals = connected->backend;
    (void)phone::stop_remote_server(gateway.state);
    if (!phone::start_gateway(gateway.state, {0, std::nullopt, std::string("bench-legacy-token"), std::string("127.0.0.1")})) {
        st.SkipWithError("cannot start the gateway");
        return;
    }
    const std::uint16_t port = *phone::bound_port(gateway.state);
    StreamCheck check;
    double grown_mib = 0, seconds = 0;
    for (auto _ : st) {
        pty::SpawnParams p;
        p.file = "sh";
        // Waits for a line, so the phone is listening before the first byte.
        p.args = {"-c", "stty -opost -echo; read go; exec cat " + stream_file()};
        p.cols = 200;
        p.rows = 50;
        auto id = connected->backend->spawn(p);
        if (!id) {
            st.SkipWithError(id.error().c_str());
            return;
        }
        asio::io_context io;
        beast::websocket::stream<asio::ip::tcp::socket> ws(io);
        ws.read_message_max(64u << 20);
        ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.handshake("127.0.0.1", fmt::format("/api/v1/pty/{}/stream?token=bench-legacy-token", *id));
        beast::flat_buffer frame;
        ws.read(frame);  // hello
        frame.clear();
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = bench::status_kib(0, "VmRSS:");
        const auto start = Clock::now();
        (void)connected->backend->write(*id, "go\n");
        const std::size_t want_lines = stream_bytes() / kLineBytes;
        std::size_t until_pause = pause_every;
        while (check.next < want_lines) {
            beast::error_code ec;
            ws.read(frame, ec);
            if (ec) break;
            const std::string text = beast::buffers_to_string(frame.data());
            frame.clear();
            if (text.starts_with("{\"")) {
                auto notice = nlohmann::json::parse(text, nullptr, false);
                if (notice.value("type", "") == "lagged") check.lag(notice.value("skipped", std::size_t{0}));
                if (notice.value("type", "") == "closed") break;
                continue;
            }
            check.output(text);
            if (pause_every == 0) continue;
            if (text.size() < until_pause) {
                until_pause -= text.size();
            } else {
                until_pause = pause_every;
                std::this_thread::sleep_for(pause);
            }
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        grown_mib = std::max(grown_mib, static_cast<double>(bench::status_kib(0, "VmHWM:") - before) / 1024.0);
        (void)connected->backend->kill(*id);
    }
    st.counters["MB_per_s"] = static_cast<double>(check.bytes) / 1e6 / seconds;
    st.counters["received_MB"] = static_cast<double>(check.bytes) / 1e6;
    st.counters["wrong_lines"] = static_cast<double>(check.wrong);
    st.counters["lag_notices"] = static_cast<double>(check.lagged);
    st.counters["skipped_blocks"] = static_cast<double>(check.skipped_blocks);
    st.counters["peak_rss_growth_MiB"] = grown_mib;
}

void BM_StreamToPhone(benchmark::State& st) { stream_to_phone(st, 0, std::chrono::milliseconds(0)); }
BENCHMARK(BM_StreamToPhone)->Iterations(1)->Unit(benchmark::kMillisecond);
// The phone stops for 100 ms after every 1 MB it reads: at most 10 MB/s.
void BM_StreamToPausingPhone(benchmark::State& st) { stream_to_phone(st, 1'000'000, std::chrono::milliseconds(100)); }
BENCHMARK(BM_StreamToPausingPhone)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
