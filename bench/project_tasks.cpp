// Project tasks at the sizes users reach: scanning a monorepo of 20 sub-projects and about
// 50,000 files, most of them under folders the scan must not enter (node_modules, target,
// .git); finding the owner of a port among 5,000 open sockets, beside `ss -p` finding it (counter
// ss_p_median_ms); and the port check on a closed loopback port. The tree is generated once into
// the build folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/child_process.h"
#include "project_task/ports.h"
#include "project_task/scanner/scanner.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSubProjects = 20;
constexpr int kHiddenFilesPerProject = 2450;  // under node_modules, target and .git
constexpr int kOpenSockets = 5000;

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path monorepo() {
    const fs::path root = fs::path(TARNLEX_BENCH_DATA_DIR) / "project-tasks";
    const fs::path done = root / ".complete";
    std::error_code ec;
    if (fs::exists(done, ec)) return root;
    fs::remove_all(root, ec);
    for (int p = 0; p < kSubProjects; ++p) {
        const fs::path dir = root / "packages" / fmt::format("p{:02}", p);
        switch (p % 4) {
            case 0: put(dir / "package.json", R"({"scripts": {"dev": "vite", "build": "vite build", "test": "vitest"}})"); break;
            case 1: put(dir / "Cargo.toml", "[package]\nname = \"x\"\n[[bin]]\nname = \"tool\"\n"); break;
            case 2: put(dir / "pom.xml", "<project><artifactId>svc</artifactId><version>1</version></project>"); break;
            default: put(dir / "Makefile", "all:\nbuild:\ntest:\n"); put(dir / "run.sh", "PORT=8080\n"); break;
        }
        for (int f = 0; f < 20; ++f) put(dir / "src" / fmt::format("file{}.txt", f), "x");
        for (int f = 0; f < kHiddenFilesPerProject; ++f) {
            const char* hidden = f % 3 == 0 ? "node_modules" : f % 3 == 1 ? "target" : ".git";
            put(dir / hidden / fmt::format("d{}", f % 50) / fmt::format("f{}.js", f), "x");
        }
    }
    put(root / "package.json", R"({"scripts": {"dev": "vite", "lint": "eslint ."}})");
    put(done, "");
    return root;
}

void BM_ScanProjectTasks(benchmark::State& state) {
    const std::string root = monorepo().string();
    std::size_t found = 0;
    for (auto _ : state) {
        auto candidates = tarnlex::project_task::scanner::scan_project(root);
        found = candidates ? candidates->size() : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanProjectTasks)->Unit(benchmark::kMillisecond);

int listen_on_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The port's owner among 5,000 listening sockets of this process (the worst case: every socket
// is looked at). The owner here is the benchmark itself, which a kill would refuse.
void BM_PortOwnerAmong5000Sockets(benchmark::State& state) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kOpenSockets + 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> sockets;
    for (int i = 0; i < kOpenSockets; ++i) {
        int fd = listen_on_loopback(0);
        if (fd < 0) break;
        sockets.push_back(fd);
    }
    if (sockets.size() < static_cast<std::size_t>(kOpenSockets)) {
        state.SkipWithError("could not open 5,000 sockets");
    }
    const std::uint16_t port = sockets.empty() ? 0 : port_of(sockets.back());
    for (auto _ : state) benchmark::DoNotOptimize(tarnlex::project_task::listening_owners(port));
    state.counters["sockets"] = static_cast<double>(sockets.size());
    // The anchor: `ss -p` answering the same question the same way (the kernel's socket table,
    // then every process's descriptor links), a whole process each time.
    tarnlex::core::Command ss = tarnlex::core::hidden_command("ss");
    ss.args = {"-H", "-t", "-l", "-n", "-p", fmt::format("sport = :{}", port)};
    std::vector<double> ss_ms;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = tarnlex::core::run_hidden(ss, std::chrono::seconds(30));
        if (!out || out->exit_code != 0 || out->stdout_data.find(fmt::format("pid={},", ::getpid())) == std::string::npos) break;
        ss_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!ss_ms.empty()) {
        std::sort(ss_ms.begin(), ss_ms.end());
        state.counters["ss_p_median_ms"] = ss_ms[ss_ms.size() / 2];
    }
    for (int fd : sockets) ::close(fd);
}
BENCHMARK(BM_PortOwnerAmong5000Sockets)->Unit(benchmark::kMillisecond);

void BM_CheckClosedLoopbackPort(benchmark::State& state) {
    int fd = listen_on_loopback(0);
    const std::uint16_t port = port_of(fd);
    ::close(fd);  // nothing listens there now: the connection is refused
    for (auto _ : state) benchmark::DoNotOptimize(tarnlex::project_task::check_port_listening(port));
}
BENCHMARK(BM_CheckClosedLoopbackPort)->Unit(benchmark::kMicrosecond);

}  // namespace
