// The MCP server as agents meet it. The stdio bridge `tarnlex-mcp`: exec to the answer of
// initialize beside `cat` echoing the same line (what starting any process costs here), with the
// shared objects it maps; its RSS after 1,000 calls; and recent_projects through it with the
// official client against a running endpoint with its host and a real sessions.db, beside the
// SDK's own stdio server answering a constant through the same client, their calls in turns. `/mcp`: ping with the official client beside the SDK's own
// streamable-HTTP server. One read_session_transcript page of a 100 MB transcript, mostly tool
// results: its time and how much the resident set grows. The whole catalogue's tools/list through
// the bridge, and browser_click through it on a loopback page in headless Chromium beside the
// click operation called directly.
// Run: build/bench/bench_mcp_server (figures in the counters: ms, p50_ms, p95_ms, MiB, and the
// anchors' ref_* and the ratios x_*). TARNLEX_BENCH_BRIDGE names another bridge executable to
// time (an earlier build's).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "browser/fake_surfaces.h"
#include "browser/pointer.h"
#include "browser/routes.h"
#include "browser/keyboard.h"
#include "browser/tabs.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "http/server.h"
#include "mcp_host/browser_tools.h"
#include "mcp_host/endpoint_task.h"
#include "mcp_host/handoff_listener.h"
#include "mcp_host/mcp_service.h"
#include "mcp_host/tool_dispatch.h"
#include "mcp_server/catalogue.h"
#include "startup/app_state.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/temp_dir.h"
#include "transcripts/location.h"

#include "proc_status.h"

namespace {

using namespace tarnlex;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-install-token-for-the-mcp-server";
// The run's proof key: the bridge sends its token only after the endpoint proved it knows it.
constexpr const char* kProofKey = "bench-proof-key-of-the-endpoint-run";
const fs::path kBridge = std::getenv("TARNLEX_BENCH_BRIDGE") ? fs::path(std::getenv("TARNLEX_BENCH_BRIDGE"))
                                                              : fs::path(TARNLEX_BENCH_BIN_DIR) / "tarnlex-mcp";
const fs::path kData = fs::path(TARNLEX_BENCH_DATA_DIR);

// The endpoint's routes (/mcp-rpc and /mcp with the application's catalogue) over a fresh data
// folder with a small database, and the endpoint file the bridge reads.
struct Endpoint {
    fs::path dir = fs::temp_directory_path() / ("tarnlex-bench-mcp-server-" + std::to_string(::getpid()));
    std::shared_ptr<startup::AppState> state = std::make_shared<startup::AppState>();
    std::shared_ptr<http::Server> server;
    std::unique_ptr<mcp_host::HandoffListener> handoff;

