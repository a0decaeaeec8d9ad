#include "core/json_utils.h"
#include "remote/hosts.h"
#include "remote_test_support.h"
#include "support/sshd_fixture.h"

namespace tarnlex::remote::test {
namespace {

CreateRemoteHostInput input(std::string alias, std::string auth = "key") {
    CreateRemoteHostInput in;
    in.alias = std::move(alias);
    in.hostname = "127.0.0.1";
    in.username = "u";
    in.auth_method = std::move(auth);
    return in;
}

TEST(RemoteHosts, RecordsWorkspacesAndSettings) {
    TestDb t;
    auto& db = *t.db;
    auto empty = list_workspaces(db);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ(core::dump_json(to_json((*empty)[0])),
              R"({"id":"local","display_name":"Local","kind":"local","remote_host_id":null,"status":"local"})");

    auto b = create_host(db, input("beta"));
    auto in = input("Alpha");
    in.use_local_proxy = true;
    in.proxy_url = "http://ignored";
    auto a = create_host(db, in);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 36u);
    EXPECT_EQ(create_host(db, input("x", "Key")).error().display(), "无效的 auth_method: Key");
    EXPECT_TRUE(create_host(db, input("beta")).error().display().starts_with("数据库错误: "));

    auto ws = list_workspaces(db);
    ASSERT_EQ(ws->size(), 3u);
    EXPECT_EQ((*ws)[1].display_name, "Alpha");  // byte order: upper case first
    EXPECT_EQ((*ws)[2].id, "remote:" + *b);
    EXPECT_EQ((*ws)[2].status, "idle");
    EXPECT_EQ(get_workspace(db, "remote:")->has_value(), false);
    EXPECT_EQ(get_workspace(db, "Local")->has_value(), false);
    EXPECT_EQ(get_workspace(db, "remote:" + *a).value()->display_name, "Alpha");

    auto host = get_host(db, *a).value().value();
    EXPECT_TRUE(host.use_local_proxy);
    EXPECT_FALSE(host.proxy_url.has_value());
    EXPECT_TRUE(host.use_tmux);
    auto json = to_json(host);
    EXPECT_EQ(json.size(), 19u);
    EXPECT_EQ(std::next(json.begin(), 13).key(), "proxy_url");

    // Proxy modes.
    EXPECT_EQ(set_proxy_mode(db, *a, "socks", std::nullopt).error().display(), "无效的代理模式: socks");
    EXPECT_EQ(set_proxy_mode(db, "nope", "direct", std::nullopt).error().display(), "远程主机不存在: nope");
    ASSERT_TRUE(set_proxy_mode(db, *a, "url", std::string("  http://p:1  ")));
    host = *get_host(db, *a).value();
    EXPECT_EQ(host.proxy_url, "http://p:1");
    EXPECT_FALSE(host.use_local_proxy);
    ASSERT_TRUE(set_proxy_mode(db, *b, "url", std::string("   ")));
    EXPECT_FALSE(get_host(db, *b).value()->proxy_url.has_value());

    // tmux flag.
    ASSERT_TRUE(set_use_tmux(db, *a, false));
    EXPECT_FALSE(get_host(db, *a).value()->use_tmux);
    EXPECT_EQ(set_use_tmux(db, "nope", true).error().display(), "远程主机不存在: nope");

    // Tool paths: set, refuse relative, remove the last one back to NULL.
    ssh::SshConnectionPool pool;
    pool.store_env(*a, ssh::CachedRemoteEnv{"bash", "/usr/bin", {}, {}, {}});
    ASSERT_TRUE(set_tool_path(db, pool, *a, "claude", std::string(" /opt/claude ")));
    EXPECT_EQ(get_host(db, *a).value()->tool_paths, R"({"claude":"/opt/claude"})");
    EXPECT_FALSE(pool.cached_env(*a).has_value());
    EXPECT_EQ(set_tool_path(db, pool, *a, "codex", std::string(" ~/bin/codex ")).error().display(),
              "请填写远端的绝对路径（以 / 开头），当前填的是：~/bin/codex");
    ASSERT_TRUE(set_tool_path(db, pool, *a, "claude", std::string("   ")));
    EXPECT_FALSE(get_host(db, *a).value()->tool_paths.has_value());
    EXPECT_TRUE(set_tool_path(db, pool, "nope", "claude", std::string("/x")));

    // Delete disconnects and answers null even for a missing row.
    ASSERT_TRUE(delete_host(t.db, pool, *b));
    EXPECT_FALSE(get_host(db, *b).value().has_value());
    EXPECT_TRUE(delete_host(t.db, pool, "nope"));
}

TEST(RemoteHosts, ProxyEnvironmentWithAndWithoutTheTunnel) {
    TestDb t;
    auto& db = *t.db;
    ssh::SshConnectionPool pool;
    EXPECT_TRUE(remote_proxy_env(pool, db, "nope")->empty());

    auto url = input("url");
    url.proxy_url = " http://10.0.0.1:3128 ";
    auto url_id = *create_host(db, url);
    auto env = *remote_proxy_env(pool, db, url_id);
    ASSERT_EQ(env.size(), 6u);
    for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
        EXPECT_EQ(env[k], "http://10.0.0.1:3128");

    auto local = input("local");
    local.use_local_proxy = true;
    auto local_id = *create_host(db, local);
    EXPECT_TRUE(remote_proxy_env(pool, db, local_id)->empty());  // no tunnel yet

    testing::SshdFixture sshd;
    if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
    ssh::ConnectRequest r{local_id, "127.0.0.1", sshd.port(), sshd.user(), ssh::KeyAuth{sshd.client_key().string(), {}},
                          std::nullopt, local_proxy_target(db), sshd.host_fingerprint()};
    EXPECT_EQ(*r.local_proxy_target, "127.0.0.1:7890");
    ASSERT_TRUE(pool.connect_with_cancel(r));
    auto tunnel = pool.get_connection(local_id)->proxy_tunnel_port;
    ASSERT_TRUE(tunnel.has_value());
    EXPECT_EQ((*remote_proxy_env(pool, db, local_id))["https_proxy"], fmt::format("http://127.0.0.1:{}", *tunnel));
}

}  // namespace
}  // namespace tarnlex::remote::test
