// The self-check against the real routes of a run, and against a stand-in for another instance
// on the port: items, verdicts, the endpoint file put right, and never a token in the report.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/fixture.h"
#include "mcp_host/mcp_service.h"
#include "mcp_host/self_check.h"
#include "support/http_stub.h"
#include "support/raw_http.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using testing::HostFixture;

// Distinctive enough to search for in a dumped report, where finding it means the token leaked.
constexpr std::string_view kToken = "self-check-install-token-0123456789abcdefgh";

// Puts the slots in the state of a started listener: address and port published, token set,
// serving true. It opens no socket, so the caller needs a server on that port first.
void serve_as_running(EndpointSlots& slots, std::uint16_t port, std::string_view token) {
    slots.publish({rpc_url_of(port), port});
    slots.set_install_token(std::string(token));
    slots.update_status([](McpRuntimeStatus& s) { s.serving = true; });
}

// Keys the items by id, so a test can name one whatever its position. The dump and parse turn the
// report's ordered_json into plain json. Asking the map for an absent id yields a null value,
// which then fails the comparison.
std::map<std::string, json> items_of(const nlohmann::ordered_json& report) {
    std::map<std::string, json> out;
    for (const auto& item : report["items"]) out[item["id"].get<std::string>()] = json::parse(item.dump());
    return out;
}

TEST(SelfCheck, BeforeTheListenerIsUpOnlyTheClosingStepsRun) {
    HostFixture host;
    EndpointSlots slots;
    auto report = to_json(run_self_check(*host.state, slots));
    EXPECT_EQ(report["verdict"], "down");
    // With nothing published the run stops at the listener item, so no request is tried against a
    // port that is not there.
    ASSERT_EQ(report["items"].size(), 1u);
    EXPECT_EQ(report["items"][0]["id"], "listener");
    EXPECT_TRUE(report["items"][0]["detail"].get<std::string>().starts_with("端点尚未启动"));
    EXPECT_EQ(report["items"][0]["latencyMs"], nullptr);
    EXPECT_TRUE(report["recentSources"].is_array());
    EXPECT_TRUE(report["orphanEndpointFilesDeleted"].is_array());
}

TEST(SelfCheck, AHealthyRunAndAFileThatDrifted) {
    HostFixture host;
    auto service = std::make_shared<McpService>(host.state, "tarnlex");
    const auto port = host.serve_routes(std::string(kToken), service);
    EndpointSlots slots;
    serve_as_running(slots, port, kToken);
    // The lambda holds its own shared pointer to the service that also serves the routes, so the
    // online count includes a session the check opens and fails to close.
    slots.set_mcp_sessions([service] { return service->sessions(); });
    // The file is written with the same values the slots hold, so the first run finds no drift and
    // can end with ok.
    ASSERT_TRUE(write_endpoint_file(*host.state, rpc_url_of(port), mcp_url_of(port), std::string(kToken), ""));
    // One call from outside, with its source named, gives recentSources an entry to report.
    tarnlex::testing::RawHttpClient(port).request(
        "POST", "/mcp-rpc", {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(kToken)}},
        R"({"tool":"ping","source":"bridge"})");

    auto report = to_json(run_self_check(*host.state, slots));
    auto items = items_of(report);
    EXPECT_EQ(report["verdict"], "ok") << report.dump();
    EXPECT_EQ(items["listener"]["detail"], rpc_url_of(port) + "（端口 " + std::to_string(port) + "）");
    // This item passes when a wrong token is refused, so a 401 is the good outcome.
    EXPECT_EQ(items["rpc_auth_gate"]["detail"], "错误 token 被拒（401），闸门有效");
    EXPECT_EQ(items["rpc_loopback"]["detail"], "ping 通，应答实例 默认");
    EXPECT_TRUE(items["mcp_loopback"]["detail"].get<std::string>().ends_with("… 已关闭")) << items["mcp_loopback"];
    EXPECT_TRUE(items["rpc_loopback"]["latencyMs"].is_number());
    EXPECT_EQ(report["httpSessionsOnline"], 0u) << "its own session was closed";
    ASSERT_EQ(report["recentSources"].size(), 1u) << "the check's own calls are left out";
    EXPECT_EQ(report["recentSources"][0]["source"], "bridge");
    EXPECT_EQ(report["recentSources"][0]["count24h"], 1);

    const auto path = endpoint_file_path(*host.state);
    struct Case {
        std::function<void()> spoil;
        std::string drift;
    };
    // Each spoil damages the file in one way. ASSERT_TRUE needs a function returning void, and a
    // failure there leaves only the lambda, so the loop still goes on to the check.
    const std::vector<Case> cases = {
        {[&] { std::filesystem::remove(path); }, "读不到"},
        {[&] { tarnlex::testing::write_file(path, "{"); }, "不是合法 JSON"},
        {[&] { ASSERT_TRUE(write_endpoint_file(*host.state, rpc_url_of(port), mcp_url_of(port), "other-token", "")); },
         "token 与运行时不符"},
        {[&] { ASSERT_TRUE(write_endpoint_file(*host.state, rpc_url_of(1), mcp_url_of(port), std::string(kToken), "")); },
         "url 是 " + rpc_url_of(1) + " 而运行时是 " + rpc_url_of(port)},
    };
    // A run puts the file right again, so no case has to undo its damage and the next one starts
    // from a good file.
    for (const auto& c : cases) {
        c.spoil();
        auto drifted = to_json(run_self_check(*host.state, slots));
        auto file = items_of(drifted)["endpoint_file"];
        // The item is ok because the file was rewritten, yet the verdict drops to degraded to show
        // that a drift was found.
        EXPECT_EQ(drifted["verdict"], "degraded");
        EXPECT_EQ(file["ok"], true);
        EXPECT_TRUE(file["detail"].get<std::string>().starts_with("发现漂移：" + c.drift)) << file["detail"];
        EXPECT_EQ(drifted["endpointFileRewritten"], true);
        EXPECT_EQ(drifted.dump().find(kToken), std::string::npos);
        // In the token case the file held a different token, so neither the right value nor the
        // wrong one may be quoted.
        EXPECT_EQ(drifted.dump().find("other-token"), std::string::npos);
        EXPECT_EQ(core::parse_json(tarnlex::testing::read_file(path))["token"], kToken);
    }
}

