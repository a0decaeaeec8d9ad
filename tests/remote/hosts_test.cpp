/*
 * Exercises the stored remote hosts through their public functions on a freshly migrated database
 * for each test: creating, editing and deleting hosts, the workspace list built from them, and the
 * proxy variables a host's programs receive. Changes are judged mostly by reading the row back
 * with get_host. A connection pool stands beside the database because an edit or a new tool path
 * must also drop what the pool holds for that host; store_env plants such an entry without a
 * server. Just the end of the proxy test connects to a real sshd, and it is skipped where none can
 * run.
 */
#include <functional>
#include <tuple>

#include "core/json_utils.h"
#include "remote/hosts.h"
#include "remote_test_support.h"
#include "support/sshd_fixture.h"

namespace tarnlex::remote::test {
namespace {

// The smallest host that create_host accepts. Fields not set here keep the struct's defaults, and
// the tests lean on that: use_tmux is expected to be true without being asked for. The alias must
// differ between hosts of one database.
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
    // Compared as text, so the order of the keys and the explicit null of remote_host_id are fixed
    // too.
    EXPECT_EQ(core::dump_json(to_json((*empty)[0])),
              R"({"id":"local","display_name":"Local","kind":"local","remote_host_id":null,"status":"local"})");

    // Created before "Alpha", so a list in order of creation would fail the checks of the order
    // below.
    auto b = create_host(db, input("beta"));
    auto in = input("Alpha");
    // Both proxy settings are given at once: the flag wins and the URL is not kept, as the row
    // read back further down shows.
    in.use_local_proxy = true;
    in.proxy_url = "http://ignored";
    auto a = create_host(db, in);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 36u);
    // Method names are compared with their case, and the refusal quotes the value it was given.
    EXPECT_EQ(create_host(db, input("x", "Key")).error().display(), "无效的 auth_method: Key");
    // A duplicate alias is refused by the database itself, so just the fixed start of the message
    // is compared.
    EXPECT_TRUE(create_host(db, input("beta")).error().display().starts_with("数据库错误: "));

    auto ws = list_workspaces(db);
    // The local workspace plus two hosts; fatal on a mismatch because the next lines index into
    // the list.
    ASSERT_EQ(ws->size(), 3u);
    EXPECT_EQ((*ws)[1].display_name, "Alpha");  // byte order: upper case first
    EXPECT_EQ((*ws)[2].id, "remote:" + *b);
    EXPECT_EQ((*ws)[2].status, "idle");
    // A remote prefix with no id after it, and an id in the wrong case, are both a successful
    // answer without a workspace, not an error.
    EXPECT_EQ(get_workspace(db, "remote:")->has_value(), false);
    EXPECT_EQ(get_workspace(db, "Local")->has_value(), false);
    EXPECT_EQ(get_workspace(db, "remote:" + *a).value()->display_name, "Alpha");

    auto host = get_host(db, *a).value().value();
    EXPECT_TRUE(host.use_local_proxy);
    EXPECT_FALSE(host.proxy_url.has_value());
    EXPECT_TRUE(host.use_tmux);
    auto json = to_json(host);
    // Counts and positions are part of the format: index 13 is the fourteenth key, so a field
    // inserted before proxy_url breaks this.
    EXPECT_EQ(json.size(), 19u);
    EXPECT_EQ(std::next(json.begin(), 13).key(), "proxy_url");

    // Proxy modes.
    EXPECT_EQ(set_proxy_mode(db, *a, "socks", std::nullopt).error().display(), "无效的代理模式: socks");
    EXPECT_EQ(set_proxy_mode(db, "nope", "direct", std::nullopt).error().display(), "远程主机不存在: nope");
    // The blanks around the URL are trimmed, and choosing this mode also switches off the local
    // proxy the host was created with; the two settings exclude each other.
    ASSERT_TRUE(set_proxy_mode(db, *a, "url", std::string("  http://p:1  ")));
    host = *get_host(db, *a).value();
    EXPECT_EQ(host.proxy_url, "http://p:1");
    EXPECT_FALSE(host.use_local_proxy);
    // A URL of blanks alone is accepted and stored as no URL.
    ASSERT_TRUE(set_proxy_mode(db, *b, "url", std::string("   ")));
    EXPECT_FALSE(get_host(db, *b).value()->proxy_url.has_value());