    Endpoint() {
        fs::create_directories(dir);
        state->db = *database::Database::open(dir / "sessions.db");
        state->data_dir = state->app_data_dir = dir;
        auto guard = database::lock_conn(state->db->main());
        for (int i = 0; i < 8; ++i)
            (void)(*guard)->execute("INSERT INTO recent_projects (path, last_used, use_count, workspace_id) VALUES (?1, ?2, ?3, 'local')",
                                    fmt::format("/home/u/code/project-{}", i), fmt::format("2025-06-0{} 10:00:00", i + 1),
                                    std::int64_t{i + 1});
        // /mcp with one tool forwarding to the host's ping, so the figure is the road, not a tool.
        auto catalogue = std::make_shared<mcp_server::Catalogue>();
        catalogue->add({"ping", "回显调用方的作用域", &mcp_server::no_args_record(), {}});
        auto route = std::make_shared<const mcp_host::RouteState>(
            mcp_host::RouteState{state, kToken, std::make_shared<mcp_host::McpService>(state, "tarnlex", catalogue), kProofKey});
        server = http::Server::start(*http::bind_listener("127.0.0.1", 0, mcp_host::endpoint_listen_options()), mcp_host::endpoint_routes(route),
                                     mcp_host::endpoint_server_options(), nullptr);
        // Local bridges hand their stdio to the endpoint, as they do to the application's.
        handoff = std::move(*mcp_host::HandoffListener::listen(*mcp_host::handoff_socket_path(*state)));
        handoff->start(route);
        std::ofstream(dir / "mcp-rpc.json") << core::dump_json(
            json{{"url", rpc_url()}, {"token", kToken}, {"proofKey", kProofKey}, {"stdioSocket", handoff->path().string()}});
    }
    ~Endpoint() {
        handoff->stop();
        server->stop();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string rpc_url() const { return fmt::format("http://127.0.0.1:{}/mcp-rpc", server->port()); }
    std::string mcp_url() const { return fmt::format("http://127.0.0.1:{}/mcp", server->port()); }
    json bridge_env() const { return {{"TARNLEX_RPC_ENDPOINT", (dir / "mcp-rpc.json").string()}, {"PATH", std::getenv("PATH")}}; }
};

Endpoint& endpoint() {
    static Endpoint e;
    return e;
}

// The bridge (or another program) with its standard input and output on pipes, spoken to one
// line at a time.
class BridgeProcess {
public:
    explicit BridgeProcess(std::string program = kBridge.string()) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        core::Command cmd;
        cmd.program = std::move(program);
        cmd.env["TARNLEX_RPC_ENDPOINT"] = (endpoint().dir / "mcp-rpc.json").string();
        auto pid = core::spawn_child(cmd, {in[0], out[1], core::kStdioDevNull}, true);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid) pid_ = *pid;
    }
    ~BridgeProcess() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Sends one message and reads the line that answers it.
    std::optional<std::string> ask(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string answer = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return answer;
            }
            char chunk[65536];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

double status_mib(pid_t pid, std::string_view field) { return static_cast<double>(tarnlex::bench::status_kib(pid, field)) / 1024.0; }

// The shared objects a process maps.
std::size_t shared_objects(pid_t pid) {
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find('/'); at != std::string::npos && line.find(".so", at) != std::string::npos) files.insert(line.substr(at));
    return files.size();
}

double p50(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each iteration starts the bridge and `cat` in turn, each to its first answered line.
void BM_BridgeExecToInitialize(benchmark::State& state) {
    endpoint();
    std::vector<double> ms, anchor_ms;
    std::size_t objects = 0;
    auto start_of = [&](const std::string& program, std::vector<double>& into, bool bridge) {
        const auto start = Clock::now();
        BridgeProcess process(program);
        auto answer = process.ask(kInitialize);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!answer || (bridge && answer->find("serverInfo") == std::string::npos)) state.SkipWithError("no answer");
        if (bridge) objects = shared_objects(process.pid());
        into.push_back(took);
        return took;
    };
    for (auto _ : state) {
        state.SetIterationTime(start_of(kBridge.string(), ms, true) / 1000.0);
        start_of("/bin/cat", anchor_ms, false);
    }
    state.counters["p50_ms"] = p50(ms);
    state.counters["ref_cat_p50_ms"] = p50(anchor_ms);
    state.counters["x_cat"] = p50(ms) / p50(anchor_ms);
    state.counters["shared_objects"] = static_cast<double>(objects);
}

void BM_BridgeRssAfter1000Calls(benchmark::State& state) {
    for (auto _ : state) {
        BridgeProcess bridge;
        bridge.ask(kInitialize);
        for (int i = 1; i <= 1000; ++i) {
            auto answer = bridge.ask(core::dump_json(json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                                                          {"params", {{"name", "recent_projects"}, {"arguments", json::object()}}}}));
            if (!answer || answer->find("project-7") == std::string::npos) {
                state.SkipWithError("a call failed");
                break;
            }
        }
        state.counters["rss_MiB"] = status_mib(bridge.pid(), "VmRSS:");
        state.counters["peak_MiB"] = status_mib(bridge.pid(), "VmHWM:");
    }
}

