// Remote MCP on a real sshd: the tunnel reaches this machine's endpoint routes from the host's
// loopback, the host's ~/.claude.json gets the entry with the new token, a second run keeps the
// port and the old token is refused with 401, a host that forbids forwarding is refused, and
// revoking keeps the rest.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "integration/remote_mcp.h"
#include "mcp_host/endpoint_state.h"
#include "ssh/file_io.h"
#include "ssh/ssh_test_support.h"
#include "http/server.h"
#include "mcp_host/auth.h"
#include "mcp_host/endpoint_task.h"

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

TEST(RemoteMcp, TunnelEntryTokenAndRevoke) {
    tarnlex::testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    IntegrationFixture f;
    ASSERT_TRUE(f.ctx().pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    // The endpoint's own routes over the same token table.
    auto listener = http::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    auto route = std::make_shared<const mcp_host::RouteState>(mcp_host::RouteState{f.state(), "install-token", nullptr});
    auto server = http::Server::start(std::move(*listener), mcp_host::endpoint_routes(route),
                                      mcp_host::endpoint_server_options(), nullptr);
    struct Stop {
        std::shared_ptr<http::Server> s;
        ~Stop() { s->stop(); }
    } stop{server};
    const auto endpoint_port = server->port();
    // A ping through the host's end of the tunnel: the HTTP status.
    auto ping_from_host = [&](std::uint16_t remote_port, const std::string& token) {
        auto out = ssh::exec_capture(
            f.ctx().pool, "h",
            fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --noproxy '*' -H 'Content-Type: application/json' "
                        "-H 'Authorization: Bearer {}' -d '{{\"tool\":\"ping\",\"source\":\"remote-test\"}}' "
                        "http://127.0.0.1:{}/mcp-rpc",
                        token, remote_port));
        return out ? out->stdout_text : out.error();
    };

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
