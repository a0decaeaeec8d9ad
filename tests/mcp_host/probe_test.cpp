// The liveness probe against real servers on the loopback: another instance on our port, a
// server with another token, a port nobody serves, then our own endpoint again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/events.h"
#include "mcp_host/fixture.h"
#include "mcp_host/limits.h"
#include "mcp_host/probe.h"
#include "support/http_stub.h"
#include "support/ports.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using testing::HostFixture;

// Our server, and the second instance later on, are both started with this token, so a bearer
// check alone cannot tell them apart and the instance number in the answer has to.
constexpr std::string_view kOurToken = "our-install-token";

// Collects the payloads of the health events and drops every other event by name. The subscription
// is declared last: its callback uses the mutex and the vector, so both must be constructed before
// it and destroyed after it.
struct HealthEvents {
    std::mutex mutex;
    std::vector<json> seen;
    ipc::Subscription subscription = ipc::subscribe([this](const ipc::Event& e) {
        if (e.name != "mcp-health-changed") return;
        std::lock_guard lock(mutex);
        seen.push_back(e.payload);
    });
    // Hands over what was collected and leaves the vector empty, so a check sees just the events
    // since the previous take.
    std::vector<json> take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

// Counts occurrences that do not overlap, going on behind each hit. The part must not be empty, or
// the search would stay at the same position for good.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The slots carry the failure count and the last error from one pass to the next, so the stages
// below build on each other and their order matters.
TEST(EndpointProbe, OneEventPerChangeOfHealthAndWarningsAtFailures1_10_20) {
    HealthEvents events;
    EndpointSlots slots;
    probe_pass(slots, std::nullopt);
    EXPECT_EQ(slots.status().probe_failures, 0u) << "nothing published yet: the cycle is skipped";

    HostFixture ours;
    const auto our_port = ours.serve_routes(std::string(kOurToken));
    slots.publish({rpc_url_of(our_port), our_port});
    slots.set_install_token(std::string(kOurToken));
    // The events repeat this flag as "serving", which is why the payloads expected below carry
    // true.
    slots.update_status([](McpRuntimeStatus& s) { s.serving = true; });
    probe_pass(slots, std::nullopt);
    EXPECT_TRUE(slots.status().last_probe_ok);
    EXPECT_TRUE(events.take().empty()) << "healthy from the start: no event";

    // Instance #2 answers on the port we believe ours, accepting our token.
    HostFixture other(2);
    const auto other_port = other.serve_routes(std::string(kOurToken));
    slots.publish({rpc_url_of(other_port), other_port});
    ::testing::internal::CaptureStderr();
    // Twenty failing passes in a row: the counter reaches 20, a warning is logged at 1, 10 and 20,
    // and the one event comes from the first pass, so its payload holds 1 and not 20.
    for (int i = 0; i < 20; ++i) probe_pass(slots, std::nullopt);
    const auto warnings = ::testing::internal::GetCapturedStderr();
    auto status = slots.status();
    EXPECT_EQ(status.probe_failures, 20u);
    // The text names the instance that answered first and the expected one second; an instance
    // without a number is called 默认.
    EXPECT_EQ(status.last_probe_error, "应答来自实例 #2 而非本实例 默认");
    EXPECT_EQ(count_of(warnings, "MCP 端点回环探活失败"), 3u) << warnings;
    for (int n : {1, 10, 20}) EXPECT_NE(warnings.find(fmt::format("连续第 {} 次", n)), std::string::npos) << n;
    EXPECT_EQ(events.take(), (std::vector<json>{{{"serving", true}, {"probeFailures", 1}, {"lastProbeError", "应答来自实例 #2 而非本实例 默认"}}}));

    // A server with another install token: the token failure, still failing, no new event.
    HostFixture stranger;
    const auto stranger_port = stranger.serve_routes("someone-elses-token");
    slots.publish({rpc_url_of(stranger_port), stranger_port});
    probe_pass(slots, std::nullopt);
    // The error text changes here, yet no event follows, because the endpoint was failing before
    // and still is. An event marks the turn between healthy and failing, not a new reason.
    EXPECT_EQ(slots.status().last_probe_error, "自己的 install token 被判无效 —— 端口被另一个 Tarnlex 实例占用");
    EXPECT_TRUE(events.take().empty());

    // Back on our own endpoint: one event, counter and error cleared, the recovery logged.
    slots.publish({rpc_url_of(our_port), our_port});
    ::testing::internal::CaptureStderr();
    probe_pass(slots, std::nullopt);
    const auto recovered = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(recovered.find("MCP 端点回环探活恢复正常"), std::string::npos);
    EXPECT_EQ(events.take(), (std::vector<json>{{{"serving", true}, {"probeFailures", 0}, {"lastProbeError", nullptr}}}));
    // A second healthy pass is no change, so the recovery is announced once.
    probe_pass(slots, std::nullopt);
    EXPECT_TRUE(events.take().empty());
}

// Each path of the stub stands for one kind of foreign server. The paths are matched by prefix
// because the probe appends /health to the published address, so /missing arrives as
// /missing/health.
TEST(EndpointProbe, FailureTextsOfOtherServers) {
    tarnlex::testing::HttpStub stub([](const tarnlex::testing::StubRequest& r) -> tarnlex::testing::StubResponse {
        if (r.target.starts_with("/missing")) return {404, "", {}};
        if (r.target.starts_with("/html")) return {200, "<html>", {}};
        if (r.target.starts_with("/default")) return {200, R"({"ok":true,"instance_id":null})", {}};
        // Leading spaces are legal JSON, so it is the length, three bytes over the cap, that sets
        // this body apart from a short one.
        if (r.target.starts_with("/flood")) return {200, std::string(limits::kProbeAnswerBytes + 1, ' ') + "{}", {}};
        return {200, R"({"ok":true,"instance_id":-1})", {}};
    });
    auto at = [&](const std::string& path) { return PublishedEndpoint{stub.base_url() + path, stub.port()}; };
    EXPECT_EQ(probe_endpoint(at("/missing"), "t", std::nullopt).error(), "HTTP 404 Not Found，端口多半被别的服务占了");
    EXPECT_TRUE(probe_endpoint(at("/html"), "t", std::nullopt).error().starts_with("响应不是 JSON（"));
    EXPECT_TRUE(probe_endpoint(at("/default"), "t", std::nullopt));
    // The same answer that passed for an instance without a number fails for instance 5: a null
    // number matches the unnumbered instance alone.
    EXPECT_EQ(probe_endpoint(at("/default"), "t", 5).error(), "应答来自实例 默认 而非本实例 #5");
    EXPECT_TRUE(probe_endpoint(at("/negative"), "t", std::nullopt)) << "a negative number names no instance";
    EXPECT_FALSE(probe_endpoint(at("/flood"), "t", std::nullopt)) << "an answer past the cap is not read whole";
    auto seen = stub.requests();
    ASSERT_FALSE(seen.empty());
    // The first recorded request belongs to the /missing probe, so this shows both the appended
    // path and the token sent as a bearer header.
    EXPECT_EQ(seen[0].target, "/missing/health");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer t");

    const auto closed = tarnlex::testing::free_loopback_port();
    auto refused = probe_endpoint({rpc_url_of(closed), closed}, "t", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("建连失败（")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with("—— 端口没人监听，或本机安全软件拦了 127.0.0.1 回环")) << refused.error();

    // A port whose listener never takes the connection: the kernel completes it, nothing answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back
    // below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(address.sin_port);
    // Its time-out shortened from the probe's own, which the text names.
    auto unanswered = probe_endpoint({rpc_url_of(port), port}, "t", std::nullopt, std::chrono::seconds(1));
    ::close(silent);
    // Checked after the socket is closed, since a failed ASSERT leaves the test at once and would
    // skip the close.
    ASSERT_FALSE(unanswered);
    EXPECT_TRUE(unanswered.error().starts_with("1s 内无响应（")) << unanswered.error();
}

}  // namespace
}  // namespace tarnlex::mcp_host