    // tmux flag.
    ASSERT_TRUE(set_use_tmux(db, *a, false));
    EXPECT_FALSE(get_host(db, *a).value()->use_tmux);
    EXPECT_EQ(set_use_tmux(db, "nope", true).error().display(), "远程主机不存在: nope");

    // Tool paths: set, refuse relative, remove the last one back to NULL.
    ssh::SshConnectionPool pool;
    // Planted so that its removal can be seen: a cached probe may name the program found earlier,
    // so a changed tool path has to drop it.
    pool.store_env(*a, ssh::CachedRemoteEnv{"bash", "/usr/bin", {}, {}, {}});
    ASSERT_TRUE(set_tool_path(db, pool, *a, "claude", std::string(" /opt/claude ")));
    EXPECT_EQ(get_host(db, *a).value()->tool_paths, R"({"claude":"/opt/claude"})");
    EXPECT_FALSE(pool.cached_env(*a).has_value());
    // The path is trimmed first, as the message shows, and a leading ~ is not expanded but
    // refused.
    EXPECT_EQ(set_tool_path(db, pool, *a, "codex", std::string(" ~/bin/codex ")).error().display(),
              "请填写远端的绝对路径（以 / 开头），当前填的是：~/bin/codex");
    // "codex" was refused, so "claude" is the single entry; removing it leaves no value at all
    // rather than an empty object.
    ASSERT_TRUE(set_tool_path(db, pool, *a, "claude", std::string("   ")));
    EXPECT_FALSE(get_host(db, *a).value()->tool_paths.has_value());
    // Unlike the proxy mode and the tmux flag, a tool path for an unknown host is no error.
    EXPECT_TRUE(set_tool_path(db, pool, "nope", "claude", std::string("/x")));

    // Delete disconnects and answers null even for a missing row.
    ASSERT_TRUE(delete_host(t.db, pool, *b));
    EXPECT_FALSE(get_host(db, *b).value().has_value());
    EXPECT_TRUE(delete_host(t.db, pool, "nope"));
}

