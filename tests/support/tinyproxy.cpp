/*
 * Writes a tinyproxy config into a temporary folder, starts the proxy on a free loopback port and
 * has the constructor wait until that port accepts connections. When the program is missing or
 * does not come up, the constructor still returns normally and leaves the reason in skip_reason_,
 * so tests check that before they use the port.
 */
#include "support/tinyproxy.h"

#include <chrono>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

#include "core/long_lived_child.h"
#include "support/machine_load.h"
#include "support/ports.h"

namespace tarnlex::testing {

namespace {
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
}

Tinyproxy::Tinyproxy(std::string user, std::string password) {
    if (::access(kTinyproxy, X_OK) != 0) {
        skip_reason_ = "tinyproxy is not installed (scripts/packages.txt)";
        return;
    }
    port_ = free_loopback_port();
    std::string config = fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\nAllow 127.0.0.1\n"
                                     "LogLevel Error\nLogFile \"{}\"\n",
                                     port_, (dir_ / "tinyproxy.log").string());
    // Running as root it must be told to stay root: there is nobody else to become here.
    if (::geteuid() == 0) config += "User root\nGroup root\n";
    if (!user.empty()) config += fmt::format("BasicAuth {} {}\n", user, password);
    write_file(dir_ / "tinyproxy.conf", config);

    core::Command cmd;
    cmd.program = kTinyproxy;
    // -d keeps tinyproxy in the foreground, so pid_ is the proxy itself and not a parent that
    // exits at once.
    cmd.args = {"-d", "-c", (dir_ / "tinyproxy.conf").string()};
    core::LongLivedOptions options;
    options.inherit_stdio = false;
    auto pid = core::spawn_long_lived(cmd, options);
    if (!pid) {
        skip_reason_ = "tinyproxy could not start: " + pid.error();
        return;
    }
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loopback_port_accepts(port_)) {
        if (auto ended = core::try_wait(pid_); ended && *ended) {
            // The child has been collected, so the destructor must not stop this pid.
            pid_ = -1;
            skip_reason_ = "tinyproxy exited at start: " + read_file(dir_ / "tinyproxy.log");
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // pid_ stays set: the process still runs and the destructor ends it.
            skip_reason_ = "tinyproxy did not listen within 10 s (the machine: " + machine_load() + ")";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Tinyproxy::~Tinyproxy() {
    if (pid_ > 0) core::stop_child(pid_, std::chrono::seconds(2));
}

}  // namespace tarnlex::testing