// The figures of the script in bench/ run with the official client: its arguments after the SDK's
// folder; none, with the reason given to the state, when it cannot run.
std::optional<json> sdk_figures(benchmark::State& state, std::vector<std::string> args) {
    auto sdk = testing::ensure_npm_packages("npm-mcp-sdk", {"@modelcontextprotocol/sdk@1"});
    if (!sdk.ok) {
        state.SkipWithError(sdk.skip_reason.empty() ? sdk.failure.c_str() : sdk.skip_reason.c_str());
        return std::nullopt;
    }
    auto cmd = core::hidden_command("node");
    cmd.args = {std::string(TARNLEX_BENCH_SOURCE_DIR "/mcp_clients.mjs"),
                (testing::npm_prefix_dir("npm-mcp-sdk") / "lib" / "node_modules" / "@modelcontextprotocol" / "sdk").string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto out = core::run_hidden(cmd, std::chrono::minutes(5));
    json figures = out && out->exit_code == 0 ? core::parse_json(out->stdout_data) : json();
    if (!figures.is_object()) {
        state.SkipWithError(out ? out->stderr_data.c_str() : out.error().message.c_str());
        return std::nullopt;
    }
    return figures;
}

void sdk_bench(benchmark::State& state, const std::string& mode, const std::string& target, const std::string& access,
               const std::string& tool) {
    for (auto _ : state) {
        auto figures = sdk_figures(state, {mode, target, access, tool, "2000", "100"});
        if (!figures) return;
        state.counters["p50_ms"] = (*figures)["p50_ms"].get<double>();
        state.counters["p95_ms"] = (*figures)["p95_ms"].get<double>();
    }
}

// recent_projects through the bridge and the constant of the SDK's stdio server, through the
// same client in turns of 50 calls.
void BM_ToolsCallThroughTheBridgeBesideTheSdksServer(benchmark::State& state) {
    for (auto _ : state) {
        auto figures = sdk_figures(state, {"compare", kBridge.string(), endpoint().bridge_env().dump(), "recent_projects", "2000", "100"});
        if (!figures) return;
        const auto& bridge = (*figures)["bridge"];
        const auto& reference = (*figures)["reference"];
        for (const char* figure : {"p50_ms", "p95_ms", "start_ms"}) {
            state.counters[figure] = bridge[figure].get<double>();
            state.counters[std::string("ref_") + figure] = reference[figure].get<double>();
            state.counters[std::string("x_") + figure] = bridge[figure].get<double>() / reference[figure].get<double>();
        }
    }
}
void BM_PingOverMcp(benchmark::State& state) { sdk_bench(state, "http", endpoint().mcp_url(), kToken, "ping"); }
void BM_PingOfTheSdksHttpServer(benchmark::State& state) { sdk_bench(state, "node-http", "-", "-", "ping"); }

// 100 MB of transcript, mostly tool results, written once into the build folder.
fs::path big_transcript(const fs::path& claude_dir) {
    const auto file = claude_dir / "projects" / transcripts::claude_sessions::encode_project_dir("/bench/big") / "big-session.jsonl";
    if (fs::exists(file) && fs::file_size(file) > 100'000'000) return file;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string output(100'000, 'o');
    for (int i = 0; out.tellp() < 100'000'000; ++i) {
        out << json{{"type", "assistant"},
                    {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", fmt::format("step {}", i)}},
                                                                                 {{"type", "tool_use"}, {"name", "Bash"}}})}}}}
                   .dump()
            << '\n';
        out << json{{"type", "user"},
                    {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"content", output}}})}}}}
                   .dump()
            << '\n';
    }
    return file;
}

