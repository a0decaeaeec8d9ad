// A tool's quota requests go through a real tinyproxy when its proxy switch is on, and straight
// to the vendor when it is off.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <thread>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "core/path_env.h"
#include "quota_monitor/fixture.h"
#include "quota_monitor/monitor.h"
#include "support/http_stub.h"
#include "support/ports.h"

namespace tarnlex::quota_monitor {
namespace {

using testing::QuotaDb;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

// Runs a tinyproxy process for the lifetime of the object. A constructor has no result to return,
// so each failure leaves its reason in skip, and the test must check that before it uses port.
class Tinyproxy {
public:
    explicit Tinyproxy(const std::filesystem::path& dir) {
        auto program = core::find_in_path("tinyproxy", core::fix_path_env());
        if (!program) {
            skip = "tinyproxy is not installed";
            return;
        }
        port = tarnlex::testing::free_loopback_port();
        const auto conf = dir / "tinyproxy.conf";
        // ViaProxyName puts a known name into the Via header that the proxy adds to what it
        // forwards; the test recognises the proxied route by it.
        tarnlex::testing::write_file(conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 20\nMaxClients 5\nAllow 127.0.0.1\n"
                                                       "LogLevel Error\nViaProxyName \"tinyproxy\"\n",
                                                       port));
        core::Command cmd;
        cmd.program = program->string();
        // The -d flag keeps tinyproxy in the foreground, so pid stays the process that the
        // destructor has to stop.
        cmd.args = {"-d", "-c", conf.string()};
        auto started = core::spawn_long_lived(cmd, core::LongLivedOptions{true, false});
        if (!started) {
            skip = started.error();
            return;
        }
        pid = *started;
        // A started process may not be listening yet. The port is polled every 20 ms for up to ten
        // seconds, and tried once more afterwards because the loop ends the same way on success
        // and on timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!tarnlex::testing::loopback_port_accepts(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!tarnlex::testing::loopback_port_accepts(port)) skip = "tinyproxy did not start listening";
    }
    ~Tinyproxy() {
        // pid is still -1 when the program was not found or did not start, and then there is
        // nothing to stop.
        if (pid > 0) core::stop_child(pid, std::chrono::milliseconds(500));
    }
    std::string skip;
    std::uint16_t port = 0;
    pid_t pid = -1;
};

// The same account is probed twice with just the proxy switch changed between, so a difference in
// the Via header comes from the switch.
TEST_F(QuotaDb, QuotaRequestsFollowTheToolsProxySwitch) {
    Tinyproxy proxy(dir.path());
    if (!proxy.skip.empty()) GTEST_SKIP() << proxy.skip;
    // Any other path gets a 404, which ties the expected meter to the base URL being extended with
    // /zen/go/v1/usage.
    HttpStub vendor([](const StubRequest& r) {
        if (r.target != "/zen/go/v1/usage") return StubResponse{404, "{}", {}};
        return StubResponse{200, R"({"usage":{"rolling":{"percent":12}}})", {}};
    });
    tarnlex::testing::ScopedEnv key("OPENCODE_GO_API_KEY", "go-key");
    set("quota.opencodeGoBaseUrl", vendor.base_url());
    set("network.proxyHost", "127.0.0.1");
    set("network.proxyPort", std::to_string(proxy.port));
    set("network.proxy.opencode", "true");
    auto monitor = make_monitor(db);
    monitor.clock = &clock;
    const MonitoredAccount account{"opencode:zen/go", "opencode", {}, std::string("zen/go"), std::nullopt, true};

    // The settings are read afresh for each probe; a snapshot kept from here would still hold the
    // switch as on in the second one.
    ASSERT_TRUE(probe_account(monitor, read_pass_settings(*db), account));
    ASSERT_EQ(vendor.requests().size(), 1u);
    const auto via_proxy = vendor.requests()[0];
    // The vendor stub sees this header when a proxy forwarded the request, and the direct request
    // below has to lack it.
    ASSERT_TRUE(via_proxy.headers.count("via"));
    EXPECT_NE(via_proxy.headers.at("via").find("tinyproxy"), std::string::npos);
    EXPECT_EQ(via_proxy.headers.at("authorization"), "Bearer go-key");
    EXPECT_EQ((**get_state(*db, account.account_key)).meters.size(), 1u);

    set("network.proxy.opencode", "false");
    ASSERT_TRUE(probe_account(monitor, read_pass_settings(*db), account));
    ASSERT_EQ(vendor.requests().size(), 2u);
    EXPECT_FALSE(vendor.requests()[1].headers.count("via"));
}

}  // namespace
}  // namespace tarnlex::quota_monitor
