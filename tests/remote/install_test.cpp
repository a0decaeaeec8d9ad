// Installs on a real sshd whose PATH starts with shims: npm, apk, node and a vendor script from a
// loopback stub. The shims log what they were run with, so the tests see the host's side.
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "database/settings.h"
#include "providers/install/npm_install.h"
#include "remote/hosts.h"
#include "remote/install.h"
#include "remote_test_support.h"
#include "ssh/ssh_test_support.h"
#include "support/http_stub.h"
#include "support/sshd_fixture.h"

namespace tarnlex::remote::test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A failed install as the page takes it apart: the one sentence, and the output behind it.
struct Failure {
    std::string reason, output;
};
Failure failure_of(const AppError& error) {
    const auto text = error.display();
    const auto prefix = std::string(providers::install::kInstallFailed) + " ";
    if (!text.starts_with(prefix)) return {"not a coded failure: " + text, ""};
    auto values = nlohmann::json::parse(text.substr(prefix.size()));
    return {values.at("reason").get<std::string>(), values.at("output").get<std::string>()};
}

TEST(RemoteInstallPieces, NodeScripts) {
    struct Case {
        std::string family;
        bool root;
        std::string major;
        std::string script_or_error;
    };
    const std::vector<Case> cases = {
        {"debian", false, "20",
         "set -e; sudo apt-get update -y; sudo apt-get install -y curl ca-certificates; curl -fsSL "
         "https://deb.nodesource.com/setup_20.x | sudo bash -; sudo apt-get install -y nodejs; node --version && npm --version"},
        {"rhel", true, "22",
         "set -e; curl -fsSL https://rpm.nodesource.com/setup_22.x | bash -; (dnf install -y nodejs || yum install -y "
         "nodejs); node --version && npm --version"},
        {"alpine", false, "18", "set -e; sudo apk add --no-cache nodejs npm; node --version && npm --version"},
        {"debian", true, "v22", "无效的 Node 版本号: v22"},
        {"debian", true, "", "无效的 Node 版本号: "},
        {"arch", true, "20", "不支持的 distro_family: arch。请手动在远程主机上安装 Node.js 20+。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family + " " + c.major);
        auto s = node_install_script(c.family, c.root, c.major);
        EXPECT_EQ(s ? s->script : s.error().display(), c.script_or_error);
    }
}

TEST(RemoteInstallPieces, ProxyShownWithoutCredentialsAndTheTail) {
    EXPECT_EQ(proxy_for_display("http://user:p%40ss@proxy.example:8080/path?x#y"), "proxy.example:8080");
    EXPECT_EQ(proxy_for_display("socks5://10.0.0.1:1080"), "10.0.0.1:1080");
    EXPECT_EQ(proxy_for_display("http://u:p@/"), "(已配置)");

    std::string output, tail;
    for (int i = 0; i < 100; ++i) {
        auto line = fmt::format("line {:03} 失败失败失败\n", i);  // 16 characters
        output += line;
        if (i >= 50) tail += line;
    }
    tail.pop_back();
    EXPECT_EQ(output_tail(output), tail);
    EXPECT_EQ(output_tail("  short \n"), "short");
}

constexpr const char* kHost = "install-host";
constexpr const char* kClosedRegistry = "http://127.0.0.1:9/closed";

class RemoteInstall : public ::testing::Test {
protected:
    RemoteInstall() : sshd_(testing::SshdFixture::Options{{}, {"PATH=" + (shims_ / "bin").string() + ":/usr/bin:/bin"}}) {}
    void SetUp() override {
        SKIP_WITHOUT_SSHD(sshd_);
        shim("npm",
             "printf '%s\\n' \"$@\" > \"$HOME/npm-argv\"\n"
             "printf '%s\\n' \"$PATH\" > \"$HOME/npm-path\"\n"
             "if [ -f \"$HOME/npm-fail\" ]; then i=0; while [ $i -lt 100 ]; do printf 'line %03d 失败失败失败\\n' $i; "
             "i=$((i+1)); done; cat \"$HOME/npm-fail\"; exit 7; fi\n"
             "echo 'added 1 package in 1s'\n");
        // The login shell finds the shims first, so a probe never picks this machine's real npm; and
        // should one run anyway, its registry is a closed loopback port.
        write_file(sshd_.home() / ".profile", "PATH=\"" + (shims_ / "bin").string() + ":$PATH\"\n");
        ASSERT_TRUE(database::set_setting(*db_.db, db_.db->main(), "install.npmRegistry", kClosedRegistry));
        auto v = pool_.connect_with_cancel(ssh::test::request_for(sshd_, kHost));
        ASSERT_TRUE(v) << v.error();
    }
    void shim(const std::string& name, const std::string& body, const fs::path& dir = {}) {
        auto path = (dir.empty() ? shims_ / "bin" : dir) / name;
        write_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
    }
    InstallProgress recorder() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            events_.push_back(text);
        };
    }
    std::string all_events() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& e : events_) all += e;
        return all;
    }
    void cache_env(std::optional<std::string> npm, std::map<std::string, std::string> tools = {}) {
        ssh::CachedRemoteEnv env;
        env.resolved_path = (shims_ / "bin").string() + ":/usr/bin:/bin";
        env.npm_bin = std::move(npm);
        env.detected_paths = std::move(tools);
        pool_.store_env(kHost, env);
    }
    Result<std::string> tool(const std::string& id, std::optional<std::string> version = std::nullopt) {
        return install_remote_tool(*db_.db, pool_, registry_, {kHost, id, std::move(version)}, recorder());
    }

    testing::TempDir shims_;
    testing::SshdFixture sshd_;
    ssh::SshConnectionPool pool_;
    TestDb db_;
    providers::registry::ProviderRegistry registry_ = providers::registry::make_default_registry();
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(RemoteInstall, NpmInstallWithTheRegistryTheSpecAndThePath) {
    auto registry = std::string("http://127.0.0.1:9/my registry");
    ASSERT_TRUE(database::set_setting(*db_.db, db_.db->main(), "install.npmRegistry", registry));
    const auto npm = (shims_ / "bin" / "npm").string();
    cache_env(npm);
    auto out = tool("codex", " 1.2.3 ");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(core::trim(*out), "added 1 package in 1s");
    const auto home = sshd_.home();
    EXPECT_EQ(read_file(home / "npm-argv"), "install\n-g\n--registry\n" + registry + "\n@openai/codex@1.2.3\n");
    EXPECT_EQ(read_file(home / "npm-path"), (shims_ / "bin").string() + ":/usr/bin:/bin\n");
    EXPECT_TRUE(all_events().starts_with(
        fmt::format("$ 远程主机 [{}]：{} install -g --registry {} @openai/codex@1.2.3\nadded 1 package", kHost, npm, registry)))
        << all_events();
    EXPECT_FALSE(pool_.cached_env(kHost));  // dropped: the next probe sees the new program

    // Failed: npm's error code told in one sentence, the last 800 characters of the output apart.
    write_file(home / "npm-fail", "npm error code E404\n");
    cache_env(npm);
    auto failed = tool("claude-code");
    ASSERT_FALSE(failed);
    const auto said = failure_of(failed.error());
    EXPECT_EQ(said.reason, "镜像源 " + registry + " 里找不到 @anthropic-ai/claude-code，没有安装。");
    EXPECT_EQ(said.output.find("line 050"), std::string::npos) << said.output;
    EXPECT_TRUE(said.output.ends_with("line 099 失败失败失败\nnpm error code E404")) << said.output;
    EXPECT_FALSE(pool_.cached_env(kHost));
}

