#include "platform/chromium.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <functional>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/child_process.h"
#include "core/text.h"
#include "platform/webview_runtime.h"

namespace tarnlex::platform {
namespace {

constexpr std::string_view kDebianChromium = "/usr/lib/chromium/chromium";
constexpr std::string_view kChromiumPackage = "chromium";
constexpr std::string_view kOutputLogName = "chromium-output.log";
// How often the port is tried while Chromium opens its DevTools port.
constexpr std::chrono::milliseconds kReadyPoll{20};

// One thread that forks every Chromium and never ends, so the parent-death signal (which follows
// the forking thread, not the process) fires only when the application itself goes.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();  // never destroyed: its thread outlives static teardown
        return *s;
    }
    // Standard input on /dev/null; standard output and error on output_fd (or /dev/null).
    Fallible<pid_t> spawn(core::Command cmd, int output_fd) {
        std::packaged_task<Fallible<pid_t>()> task([cmd = std::move(cmd), output_fd] {
            const int out = output_fd >= 0 ? output_fd : core::kStdioDevNull;
            return core::spawn_child(cmd, core::SpawnStdio{core::kStdioDevNull, out, out}, true);
        });
        auto result = task.get_future();
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "chromium-spawn");
            for (;;) {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                auto task = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                task();
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<Fallible<pid_t>()>> queue_;
};

// Whether something accepts connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::filesystem::path> chromium_executable() {
    if (const char* raw = std::getenv("TARNLEX_CHROMIUM"); raw && !core::trim(raw).empty())
        return std::filesystem::path(core::trim(raw));
    if (::access(std::string(kDebianChromium).c_str(), X_OK) == 0) return std::filesystem::path(kDebianChromium);
    return std::nullopt;
}

std::filesystem::path chromium_output_log(const std::filesystem::path& profile_dir) { return profile_dir / kOutputLogName; }

std::optional<std::string> installed_chromium_version() { return installed_package_version(kChromiumPackage); }

std::vector<std::string> chromium_arguments(const ChromiumLaunch& launch) {
    std::vector<std::string> args = {
        fmt::format("--remote-debugging-port={}", launch.port),
        "--remote-debugging-address=127.0.0.1",
        // Only our own DevTools front-end, served by this port, may open a socket with an Origin.
        fmt::format("--remote-allow-origins=http://127.0.0.1:{}", launch.port),
        fmt::format("--user-data-dir={}", launch.profile_dir.string()),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--password-store=basic",
        "--use-mock-keychain",
    };
    if (launch.headless) args.push_back("--headless=new");
    if (launch.no_sandbox) args.push_back("--no-sandbox");
    for (const auto& a : launch.extra_args) args.push_back(a);
    args.push_back("about:blank");
    return args;
}

Fallible<pid_t> launch_chromium(const ChromiumLaunch& launch, std::chrono::milliseconds ready_timeout) {
    auto exe = chromium_executable();
    if (!exe) return std::unexpected(std::string("chromium not installed"));
    std::error_code ec;
    std::filesystem::create_directories(launch.profile_dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", launch.profile_dir.string(), ec.message()));
    if (::chmod(launch.profile_dir.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("{}: {}", launch.profile_dir.string(), std::strerror(errno)));
    // Another program on the port would be taken for this browser.
    if (port_accepts(launch.port)) return std::unexpected(fmt::format("port {} is already in use", launch.port));

    core::Command cmd = core::hidden_command("setpriv");
    cmd.args = {"--pdeathsig", "KILL", "--", exe->string()};
    for (auto& a : chromium_arguments(launch)) cmd.args.push_back(std::move(a));
    // Its own output (crashes of its helpers, refused flags) is what explains a browser that
    // starts and then fails; each start begins the file anew.
    const auto log = chromium_output_log(launch.profile_dir);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = Spawner::instance().spawn(std::move(cmd), log_fd);
    if (log_fd >= 0) ::close(log_fd);
    if (!pid) return std::unexpected(pid.error());

    auto deadline = std::chrono::steady_clock::now() + ready_timeout;
    for (;;) {
        if (port_accepts(launch.port)) return *pid;
        int status = 0;
        if (::waitpid(*pid, &status, WNOHANG) == *pid) {
            ::kill(-*pid, SIGKILL);
            return std::unexpected(fmt::format("chromium exited before its DevTools port opened (its output: {})", log.string()));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-*pid, SIGKILL);
            ::waitpid(*pid, &status, 0);
            return std::unexpected(fmt::format("DevTools port {} did not open within {} ms (chromium's output: {})", launch.port,
                                               ready_timeout.count(), log.string()));
        }
        std::this_thread::sleep_for(kReadyPoll);
    }
}

void wait_chromium_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void signal_chromium_group(pid_t pid, int sig) {
    if (pid > 0) ::kill(-pid, sig);
}

}  // namespace tarnlex::platform
