#include "browser/chromium_fixture.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <iostream>
#include <unistd.h>

#include "browser/ports.h"
#include "core/proc_stat.h"
#include "support/machine_load.h"
#include "support/ports.h"

namespace tarnlex::testing {
namespace {

// The first port the kernel hands out on its own (to every outgoing connection and every server
// on port 0 of the suite). A DevTools port from there on can be taken by such a socket between
// the check below and Chromium's start; Chromium then listens on [::1] only and never answers.
int first_ephemeral_port() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low && low > 0 ? low : 32768;
}

std::string first_line(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The machine as the failure found it: a page that never answers on one machine and always on
// another is explained by its load, memory, user or processes.
void print_machine_state() {
    int processes = 0, zombies = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::end(it); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ++processes;
        if (auto stat = core::read_proc_stat(std::atoi(name.c_str())); stat && stat->state == 'Z') ++zombies;
    }
    std::string available;
    for (std::ifstream in("/proc/meminfo"); std::getline(in, available);)
        if (available.starts_with("MemAvailable:")) break;
    std::cerr << "--- the machine: euid " << ::geteuid() << ", " << available << ", " << processes << " processes (" << zombies
              << " zombies), pid_max " << first_line("/proc/sys/kernel/pid_max") << ", ports "
              << first_line("/proc/sys/net/ipv4/ip_local_port_range") << "\n  " << machine_load() << "\n";
}

}  // namespace

void ChromiumTest::SetUp() {
    if (!platform::chromium_executable()) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    // An instance number whose whole port block (previews, tabs, proxy, tunnels) is free and lies
    // below the ports the kernel hands out, so parallel test runs and a running application never
    // meet.
    constexpr int kFirst = 100;
    const int last = std::max(kFirst + 100, (first_ephemeral_port() - 1 - browser::tunnel_tab_devtools_port(0, 3)) / 10);
    for (int i = 0;; ++i) {
        auto n = static_cast<std::uint16_t>(kFirst + (::getpid() + 7 * i) % (last - kFirst + 1));
        bool free = true;
        for (std::uint16_t p = browser::preview_devtools_port(n); p <= browser::tunnel_tab_devtools_port(n, 3); ++p)
            free = free && !loopback_port_accepts(p);
        if (free) {
            instance_ = n;
            break;
        }
    }
    browser::Routes::instance().configure({dir_.path(), instance_, true, ::geteuid() == 0});
}

void ChromiumTest::TearDown() {
    browser::Routes::instance().stop_all();
    if (HasFailure()) {
        print_machine_state();
        print_chromium_output();
    }
}

// The end of each Chromium's own output, so a failure on another machine explains itself.
void ChromiumTest::print_chromium_output() const {
    constexpr std::size_t kTailLines = 40;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (it->path().filename() != platform::chromium_output_log({}).filename()) continue;
        std::ifstream in(it->path());
        std::deque<std::string> tail;
        for (std::string line; std::getline(in, line);) {
            // Every start here complains that no message bus runs: noise that would fill the tail.
            if (line.find(":ERROR:dbus/") != std::string::npos) continue;
            tail.push_back(std::move(line));
            if (tail.size() > kTailLines) tail.pop_front();
        }
        std::string text;
        for (const auto& line : tail) text += "  " + line + "\n";
        std::cerr << "--- the last " << tail.size() << " lines (message bus complaints left out) of " << it->path().string() << ":\n" << text;
    }
}

}  // namespace tarnlex::testing