// Another instance on our port, as the loopback sees it.
TEST(SelfCheck, AnotherInstanceOnThePort) {
    // A null their_instance is reported as the default instance and a number as that instance, so
    // 2 gives "#2".
    struct Case {
        std::string their_token;
        json their_instance;
        int delete_status;
        std::string loopback;  // the rpc_loopback detail
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"theirs", nullptr, 200, "自己的 install token 被判无效 —— 端口被另一个 Tarnlex 实例占用（多开 / dev-prod 撞段）", "down"},
        {std::string(kToken), 2, 200, "应答来自实例 #2 而非本实例 默认 —— 端口被另一个 Tarnlex 实例占用", "down"},
        {std::string(kToken), nullptr, 500, "ping 通，应答实例 默认", "ok"},  // a failed DELETE only says so
    };
    for (const auto& c : cases) {
        // The token is tested before method and path, so the probe with a wrong token gets its 401
        // in every case. After that a DELETE gets the case's status, /mcp a session id, and the
        // rest a ping answer. The handler refers to c, which outlives the stub within one
        // iteration.
        HttpStub other([&](const StubRequest& r) {
            const bool theirs = r.headers.count("authorization") && r.headers.at("authorization") == "Bearer " + c.their_token;
            if (!theirs) return StubResponse{401, R"({"ok":false,"kind":"auth","error":"无效 token"})", {}};
            if (r.method == "DELETE") return StubResponse{c.delete_status, "", {}};
            if (r.target == "/mcp") return StubResponse{200, "{}", {{"Mcp-Session-Id", "0123456789abcdef"}}};
            return StubResponse{200, core::dump_json(json{{"ok", true}, {"instance_id", c.their_instance}}), {}};
        });
        HostFixture host;
        EndpointSlots slots;
        serve_as_running(slots, other.port(), kToken);
        // The file agrees with the stub's port, so no drift can lower the verdict and the loopback
        // decides it.
        ASSERT_TRUE(write_endpoint_file(*host.state, rpc_url_of(other.port()), mcp_url_of(other.port()), std::string(kToken), ""));
        auto report = to_json(run_self_check(*host.state, slots));
        auto items = items_of(report);
        EXPECT_EQ(items["rpc_auth_gate"]["ok"], true);
        EXPECT_EQ(items["rpc_loopback"]["detail"], c.loopback);
        EXPECT_EQ(report["verdict"], c.verdict) << report.dump();
        // A session that could not be closed leaves the verdict at ok and is told in the detail,
        // with the id 0123456789abcdef cut to its first eight characters.
        if (c.delete_status == 500) {
            EXPECT_EQ(items["mcp_loopback"]["detail"], "initialize 200 · 会话 01234567… 但 DELETE 未成功（5 分钟后自动过期）");
        }
        EXPECT_EQ(report.dump().find(kToken), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnlex::mcp_host
