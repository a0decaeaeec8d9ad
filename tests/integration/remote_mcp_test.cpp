// Remote MCP on a real sshd: the tunnel reaches this machine's endpoint routes from the host's
// loopback, the host's ~/.claude.json gets the entry with the new token, the official MCP client
// on the host's end of the tunnel lists the tools and is refused this machine's sessions, a second
// run keeps the port and the old token is refused with 401, a host that forbids forwarding is
// refused, and revoking keeps the rest.
#include <algorithm>
#include <mutex>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "fixture.h"
#include "integration/remote_mcp.h"
#include "mcp_host/endpoint_state.h"
#include "ssh/file_io.h"
#include "ssh/ssh_test_support.h"
#include "http/server.h"
#include "mcp_host/auth.h"
#include "mcp_host/endpoint_task.h"
#include "mcp_host/mcp_service.h"
#include "support/eventually.h"
#include "support/npm_tools.h"
#include "support/raw_http.h"
#include "support/paths.h"

namespace tarnlex::integration {
namespace {

using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
using testing::IntegrationFixture;

constexpr const char* kWorkspace = "remote:h";

std::string entry_token(const nlohmann::json& doc) {
    const std::string header = doc["mcpServers"]["tarnlex"]["headers"]["Authorization"];
    return header.substr(std::string("Bearer ").size());
}

// The official MCP client on the host's end of the tunnel (the sshd runs on this machine, so its
// forwarded port is on this loopback): its tool names and the answer to each call.
nlohmann::json sdk_client_over(std::uint16_t remote_port, const std::string& token, const nlohmann::json& calls) {
    auto cmd = core::hidden_command("node");
    cmd.args = {(::tarnlex::testing::fixtures_dir() / "mcp_server" / "call_tools.mjs").string(),
                (tarnlex::testing::npm_prefix_dir("npm-mcp-sdk") / "lib" / "node_modules" / "@modelcontextprotocol" / "sdk").string(),
                "http", fmt::format("http://127.0.0.1:{}/mcp", remote_port), token, calls.dump()};
    auto out = core::run_hidden(cmd, std::chrono::seconds(120));
    EXPECT_TRUE(out) << out.error().message;
    if (!out) return nullptr;
    EXPECT_EQ(out->exit_code, 0) << out->stdout_data << out->stderr_data;
    return core::parse_json(out->stdout_data);
}

// A bare initialize on /mcp through the tunnel: the HTTP status the bearer gate gives.
int mcp_status_over(std::uint16_t remote_port, const std::string& token) {
    tarnlex::testing::RawHttpClient client(remote_port);
    auto reply = client.request(
        "POST", "/mcp",
        {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}, {"Authorization", "Bearer " + token}},
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"remote-test","version":"1"}}})");
    return reply ? reply->status : 0;
}

// The endpoint's own routes over the fixture's token table, for the test's scope.
class EndpointRoutes {
public:
    explicit EndpointRoutes(IntegrationFixture& f) {
        auto listener = http::bind_listener("127.0.0.1", 0, mcp_host::endpoint_listen_options());
        EXPECT_TRUE(listener);
        auto route = std::make_shared<const mcp_host::RouteState>(
            mcp_host::RouteState{f.state(), "install-token", std::make_shared<mcp_host::McpService>(f.state(), "tarnlex")});
        server_ = http::Server::start(std::move(*listener), mcp_host::endpoint_routes(route), mcp_host::endpoint_server_options(), nullptr);
    }
    ~EndpointRoutes() { server_->stop(); }
    std::uint16_t port() const { return server_->port(); }

private:
    std::shared_ptr<http::Server> server_;
};

// A ping through the host's end of the tunnel: the HTTP status.
std::string ping_over(IntegrationFixture& f, std::uint16_t remote_port, const std::string& token) {
    auto out = ssh::exec_capture(
        f.ctx().pool, "h",
        fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --noproxy '*' -H 'Content-Type: application/json' "
                    "-H 'Authorization: Bearer {}' -d '{{\"tool\":\"ping\",\"source\":\"remote-test\"}}' "
                    "http://127.0.0.1:{}/mcp-rpc",
                    token, remote_port));
    return out ? out->stdout_text : out.error();
}

