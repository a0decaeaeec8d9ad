#include "browser/chromium_fixture.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <unistd.h>

#include "browser/cdp_channel.h"
#include "core/proc_stat.h"
#include "support/machine_load.h"

namespace tarnlex::testing {
namespace {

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

// The data folder and instance number of the program's routes, and their end after its last test.
class SharedRoutes : public ::testing::Environment {
public:
    static SharedRoutes& get() {
        static auto* shared = static_cast<SharedRoutes*>(::testing::AddGlobalTestEnvironment(new SharedRoutes));
        return *shared;
    }
    const std::filesystem::path& folder() {
        if (!dir_) dir_.emplace();
        return dir_->path();
    }
    // A numbered instance, as a second copy of the application runs: its folders carry the number.
    std::uint16_t instance() const { return static_cast<std::uint16_t>(100 + ::getpid() % 1000); }
    void TearDown() override {
        browser::Routes::instance().stop_all();
        dir_.reset();
    }

private:
    std::optional<TempDir> dir_;
};
const bool registered = (SharedRoutes::get(), true);

// Every running route's cookies, dropped: the test sites all live on 127.0.0.1, whose cookies the
// ports share.
void forget_cookies() {
    using browser::Route, browser::RouteKind;
    std::vector<Route> routes = {{RouteKind::Direct}, {RouteKind::Proxy}, {RouteKind::Preview}};
    for (std::uint8_t slot = 0; slot < 4; ++slot) routes.push_back({RouteKind::Tunnel, slot});
    for (auto route : routes)
        if (auto pipe = browser::Routes::instance().pipe(route); pipe && pipe->alive())
            (void)browser::cdp_read_reply(browser::CdpTarget{pipe, {}}, "Storage.clearCookies", nlohmann::json::object(),
                                          std::chrono::seconds(15));
}

}  // namespace

void ChromiumTest::SetUp() {
    if (!platform::chromium_executable()) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    browser::Routes::instance().configure({data_root(), instance(), true, ::geteuid() == 0});
}

std::uint16_t ChromiumTest::instance() const { return SharedRoutes::get().instance(); }

const std::filesystem::path& ChromiumTest::data_root() const { return SharedRoutes::get().folder(); }

void ChromiumTest::own_browser() {
    own_browser_ = true;
    browser::Routes::instance().stop_all();
}

void ChromiumTest::TearDown() {
    if (own_browser_ || HasFailure()) browser::Routes::instance().stop_all();
    else forget_cookies();
    if (HasFailure()) {
        print_machine_state();
        print_chromium_output();
    }
}

// The end of each Chromium's own output, so a failure on another machine explains itself.
void ChromiumTest::print_chromium_output() const {
    constexpr std::size_t kTailLines = 40;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data_root(), ec); !ec && it != std::filesystem::end(it);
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