void BM_TranscriptPageOf100MB(benchmark::State& state) {
    const fs::path claude = kData / "mcp-claude";
    big_transcript(claude);
    ::setenv("CLAUDE_CONFIG_DIR", claude.c_str(), 1);
    auto& e = endpoint();
    {
        auto guard = database::lock_conn(e.state->db->main());
        (void)(*guard)->execute("INSERT OR IGNORE INTO sessions (id, title, project_path, claude_session_id, provider_id) "
                                "VALUES ('big', 'big', '/bench/big', 'big-session', 'claude-code')");
    }
    mcp_host::RpcReq call{.tool = "read_session_transcript", .args = {{"id", "big"}, {"page", 3}}, .source = "bench"};
    const double before = status_mib(0, "VmRSS:");
    double peak_growth = 0;
    for (auto _ : state) {
        auto outcome = mcp_host::tool_dispatch(*e.state, call, std::nullopt);
        if (!outcome || (*outcome)["messages"].size() != 20) state.SkipWithError("no page");
        peak_growth = std::max(peak_growth, status_mib(0, "VmHWM:") - before);
    }
    state.counters["rss_growth_MiB"] = status_mib(0, "VmRSS:") - before;
    state.counters["peak_growth_MiB"] = peak_growth;
}

// The in-process transcript first, before anything else raises this process's peak.
std::string rpc_line(int id, const std::string& method, json params = nullptr) {
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return core::dump_json(message);
}

// Times each run of `step` (which answers an error text, empty when it went well) and reports
// the p50 and p95.
template <class Step>
void time_each(benchmark::State& state, Step step) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string error = step();
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!error.empty()) state.SkipWithError(error.c_str());
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
}

void BM_ToolsListThroughTheBridge(benchmark::State& state) {
    endpoint();
    BridgeProcess bridge;
    bridge.ask(kInitialize);
    int id = 1;
    time_each(state, [&]() -> std::string {
        auto answer = bridge.ask(rpc_line(id++, "tools/list"));
        return answer && answer->find("browser_wait_for") != std::string::npos ? "" : "no whole tool list";
    });
}

// A loopback page in a tab of headless Chromium, driven by the endpoint's browser tools.
struct BrowserPage {
    testing::TempDir dir;
    testing::HttpStub site{[](const testing::StubRequest&) {
        return testing::StubResponse{200, "<html><body><button id=go style='width:120px;height:40px'>Go</button></body></html>",
                                     {{"Content-Type", "text/html"}}};
    }};
    std::string label = "embed-bench-click";
    BrowserPage() {
        endpoint();
        browser::Routes::instance().configure({dir.path(), static_cast<std::uint16_t>(300 + ::getpid() % 3000), true, ::geteuid() == 0});
        browser::set_tab_surfaces(std::make_shared<testing::FakeSurfaces>());
        browser::install_tab_handlers();
        mcp_host::install_browser_side();
        (void)browser::add_tab({.url = site.base_url() + "/page", .forceChildLabel = label});
        (void)browser::wait_for(label, {.url_contains = "/page", .timeout_ms = 30'000});
        (void)browser::wait_for(label, {.timeout_ms = 30'000});
    }
    ~BrowserPage() {
        for (const auto& t : browser::collect_tabs().tabs) (void)browser::close_tab(t.childLabel, false);
        browser::Routes::instance().stop_all();
    }
};

BrowserPage& browser_page() {
    static BrowserPage page;
    return page;
}

void BM_BrowserClickThroughTheBridge(benchmark::State& state) {
    auto& page = browser_page();
    BridgeProcess bridge;
    bridge.ask(kInitialize);
    int id = 1;
    time_each(state, [&]() -> std::string {
        auto answer = bridge.ask(rpc_line(id++, "tools/call", {{"name", "browser_click"}, {"arguments", {{"label", page.label}, {"selector", "#go"}}}}));
        if (!answer) return "no answer";
        return answer->find("\"isError\":false") != std::string::npos ? "" : *answer;
    });
}

void BM_BrowserClickOperation(benchmark::State& state) {
    auto& page = browser_page();
    time_each(state, [&]() -> std::string {
        auto clicked = browser::click(page.label, "#go");
        return clicked ? "" : clicked.error();
    });
}

BENCHMARK(BM_TranscriptPageOf100MB)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeExecToInitialize)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeRssAfter1000Calls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsCallThroughTheBridgeBesideTheSdksServer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingOverMcp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingOfTheSdksHttpServer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsListThroughTheBridge)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowserClickOperation)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowserClickThroughTheBridge)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