TEST(RemoteMcp, TunnelEntryTokenAndRevoke) {
    tarnlex::testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    auto sdk = tarnlex::testing::ensure_npm_packages("npm-mcp-sdk", {"@modelcontextprotocol/sdk@1"});
    if (!sdk.skip_reason.empty()) GTEST_SKIP() << sdk.skip_reason;
    ASSERT_TRUE(sdk.ok) << sdk.failure;
    IntegrationFixture f;
    f.exec("INSERT INTO sessions (id, title, workspace_id) VALUES ('s-local', 'Local work', 'local')");
    ASSERT_TRUE(f.ctx().pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    EndpointRoutes endpoint(f);
    const auto endpoint_port = endpoint.port();
    auto ping_from_host = [&](std::uint16_t remote_port, const std::string& token) { return ping_over(f, remote_port, token); };

    EXPECT_EQ(ensure_remote_mcp(f.ctx(), "local").error(), "本机 workspace 不需要 MCP 隧道（AI CLI 直接读本机端点文件）");
    EXPECT_TRUE(revoke_remote_mcp(f.ctx(), "local"));
    mcp_host::endpoint_slots().unpublish();
    EXPECT_EQ(ensure_remote_mcp(f.ctx(), kWorkspace).error(), "本机 MCP 端点尚未就绪（应用刚启动或正在重绑），稍后再试");
    mcp_host::endpoint_slots().publish({mcp_host::rpc_url_of(endpoint_port), endpoint_port});
    EXPECT_EQ(ensure_remote_mcp(f.ctx(), "remote:nobody").error(), "远程主机 nobody 尚未连接");
    EXPECT_TRUE(f.tokens_named("远程主机 h").empty());

    const auto claude_json = sshd.home() / ".claude.json";
    write_file(claude_json, R"({"mcpServers":{"mine":{"command":"node"}},"numStartups":7})");
    auto first = ensure_remote_mcp(f.ctx(), kWorkspace);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->url, fmt::format("http://127.0.0.1:{}/mcp", first->remote_port));
    EXPECT_EQ(first->token_name, "远程主机 h");
    EXPECT_EQ(first->entry_name, "tarnlex");
    auto doc = nlohmann::json::parse(read_file(claude_json));
    EXPECT_EQ(doc["numStartups"], 7);
    EXPECT_EQ(doc["mcpServers"]["mine"]["command"], "node");
    EXPECT_EQ(doc["mcpServers"]["tarnlex"]["url"], first->url);
    EXPECT_EQ(doc["mcpServers"]["tarnlex"].size(), 3u);
    const auto first_token = entry_token(doc);
    EXPECT_TRUE(f.token_live(first_token));
    auto tokens = f.tokens_named("远程主机 h");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].scope_workspace_ids, (StringList{kWorkspace}));

    // From the host's loopback the tunnel reaches this machine's endpoint, which takes the token.
    EXPECT_EQ(ping_from_host(first->remote_port, first_token), "200");
    EXPECT_EQ(ping_from_host(first->remote_port, "not-a-token"), "401");
    // The entry as a remote client uses it: the catalogue, and this machine's sessions refused
    // to a token scoped to the host.
    auto report = sdk_client_over(first->remote_port, first_token,
                                  nlohmann::json::parse(R"([{"name":"get_session","arguments":{"id":"s-local"}}])"));
    ASSERT_TRUE(report.is_object());
    const auto tools = report["tools"].get<std::vector<std::string>>();
    for (const char* tool : {"list_sessions", "get_session", "recent_projects"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), tool), tools.end()) << tool;
    EXPECT_EQ(report["results"][0], nlohmann::json::parse(R"({"isError":true,"text":"[denied] 该会话不在当前 token 的作用域内"})"));

    auto second = ensure_remote_mcp(f.ctx(), kWorkspace);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->remote_port, first->remote_port);
    const auto second_token = entry_token(nlohmann::json::parse(read_file(claude_json)));
    EXPECT_NE(second_token, first_token);
    EXPECT_FALSE(f.token_live(first_token));
    EXPECT_TRUE(f.token_live(second_token));
    EXPECT_EQ(f.tokens_named("远程主机 h").size(), 1u);
    EXPECT_EQ(ping_from_host(second->remote_port, first_token), "401");
    EXPECT_EQ(ping_from_host(second->remote_port, second_token), "200");
    EXPECT_EQ(mcp_status_over(second->remote_port, first_token), 401);
    EXPECT_EQ(mcp_status_over(second->remote_port, second_token), 200);

    // A host file that cannot take the entry stays, and the working token with it.
    const std::string array_servers = R"({"mcpServers":[]})";
    write_file(claude_json, array_servers);
    EXPECT_EQ(ensure_remote_mcp(f.ctx(), kWorkspace).error(), "远端 .claude.json 的 mcpServers 不是对象");
    EXPECT_EQ(read_file(claude_json), array_servers);
    EXPECT_TRUE(f.token_live(second_token));

    write_file(claude_json, R"({"mcpServers":{"mine":{"command":"node"},"tarnlex":{"type":"http"}}})");
    ASSERT_TRUE(revoke_remote_mcp(f.ctx(), kWorkspace));
    doc = nlohmann::json::parse(read_file(claude_json));
    EXPECT_EQ(doc["mcpServers"], (nlohmann::json{{"mine", {{"command", "node"}}}}));
    EXPECT_FALSE(f.token_live(second_token));
    mcp_host::endpoint_slots().unpublish();
}

