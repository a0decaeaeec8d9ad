#include "support/private_bus.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/child_process.h"

namespace tarnlex::testing {

PrivateBus::PrivateBus(const std::filesystem::path& home) {
    if (!core::find_in_path("dbus-daemon", getenv("PATH"))) {
        skip_ = "dbus-daemon is not installed";
        return;
    }
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    auto bus = core::hidden_command("dbus-daemon");
    bus.args = {"--session", "--fork", "--print-address=1", "--print-pid=1"};
    // A daemon the bus starts on demand inherits the bus's environment: keep it out of the real home.
    bus.set_env("XDG_DATA_HOME", (home / "data").string())
        .set_env("XDG_RUNTIME_DIR", (home / "run").string())
        .set_env("HOME", home.string());
    auto out = core::run_hidden(bus, std::chrono::seconds(10));
    if (!out || out->exit_code != 0) {
        skip_ = "dbus-daemon did not start";
        return;
    }
    std::istringstream lines(out->stdout_data);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    bus_pid_ = std::stoi(pid);
}

namespace {

// Every process whose session bus is `address`: what the test started on it and what the bus
// started on demand, which do not always leave with their bus.
std::vector<pid_t> processes_on_bus(const std::string& address) {
    const std::string wanted = "DBUS_SESSION_BUS_ADDRESS=" + address;
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t at = 0; at < env.size();) {
            const std::size_t end = std::min(env.find('\0', at), env.size());
            if (env.compare(at, end - at, wanted) == 0) {
                pids.push_back(static_cast<pid_t>(std::stoi(name)));
                break;
            }
            at = end + 1;
        }
    }
    return pids;
}

}  // namespace

PrivateBus::~PrivateBus() {
    if (address_.empty()) return;
    for (pid_t pid : processes_on_bus(address_))
        if (pid != ::getpid()) ::kill(pid, SIGTERM);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
}

}  // namespace tarnlex::testing