TEST_F(RemoteInstall, WithoutACachedEnvironmentTheHostIsProbedFirst) {
    ASSERT_FALSE(pool_.cached_env(kHost));
    auto out = tool("gemini", "latest");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(read_file(sshd_.home() / "npm-argv"),
              fmt::format("install\n-g\n--registry\n{}\n@google/gemini-cli@latest\n", kClosedRegistry));
    EXPECT_TRUE(all_events().find((shims_ / "bin" / "npm").string() + " install -g") != std::string::npos) << all_events();
}

TEST_F(RemoteInstall, RefusalsBeforeAnythingRuns) {
    struct Case {
        std::string tool;
        std::optional<std::string> version;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"grok", "1.0", "grok 由官方安装脚本安装，只能装最新版、不支持指定版本。"},
        {"codex", "1.0;touch x", "无效的版本号: 1.0;touch x"},
        {"codex", "$(id)", "无效的版本号: $(id)"},
        {"nope", std::nullopt, "未知 tool_id: nope（既不是 npm 包、也没有官方安装脚本，无法远程安装）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto r = tool(c.tool, c.version);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(all_events(), "");
    EXPECT_FALSE(fs::exists(sshd_.home() / "npm-argv"));
    EXPECT_EQ(install_remote_tool(*db_.db, pool_, registry_, {"gone", "codex", {}}, recorder()).error().display(),
              "远程主机未连接，请先连接");
    EXPECT_EQ(install_remote_nodejs(pool_, {"gone", "alpine", true, {}}, recorder()).error().display(), "远程主机未连接");
}

TEST_F(RemoteInstall, VendorScriptFromALoopbackServer) {
    testing::HttpStub stub([](const testing::StubRequest&) {
        return testing::StubResponse{200, "echo fetching\necho \"  grok placed successfully at $HOME/.grok/bin/grok  \"\n"};
    });
    ASSERT_TRUE(database::set_setting(*db_.db, db_.db->main(), "install.grokScriptUrl", stub.base_url() + "/install.sh"));
    auto out = tool("grok");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "grok 已装到远端主机 —— grok placed successfully at " + sshd_.home().string() + "/.grok/bin/grok");
    EXPECT_TRUE(all_events().find("curl -fsSL " + stub.base_url() + "/install.sh | bash\nfetching\n") != std::string::npos)
        << all_events();

    // A script that fails: its tail; an address that is not https is never fetched.
    testing::HttpStub failing([](const testing::StubRequest&) { return testing::StubResponse{200, "echo broken; exit 4\n"}; });
    ASSERT_TRUE(database::set_setting(*db_.db, db_.db->main(), "install.antigravityScriptUrl", failing.base_url() + "/x"));
    const auto said = failure_of(tool("antigravity").error());
    EXPECT_EQ(said.reason, "antigravity 的安装脚本在远端主机上运行失败（exit=4），没有安装。");
    EXPECT_EQ(said.output, "broken");
    // Plain http names the host's own loopback only: a loopback-looking user name does not count.
    for (std::string url : {"http://example.com/x", "http://127.0.0.1:@example.com/x", "http://localhost:80@example.com/x"}) {
        ASSERT_TRUE(database::set_setting(*db_.db, db_.db->main(), "install.antigravityScriptUrl", url));
        EXPECT_EQ(tool("antigravity").error().display(), "官方安装脚本地址必须是 https：" + url);
    }
}