// The connection drops and comes back. While it was down the entry's port was free for any user
// of the host to take and receive what the host's Claude Code sends there: that token is dead,
// and the entry follows the tunnel to the port the server chose anew, with a new token. At a
// clean exit that one dies too.
TEST(RemoteMcp, TheEntryFollowsItsTunnelThroughADropAndTheDroppedTokenIsDead) {
    tarnlex::testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    ssh::PoolTiming fast;
    fast.watch_interval = std::chrono::milliseconds(100);
    fast.reconnect_unit = std::chrono::milliseconds(20);
    fast.reconnect_cap = std::chrono::milliseconds(200);
    // Before the fixture, whose pool's watcher reports into them until the pool ends.
    std::mutex mu;
    std::vector<std::string> seen;
    IntegrationFixture f(fast);
    // As the application follows its pool's host events.
    f.ctx().pool.set_event_sink([&](std::string_view event, const std::string& host) {
        follow_host_event(f.ctx(), event, host);
        std::lock_guard lock(mu);
        seen.emplace_back(event);
    });
    struct Unhook {
        ssh::SshConnectionPool& pool;
        ~Unhook() { pool.set_event_sink(nullptr); }
    } unhook{f.ctx().pool};
    ASSERT_TRUE(f.ctx().pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    EndpointRoutes endpoint(f);
    mcp_host::endpoint_slots().publish({mcp_host::rpc_url_of(endpoint.port()), endpoint.port()});
    const auto claude_json = sshd.home() / ".claude.json";
    auto first = ensure_remote_mcp(f.ctx(), kWorkspace);
    ASSERT_TRUE(first) << first.error();
    const auto dropped_token = entry_token(nlohmann::json::parse(read_file(claude_json)));
    ASSERT_EQ(ping_over(f, first->remote_port, dropped_token), "200");

    sshd.kill_sessions();
    ASSERT_TRUE(tarnlex::testing::eventually([&] {
        std::lock_guard lock(mu);
        return std::find(seen.begin(), seen.end(), std::string(ssh::kEventReconnected)) != seen.end();
    }));
    const auto port = f.ctx().pool.mcp_tunnel_port("h");
    ASSERT_TRUE(port);
    const auto doc = nlohmann::json::parse(read_file(claude_json));
    EXPECT_EQ(doc["mcpServers"]["tarnlex"]["url"], fmt::format("http://127.0.0.1:{}/mcp", *port));
    const auto token = entry_token(doc);
    EXPECT_NE(token, dropped_token);
    EXPECT_FALSE(f.token_live(dropped_token));
    EXPECT_EQ(ping_over(f, *port, dropped_token), "401");
    EXPECT_EQ(ping_over(f, *port, token), "200");
    EXPECT_EQ(f.tokens_named("远程主机 h").size(), 1u);

    revoke_remote_tokens(f.ctx().db);
    EXPECT_FALSE(f.token_live(token));
    EXPECT_EQ(ping_over(f, *port, token), "401");
    mcp_host::endpoint_slots().unpublish();
}

TEST(RemoteMcp, AHostWithoutForwardingIsRefused) {
    tarnlex::testing::SshdFixture sshd(tarnlex::testing::SshdFixture::Options{{"AllowTcpForwarding no"}});
    SKIP_WITHOUT_SSHD(sshd);
    IntegrationFixture f;
    ASSERT_TRUE(f.ctx().pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    mcp_host::endpoint_slots().publish({mcp_host::rpc_url_of(9), 9});
    auto refused = ensure_remote_mcp(f.ctx(), kWorkspace);
    mcp_host::endpoint_slots().unpublish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "远程主机 h 不允许端口转发（sshd 的 AllowTcpForwarding 为 no？），无法让远端 AI 回连本机 MCP");
    EXPECT_TRUE(f.tokens_named("远程主机 h").empty());
    EXPECT_FALSE(std::filesystem::exists(sshd.home() / ".claude.json"));
}

}  // namespace
}  // namespace tarnlex::integration