// An edit keeps the pinned key while the host stays at its address; a change of where or how it
// connects ends the pooled connection and forgets the secrets given for the old account.
TEST(RemoteHosts, AnEditClearsThePinWithItsAddressAndForgetsTheOldAccount) {
    TestDb t;
    auto& db = *t.db;
    ssh::SshConnectionPool pool;
    auto stored = std::make_shared<std::map<std::string, std::string>>();
    // Secrets go through the in-memory store, so remember and recall leave the credentials of the
    // machine running the tests alone.
    ssh::HostSecrets secrets{nullptr, std::make_unique<MemoryStore>(stored)};
    struct Case {
        std::string what;
        // Applied to an edit that otherwise repeats the host as created, so each row differs from
        // the stored host just by what it names.
        std::function<void(UpdateRemoteHostInput&)> change;
        bool pin_kept;
        bool account_kept;  // the pooled connection and the remembered secrets
    };
    // The pin depends on hostname and port, the account on those and also on user, method and key
    // file. That is why the rows for user, key file and password keep the pin yet lose the
    // account, while a rename loses neither.
    const std::vector<Case> cases = {
        {"nothing", [](UpdateRemoteHostInput&) {}, true, true},
        {"the name only", [](UpdateRemoteHostInput& in) { in.alias += "-renamed"; }, true, true},
        {"the address", [](UpdateRemoteHostInput& in) { in.hostname = "10.0.0.9"; }, false, false},
        {"the port", [](UpdateRemoteHostInput& in) { in.port = 2222; }, false, false},
        {"the user", [](UpdateRemoteHostInput& in) { in.username = "other"; }, true, false},
        {"another key file", [](UpdateRemoteHostInput& in) { in.private_key_path = "/k/other"; }, true, false},
        {"a password instead of the key",
         [](UpdateRemoteHostInput& in) {
             in.auth_method = "password";
             in.private_key_path.reset();
         },
         true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Aliases run from h1 to h7. The first case changes nothing, so h1 is still in the table
        // when the refusals below need a name that is taken.
        auto created = input("h" + std::to_string(++n));
        created.private_key_path = "/k/id";
        const auto id = create_host(db, created).value();
        {
            // The pin is written straight into the row, and the block gives the connection's lock
            // back before the setters below use the database.
            auto guard = database::lock_conn(db.main()).value();
            ASSERT_TRUE(guard->execute("UPDATE remote_hosts SET known_host_fingerprint = 'SHA256:pin' WHERE id = ?1", id));
        }
        ASSERT_TRUE(set_proxy_mode(db, id, "url", std::string("http://p:1")));
        ASSERT_TRUE(set_use_tmux(db, id, false));
        // The secret and the cached probe stand for the old account; account_kept expects both to
        // stay or both to go.
        ASSERT_TRUE(secrets.remember(id, ssh::SecretKind::Password, "pw"));
        pool.store_env(id, ssh::CachedRemoteEnv{"bash", "/usr/bin", {}, {}, {}});

        // Filled by position, so the order of the struct's fields matters; the trusted fingerprint
        // at the end is left out and stays unset.
        UpdateRemoteHostInput edit{created.alias, created.hostname, created.port, created.username, created.auth_method,
                                   created.private_key_path};
        c.change(edit);
        ASSERT_TRUE(update_host(db, secrets, pool, id, edit));
        auto host = get_host(db, id).value().value();
        EXPECT_EQ(std::tie(host.alias, host.hostname, host.port, host.username, host.auth_method, host.private_key_path),
                  std::tie(edit.alias, edit.hostname, edit.port, edit.username, edit.auth_method, edit.private_key_path));
        EXPECT_EQ(host.known_host_fingerprint.has_value(), c.pin_kept);
        EXPECT_EQ(secrets.recall(id, ssh::SecretKind::Password).value().has_value(), c.account_kept);
        EXPECT_EQ(pool.cached_env(id).has_value(), c.account_kept);
        // What the other setters own stays.
        EXPECT_EQ(host.proxy_url, "http://p:1");
        EXPECT_FALSE(host.use_tmux);
    }

    // Refusals change nothing: the create's check of the method, a missing host, a taken name.
    const auto id = create_host(db, input("kept")).value();
    {
        auto guard = database::lock_conn(db.main()).value();
        ASSERT_TRUE(guard->execute("UPDATE remote_hosts SET known_host_fingerprint = 'SHA256:pin' WHERE id = ?1", id));
    }
    // Valid but for the one field each refusal spoils, and at a new address: an update that was
    // applied in part would show in the hostname or the pin checked at the end.
    UpdateRemoteHostInput moved{"kept", "10.0.0.9", 22, "u", "key", std::nullopt};
    // An accepted update gives the empty string, which none of the expected messages match.
    auto refused = [&](UpdateRemoteHostInput in, const std::string& host_id) {
        auto r = update_host(db, secrets, pool, host_id, in);
        return r ? std::string() : r.error().display();
    };
    auto bad_method = moved;
    bad_method.auth_method = "Key";
    EXPECT_EQ(refused(bad_method, id), "无效的 auth_method: Key");
    EXPECT_EQ(refused(moved, "nope"), "远程主机不存在: nope");
    auto taken = moved;
    taken.alias = "h1";
    EXPECT_TRUE(refused(taken, id).starts_with("数据库错误: ")) << refused(taken, id);
    auto host = get_host(db, id).value().value();
    EXPECT_EQ(host.hostname, "127.0.0.1");
    EXPECT_EQ(host.known_host_fingerprint, "SHA256:pin");
}

// The key the person trusted in a test of the settings is pinned by saving them: with a new host,
// and by an edit where it leaves none pinned (a new address, or a host never connected), never
// over a pin the edit keeps. Anything but a fingerprint is refused and saves nothing.
TEST(RemoteHosts, AKeyTrustedInATestIsPinnedBySavingWhereNoneIsPinned) {
    TestDb t;
    auto& db = *t.db;
    ssh::SshConnectionPool pool;
    ssh::HostSecrets secrets{nullptr, std::make_unique<MemoryStore>(std::make_shared<std::map<std::string, std::string>>())};
    auto trusted = input("trusted");
    trusted.trusted_fingerprint = "SHA256:uF3bN+q/9Zx0";
    const auto id = create_host(db, trusted).value();
    EXPECT_EQ(get_host(db, id).value()->known_host_fingerprint, "SHA256:uF3bN+q/9Zx0");

    // One sample for each way to be wrong: another hash name, nothing after the prefix, a blank, a
    // quote, no prefix. The aliases differ too, so a refusal cannot come from a name clash.
    for (std::string bad : {"MD5:12:34", "SHA256:", "SHA256:a b", "SHA256:x'--", "uF3bN"}) {
        auto in = input("bad " + bad);
        in.trusted_fingerprint = bad;
        EXPECT_EQ(create_host(db, in).error().display(), "主机指纹格式不正确: " + bad);
    }
    EXPECT_EQ(list_hosts(db).value().size(), 1u);

    const auto plain = create_host(db, input("plain")).value();
    struct Case {
        std::string what, host_id, hostname;
        std::optional<std::string> pin;
    };
    for (const auto& c : std::vector<Case>{
             {"a pin the edit keeps stays", id, "127.0.0.1", "SHA256:uF3bN+q/9Zx0"},
             {"a new address takes the key trusted for it", id, "10.0.0.7", "SHA256:tested"},
             {"a host with none pinned takes it", plain, "127.0.0.1", "SHA256:tested"},
         }) {
        SCOPED_TRACE(c.what);
        UpdateRemoteHostInput edit{"edited " + c.host_id, c.hostname, 22, "u", "key", std::nullopt, "SHA256:tested"};
        ASSERT_TRUE(update_host(db, secrets, pool, c.host_id, edit));
        EXPECT_EQ(get_host(db, c.host_id).value()->known_host_fingerprint, c.pin);
    }
    UpdateRemoteHostInput bad{"edited", "10.0.0.8", 22, "u", "key", std::nullopt, "SHA256:no pin"};
    EXPECT_EQ(update_host(db, secrets, pool, id, bad).error().display(), "主机指纹格式不正确: SHA256:no pin");
    EXPECT_EQ(get_host(db, id).value()->hostname, "10.0.0.7");
}

TEST(RemoteHosts, ProxyEnvironmentWithAndWithoutTheTunnel) {
    TestDb t;
    auto& db = *t.db;
    ssh::SshConnectionPool pool;
    // An unknown host has no variables, and asking for them is not an error.
    EXPECT_TRUE(remote_proxy_env(pool, db, "nope")->empty());

    auto url = input("url");
    url.proxy_url = " http://10.0.0.1:3128 ";
    auto url_id = *create_host(db, url);
    auto env = *remote_proxy_env(pool, db, url_id);
    ASSERT_EQ(env.size(), 6u);
    // Both spellings are set because programs differ in which one they read.
    for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
        EXPECT_EQ(env[k], "http://10.0.0.1:3128");

    auto local = input("local");
    local.use_local_proxy = true;
    auto local_id = *create_host(db, local);
    // The URL needs the tunnel's port, which exists only once the host is connected.
    EXPECT_TRUE(remote_proxy_env(pool, db, local_id)->empty());  // no tunnel yet

    // Placed after the checks that need no server, so those still run where this one skips.
    testing::SshdFixture sshd;
    if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
    // Connected under the host's own id, since remote_proxy_env looks the tunnel up in the pool by
    // that id.
    ssh::ConnectRequest r{local_id, "127.0.0.1", sshd.port(), sshd.user(), ssh::KeyAuth{sshd.client_key().string(), {}},
                          std::nullopt, local_proxy_target(db), sshd.host_fingerprint()};
    EXPECT_EQ(*r.local_proxy_target, "127.0.0.1:7890");
    ASSERT_TRUE(pool.connect_with_cancel(r));
    auto tunnel = pool.get_connection(local_id)->proxy_tunnel_port;
    ASSERT_TRUE(tunnel.has_value());
    // The variables carry the tunnel's port as opened for this connection, not port 7890 of the
    // target it leads to.
    EXPECT_EQ((*remote_proxy_env(pool, db, local_id))["https_proxy"], fmt::format("http://127.0.0.1:{}", *tunnel));
}

}  // namespace
}  // namespace tarnlex::remote::test