// The host's proxy reaches the script with its password; the progress and the result never show it.
TEST_F(RemoteInstall, ProxyCredentialsNeverShown) {
    testing::HttpStub proxy([](const testing::StubRequest&) {
        return testing::StubResponse{200, "echo \"via $https_proxy\"\necho 'grok placed successfully at /g'\n"};
    });
    const std::string url = fmt::format("http://user:s3cret@127.0.0.1:{}", proxy.port());
    CreateRemoteHostInput host{"p", "127.0.0.1", sshd_.port(), sshd_.user(), "key", std::nullopt, url, false};
    auto id = create_host(*db_.db, host);
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(pool_.connect_with_cancel(ssh::test::request_for(sshd_, *id)));
    ASSERT_TRUE(database::set_setting(*db_.db, db_.db->main(), "install.grokScriptUrl", "http://127.0.0.1:9/install.sh"));
    auto out = install_remote_tool(*db_.db, pool_, registry_, {*id, "grok", {}}, recorder());
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:9/install.sh");
    EXPECT_EQ(proxy.requests()[0].headers.at("proxy-authorization"), "Basic dXNlcjpzM2NyZXQ=");
    const auto events = all_events();
    EXPECT_TRUE(events.starts_with(fmt::format("远端将通过代理 127.0.0.1:{} 下载安装脚本\n", proxy.port()))) << events;
    EXPECT_NE(events.find(fmt::format("via http://127.0.0.1:{}\n", proxy.port())), std::string::npos) << events;
    EXPECT_EQ(events.find("s3cret"), std::string::npos);
}

TEST_F(RemoteInstall, OpenCodeFromItsOwnInstallerUpgradesItself) {
    auto own = sshd_.home() / ".opencode" / "bin";
    fs::create_directories(own);
    shim("opencode", "echo \"upgraded with $1\"\n", own);
    cache_env(std::nullopt, {{"opencode", (own / "opencode").string()}});
    EXPECT_TRUE(tool("opencode", "1.0").error().display().starts_with("远程的 opencode 是官方安装脚本装的（" + (own / "opencode").string()));
    auto out = tool("opencode");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(core::trim(*out), "upgraded with upgrade");
    EXPECT_FALSE(fs::exists(sshd_.home() / "npm-argv"));
    EXPECT_FALSE(pool_.cached_env(kHost));
}

TEST_F(RemoteInstall, NodeThroughThePackageManager) {
    shim("apk", "echo \"apk $*\"\n");
    shim("node", "echo v20.1.0\n");
    pool_.store_env(kHost, {});
    auto out = install_remote_nodejs(pool_, {kHost, "alpine", true, std::nullopt}, recorder());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "apk add --no-cache nodejs npm\nv20.1.0\nadded 1 package in 1s\n");
    EXPECT_TRUE(all_events().starts_with(fmt::format("$ 远程主机 [{}]：开始安装 Node.js 20 (alpine)\napk", kHost)));
    EXPECT_FALSE(pool_.cached_env(kHost));

    shim("apk", "echo locked >&2; exit 9\n");
    EXPECT_EQ(install_remote_nodejs(pool_, {kHost, "alpine", true, "22"}, recorder()).error().display(),
              "Node.js 安装失败（exit=9）。常见原因：apt 锁占用、网络无法访问 dl-cdn.alpinelinux.org、sudo 权限不足。");
}

}  // namespace
}  // namespace tarnlex::remote::test
