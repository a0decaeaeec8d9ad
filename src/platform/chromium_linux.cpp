#include "platform/chromium.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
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
constexpr PackageNames kChromiumPackage{"chromium", "chromium"};
constexpr std::string_view kOutputLogName = "chromium-output.log";

// One thread that forks every Chromium and never ends, so the parent-death signal (which follows
// the forking thread, not the process) fires only when the application itself goes.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();  // never destroyed: its thread outlives static teardown
        return *s;
    }
    // Standard input on /dev/null; standard output and error on output_fd (or /dev/null); extra
    // descriptors on fds 3, 4, ….
    Fallible<pid_t> spawn(core::Command cmd, int output_fd, std::vector<int> extra) {
        std::packaged_task<Fallible<pid_t>()> task([cmd = std::move(cmd), output_fd, extra = std::move(extra)] {
            const int out = output_fd >= 0 ? output_fd : core::kStdioDevNull;
            return core::spawn_child(cmd, core::SpawnStdio{core::kStdioDevNull, out, out, extra}, true);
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
        // DevTools on fds 3/4 only: a port, even on loopback, lets any local user drive the browser.
        "--remote-debugging-pipe",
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

Fallible<ChromiumProcess> launch_chromium(const ChromiumLaunch& launch) {
    auto exe = chromium_executable();
    if (!exe) return std::unexpected(std::string("chromium not installed"));
    std::error_code ec;
    std::filesystem::create_directories(launch.profile_dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", launch.profile_dir.string(), ec.message()));
    if (::chmod(launch.profile_dir.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("{}: {}", launch.profile_dir.string(), std::strerror(errno)));
    // [0] is read, [1] written: requests go down one pipe, replies and events come up the other.
    int requests[2], replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(requests[0]);
        ::close(requests[1]);
        return std::unexpected(fmt::format("pipe: {}", std::strerror(err)));
    }

    core::Command cmd = core::hidden_command("setpriv");
    cmd.args = {"--pdeathsig", "KILL", "--", exe->string()};
    for (auto& a : chromium_arguments(launch)) cmd.args.push_back(std::move(a));
    // Its own output (crashes of its helpers, refused flags) is what explains a browser that
    // starts and then fails; each start begins the file anew.
    const auto log = chromium_output_log(launch.profile_dir);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = Spawner::instance().spawn(std::move(cmd), log_fd, {requests[0], replies[1]});
    if (log_fd >= 0) ::close(log_fd);
    // The browser's ends live in the browser only: its exit then ends our reads.
    ::close(requests[0]);
    ::close(replies[1]);
    if (!pid) {
        ::close(requests[1]);
        ::close(replies[0]);
        return std::unexpected(pid.error());
    }
    return ChromiumProcess{*pid, requests[1], replies[0]};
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
