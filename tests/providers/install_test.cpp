// Installation against real npm and a loopback registry, and the vendor script installers
// against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "database/dashboard.h"
#include "database/database.h"
#include "database/settings.h"
#include "providers/fake_tools.h"
#include "providers/install/addresses.h"
#include "providers/install/claude_install.h"
#include "providers/install/npm.h"
#include "providers/install/npm_failure.h"
#include "providers/install/npm_install.h"
#include "providers/install/engines.h"
#include "providers/install/script_install.h"
#include "providers/kimi_code/kimi_code_provider.h"
#include "providers/registry.h"
#include "providers/spawn_commands.h"
#include "providers/detection.h"
#include "providers/npm_registry_stub.h"
#include "support/http_stub.h"
#include "support/migrated_database.h"

namespace tarnlex::providers::install {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tarnlex::testing::FakeBin;
using tarnlex::testing::HttpStub;
using tarnlex::testing::NpmRegistryStub;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

// A failed install's coded answer: "INSTALL_FAILED " and its values.
struct Failure {
    std::string reason;
    std::string output;
};
Failure failure_of(const std::string& text) {
    const std::string code = std::string(kInstallFailed) + " ";
    EXPECT_EQ(text.rfind(code, 0), 0u) << text;
    if (text.rfind(code, 0) != 0) return {};
    const auto values = nlohmann::json::parse(text.substr(code.size()));
    return {values.at("reason").get<std::string>(), values.at("output").get<std::string>()};
}

// npm confined to a temporary global prefix whose bin folder is first on PATH, plus a fresh
// database; every progress text is kept.
class InstallTest : public ::testing::Test {
protected:
    FakeBin bin;  // <root>/bin first on PATH; <root> is npm's global prefix
    std::string root = bin.root().path().string();
    ScopedEnv prefix{"npm_config_prefix", root.c_str()};
    ScopedEnv cache{"npm_config_cache", (root + "/npm-cache").c_str()};
    ScopedEnv userconfig{"npm_config_userconfig", (root + "/npmrc").c_str()};
    ScopedEnv notifier{"npm_config_update_notifier", "false"};
    ScopedEnv audit{"npm_config_audit", "false"};
    ScopedEnv fund{"npm_config_fund", "false"};
    ScopedEnv logs{"TARNLEX_LOG_DIR", (root + "/logs").c_str()};
    std::shared_ptr<database::Database> db;
    std::mutex mu;
    std::vector<std::string> events;

    void SetUp() override {
        auto opened = ::tarnlex::testing::open_migrated_database(bin.root() / "sessions.db");
        ASSERT_TRUE(opened) << opened.error().display();
        db = *opened;
    }
    void set(std::string_view key, const std::string& value) {
        ASSERT_TRUE(database::set_setting(*db, db->main(), key, value));
    }
    InstallContext ctx() {
        return {db.get(), [this](const std::string& text) {
                    std::lock_guard lock(mu);
                    events.push_back(text);
                }};
    }
    std::vector<database::ToolInstallRecord> history(const std::string& tool) {
        auto rows = database::get_install_history(*db, tool, std::nullopt);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<database::ToolInstallRecord>{};
    }
    bool saw(const std::string& text) { return std::find(events.begin(), events.end(), text) != events.end(); }
    // Index of the first event containing text, or -1.
    int find_event(const std::string& text) {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
};

class NpmInstallTest : public InstallTest {
protected:
    NpmRegistryStub registry;
    void SetUp() override {
        InstallTest::SetUp();
        registry.publish("@openai/codex", "codex", {"0.0.1", "1.0.0-alpha.1", "1.0.0", "1.1.0"});
        set(kNpmRegistryKey, registry.url());
    }
};

TEST_F(NpmInstallTest, FreshInstallThenReinstallReportsStepsAndRecordsHistory) {
    auto first = install_tool_version(ctx(), "codex", "");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, "安装成功: @openai/codex@latest");
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0].rfind("npm: ", 0), 0u) << events[0];
    EXPECT_EQ(events[1], "将安装到前缀: " + root);
    EXPECT_EQ(events[2], "当前未检测到该工具（按全新安装处理）");
    EXPECT_EQ(events[3], "正在安装 @openai/codex@latest ...");
    EXPECT_EQ(events.back(), "安装完成!");
    EXPECT_EQ(find_event("--force"), -1);
    EXPECT_EQ(find_event("注意："), -1);
    // npm's own output comes line by line between the start and the end of the run.
    const int added = find_event("added ");
    ASSERT_GT(added, 3) << "npm's summary line is in the log";
    for (std::size_t i = 4; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].find('\n'), std::string::npos) << events[i];

    // An empty version records what got installed; "latest" is recorded literally.
    events.clear();
    auto second = install_tool_version(ctx(), "codex", "latest");
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_TRUE(saw("当前已安装: " + root + "/bin/codex (1.1.0)"));
    EXPECT_EQ(find_event("注意："), -1) << "same folder: no duplicate warning";

    auto rows = history("codex");
    ASSERT_EQ(rows.size(), 2u);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(rows[0].version, "1.1.0");
    EXPECT_EQ(rows[0].previous_version, std::nullopt);
    EXPECT_EQ(rows[0].status, "success");
    EXPECT_EQ(rows[0].npm_package, "@openai/codex");
    EXPECT_EQ(rows[1].version, "latest");
    EXPECT_EQ(rows[1].previous_version, "1.1.0");
}

TEST_F(NpmInstallTest, FileConflictIsRetriedWithForce) {
    // A launcher npm did not create: npm refuses to overwrite it (EEXIST) unless forced.
    bin.tool("codex", "echo 'codex-cli 0.5.0'");
    auto result = install_tool_version(ctx(), "codex", "1.0.0");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, "安装成功: @openai/codex@1.0.0");
    const int retry = find_event("检测到残留文件/链接冲突，正在用 --force 重试...");
    ASSERT_GE(retry, 0);
    EXPECT_LT(find_event("正在安装 @openai/codex@1.0.0 ..."), retry);
    EXPECT_TRUE(saw("当前已安装: " + root + "/bin/codex (0.5.0)"));
    auto rows = history("codex");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, "1.0.0");
    EXPECT_EQ(rows[0].previous_version, "0.5.0");
    EXPECT_EQ(rows[0].status, "success");
}

TEST_F(NpmInstallTest, MissingVersionFailsWithoutForceAndRecordsTheFailure) {
    ASSERT_TRUE(install_tool_version(ctx(), "codex", "1.0.0"));
    events.clear();
    auto result = install_tool_version(ctx(), "codex", "9.9.9");
    ASSERT_FALSE(result);
    // One sentence from npm's own code, npm's log beside it.
    const auto failure = failure_of(result.error().display());
    EXPECT_EQ(failure.reason, "镜像源 " + registry.url() + " 里没有 @openai/codex@9.9.9 这个版本，没有安装。");
    EXPECT_THAT(failure.output, HasSubstr("npm error code ETARGET\n"));
    EXPECT_TRUE(saw("该错误重试 --force 无济于事（多为网络或版本不存在），已跳过重试以免波及现有版本"));
    EXPECT_EQ(find_event("正在尝试装回原版本"), -1) << "the old launcher is still there";
    EXPECT_EQ(events.back(), "安装失败");
    auto rows = history("codex");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status == "failed" ? rows[0].version : rows[1].version, "9.9.9");
}

TEST_F(NpmInstallTest, VersionTextsThatAreNotVersionsNeverReachNpm) {
    for (std::string bad : {"npm:evil-package@1.0.0", "../../x", "-g", "1.0.0 --registry=http://x", "file:/tmp/x",
                            "git+https://x/y.git", "1.0.0;rm"}) {
        auto result = install_tool_version(ctx(), "codex", bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().display(), "无效的版本号: " + bad);
        auto claude = install_claude_code(ctx(), bad);
        ASSERT_FALSE(claude);
        EXPECT_EQ(claude.error().display(), "无效的版本号: " + bad);
    }
    for (std::string good : {"", "latest", "next", "1.2.3", "1.0.0-beta.2", "2.0.0+build.7"}) EXPECT_TRUE(is_version_text(good)) << good;
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(registry.requests().empty());
    EXPECT_TRUE(history("codex").empty());
}

TEST_F(NpmInstallTest, UnknownToolsAndPlainHttpRegistriesAreRefused) {
    EXPECT_EQ(install_tool_version(ctx(), "grok", "").error().display(), "未知工具: grok");
    EXPECT_EQ(list_tool_versions(ctx(), "antigravity").error().display(), "未知工具: antigravity");
    set(kNpmRegistryKey, "http://registry.example.com");
    auto result = install_tool_version(ctx(), "codex", "");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().display(), HasSubstr("只允许 https 地址"));
    EXPECT_TRUE(history("codex").empty());
}

TEST_F(NpmInstallTest, VersionListsComeNewestFirstWithoutPreReleases) {
    auto versions = list_tool_versions(ctx(), "codex");
    ASSERT_TRUE(versions) << versions.error().display();
    EXPECT_THAT(*versions, ElementsAre("1.1.0", "1.0.0", "0.0.1"));

    registry.publish("@anthropic-ai/claude-code", "claude", {"0.1.5", "1.0.0-beta.1", "1.0.0"});
    auto claude = list_claude_versions(ctx());
    ASSERT_TRUE(claude) << claude.error().display();
    EXPECT_THAT(*claude, ElementsAre("1.0.0", "1.0.0-beta.1", "0.1.5")) << "the settings page keeps everything";

    registry.publish("@moonshot-ai/kimi-code", "kimi", {"2.0.0"});
    auto single = list_tool_versions(ctx(), "kimi-code");
    ASSERT_TRUE(single) << single.error().display();
    EXPECT_THAT(*single, ElementsAre("2.0.0")) << "a package with one version";

    auto missing = list_tool_versions(ctx(), "gemini");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display().rfind("npm view 失败: ", 0), 0u) << missing.error().display();
    EXPECT_THAT(missing.error().display(), HasSubstr("install.npmRegistry")) << "the refusal says where the registry is chosen";
}

TEST(VersionFilter, DropsPreReleasesPlatformBuildsAndPlaceholderSeries) {
    struct Case {
        std::string tool;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"claude-code", {"0.1.0", "0.2.0", "1.0.0-rc.1", "1.0.0"}, {"1.0.0", "0.2.0"}},
        {"gemini", {"0.0.9", "0.1.0-nightly.1", "0.1.0"}, {"0.1.0"}},
        {"opencode", {"0.0.1", "0.1.0-linux", "0.1.0"}, {"0.1.0"}},
        {"codex", {"0.0.1", "0.0.2-alpha", "0.1.0-preview", "0.1.0-darwin"}, {"0.0.1"}},
        {"pi", {"2.0.0", "1.0.0", "1.5.0-dev.3"}, {"1.0.0", "2.0.0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_versions(c.tool, c.in), c.out) << c.tool;
}

TEST_F(NpmInstallTest, ClaudeInstallerRetriesOnceWithForceAndReportsInOrder) {
    registry.publish("@anthropic-ai/claude-code", "claude", {"1.0.0", "1.0.1"});
    auto ok = install_claude_code(ctx(), std::nullopt);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(*ok, "安装成功: @anthropic-ai/claude-code@latest");
    EXPECT_EQ(events.front(), "正在安装 @anthropic-ai/claude-code@latest ...");
    EXPECT_EQ(events.back(), "安装完成!");
    EXPECT_EQ(find_event("--force"), -1);

    events.clear();
    auto failed = install_claude_code(ctx(), "9.9.9");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failure_of(failed.error().display()).reason, "镜像源 " + registry.url() + " 里没有 @anthropic-ai/claude-code@9.9.9 这个版本，没有安装。");
    EXPECT_EQ(events[0], "正在安装 @anthropic-ai/claude-code@9.9.9 ...");
    // npm's own error lines come first, one by one, then the retry.
    const int retry = find_event("安装失败，正在使用 --force 重试...");
    ASSERT_GT(retry, 1);
    EXPECT_THAT(events[1], HasSubstr("npm error"));
    EXPECT_EQ(events.back(), "安装失败");
    EXPECT_TRUE(history("claude-code").empty()) << "this installer keeps no history";

    auto prefix = get_npm_global_prefix();
    ASSERT_TRUE(prefix) << prefix.error().display();
    EXPECT_EQ(*prefix, root);
}

// The Kimi Code package as a test publishes it: what it needs of Node.js and what its bin does.
class ToolThatMustRunTest : public InstallTest {
protected:
    NpmRegistryStub registry;
    void SetUp() override {
        InstallTest::SetUp();
        set(kNpmRegistryKey, registry.url());
    }
    bool tarball_fetched() {
        for (const auto& r : registry.requests())
            if (r.target.find("/tarballs/") != std::string::npos) return true;
        return false;
    }
};

TEST_F(ToolThatMustRunTest, ANodeTooOldIsToldBeforeNpmInstallsAnything) {
    registry.publish("@moonshot-ai/kimi-code", "kimi", {"2.1.0"}, {.engines_node = ">=99.0.0"});
    auto result = install_tool_version(ctx(), "kimi-code", "");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().display(), ::testing::StartsWith(std::string(kNodeTooOld) + " {\"node\":\""));
    EXPECT_THAT(result.error().display(), HasSubstr(R"("package":"@moonshot-ai/kimi-code","range":">=99.0.0"})"));
    EXPECT_GE(find_event("太旧：@moonshot-ai/kimi-code 要求 node >=99.0.0。请先升级 Node.js（例如 nvm install 99）"), 0);
    EXPECT_EQ(find_event("正在安装"), -1);
    EXPECT_FALSE(tarball_fetched());
    auto rows = history("kimi-code");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "failed");
}

TEST_F(ToolThatMustRunTest, AnInstalledToolThatCannotStartIsNotReportedInstalled) {
    registry.publish("@moonshot-ai/kimi-code", "kimi", {"2.1.0"},
                     {.engines_node = ">=18 <99", .cli_body = "console.error('SyntaxError: Unexpected token ?');\nprocess.exit(1);"});
    auto result = install_tool_version(ctx(), "kimi-code", "2.1.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), std::string(kToolCannotRun) + R"( {"tool":"kimi-code","reason":"SyntaxError: Unexpected token ?"})");
    EXPECT_TRUE(saw("已安装，但无法运行: SyntaxError: Unexpected token ?"));
    EXPECT_TRUE(tarball_fetched());
    EXPECT_FALSE(saw("安装完成!"));
    EXPECT_EQ(history("kimi-code").at(0).status, "failed");
}

TEST_F(ToolThatMustRunTest, ATerminalStartsTheToolWhereDetectionFoundItOffPath) {
    registry.publish("@moonshot-ai/kimi-code", "kimi", {"2.1.0"});
    ASSERT_TRUE(install_tool_version(ctx(), "kimi-code", ""));
    // npm's global bin is not on PATH (a prefix set in .npmrc): detection and the start both find it there.
    ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
    const std::string installed = (bin.dir() / "kimi").string();
    EXPECT_EQ(locate_launcher("kimi-code"), installed);
    EXPECT_EQ(kimi_code::resolve_executable(), installed);
    auto reg = registry::make_default_registry();
    auto cfg = get_spawn_config(reg, "kimi-code", SpawnOptions{});
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->command, installed);
    EXPECT_EQ(standard_detect("kimi"), "2.1.0");
}

// npm itself replaced by a script, for the outcomes a real registry cannot be made to give.
class FakeNpmTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        set(kNpmRegistryKey, "https://registry.example.com");
    }
};

TEST_F(FakeNpmTest, AnInterruptedInstallThatRemovedTheToolPutsTheOldVersionBack) {
    const auto launcher = bin.dir() / "codex";
    bin.tool("codex", "echo 'codex-cli 0.5.0'");
    // A failed install that deletes the launcher; any other install puts it back.
    bin.tool("npm",
             "case \"$*\" in\n"
             "  'prefix -g') echo \"$npm_config_prefix\" ;;\n"
             "  *@9.9.9*) rm -f '" + launcher.string() + "'; echo 'npm error code ECONNRESET' >&2; exit 1 ;;\n"
             "  install*) printf '#!/bin/sh\\necho codex-cli 0.5.0\\n' > '" + launcher.string() + "'; chmod +x '" +
                 launcher.string() + "'; echo \"ran $*\" ;;\n"
             "esac");
    auto result = install_tool_version(ctx(), "codex", "9.9.9");
    ASSERT_FALSE(result);
    const auto failure = failure_of(result.error().display());
    EXPECT_EQ(failure.reason, "连不上镜像源 https://registry.example.com，@openai/codex@9.9.9 没有安装。中断的安装摘除了原有版本，恢复的经过见日志。");
    EXPECT_EQ(failure.output, "npm error code ECONNRESET\n");
    EXPECT_TRUE(saw("安装被中断，且原有的 codex 已被 npm 摘除（" + launcher.string() + " 现在不存在）。正在尝试装回原版本..."));
    EXPECT_TRUE(saw("已恢复到 @openai/codex@0.5.0"));
    EXPECT_TRUE(std::filesystem::exists(launcher));
    auto rows = history("codex");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "failed");
    EXPECT_EQ(rows[0].previous_version, "0.5.0");
}

TEST_F(FakeNpmTest, ASecondCopyElsewhereOnPathIsReported) {
    bin.tool("codex", "echo 'codex-cli 0.5.0'");
    FakeBin front;  // ahead of the old copy on PATH; this npm installs there
    const auto installed = front.dir() / "codex";
    front.tool("npm", "case \"$*\" in install*) printf '#!/bin/sh\\necho codex-cli 1.0.0\\n' > '" + installed.string() +
                          "'; chmod +x '" + installed.string() + "' ;; esac");
    auto result = install_tool_version(ctx(), "codex", "1.0.0");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(saw("注意：新版本装在 " + installed.string() + "，原有的在 " + (bin.dir() / "codex").string() +
                    " —— 机器上现在有两份，实际生效的取决于 PATH 顺序，建议卸载其中一份。"));
}

TEST_F(FakeNpmTest, StopEndsALongInstallAtOnce) {
    bin.tool("npm", "case \"$*\" in install*) echo 'fetching'; exec sleep 120 ;; esac");
    auto cancel = std::make_shared<core::CancelSignal>();
    InstallContext c{db.get(), [&](const std::string& text) {
                         std::lock_guard lock(mu);
                         events.push_back(text);
                         if (text == "fetching") cancel->cancel();  // the user presses Stop once npm is at work
                     },
                     cancel};
    const auto started = std::chrono::steady_clock::now();
    auto result = install_tool_version(c, "codex", "1.0.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), std::string(kInstallStopped) + " {}");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_TRUE(saw("安装已停止"));
}

TEST_F(FakeNpmTest, AnOpenCodeFromItsOwnScriptUpgradesItself) {
    FakeBin script_home;
    const auto dir = script_home.root().path() / ".opencode" / "bin";
    std::filesystem::create_directories(dir);
    tarnlex::testing::write_script(dir / "opencode", "[ \"$1\" = upgrade ] && { echo upgraded; exit 0; }; echo 'opencode 0.9.1'");
    ScopedEnv path("PATH", (dir.string() + ":" + std::getenv("PATH")).c_str());
    bin.tool("npm", "echo should-not-run; exit 3");

    auto pinned = install_tool_version(ctx(), "opencode", "1.0.0");
    ASSERT_FALSE(pinned);
    EXPECT_THAT(pinned.error().display(), HasSubstr("只能升到最新版、不支持指定版本。\n如需固定版本"));
    EXPECT_TRUE(history("opencode").empty());

    auto upgraded = install_tool_version(ctx(), "opencode", "");
    ASSERT_TRUE(upgraded) << upgraded.error().display();
    EXPECT_EQ(*upgraded, "opencode 已升级到 0.9.1");
    EXPECT_TRUE(saw("upgraded\n"));
    EXPECT_EQ(events.back(), "升级完成!");
    auto rows = history("opencode");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].npm_package, "opencode(script)");
    EXPECT_EQ(rows[0].version, "0.9.1");
}

// The vendor scripts served from loopback.
class ScriptInstallTest : public InstallTest {
protected:
    HttpStub server{[](const StubRequest& r) {
        const auto at = r.target.find("/cli/");
        const std::string path = at == std::string::npos ? r.target : r.target.substr(at);
        if (path == "/cli/ok.sh") return StubResponse{200, "echo \"installed grok\"\necho \"proxy=${HTTPS_PROXY:-none}\"\nexit 0\n", {}};
        if (path == "/cli/fail.sh") return StubResponse{200, "echo 'boom' >&2\nexit 1\n", {}};
        return StubResponse{404, "", {}};
    }};
};

TEST_F(ScriptInstallTest, GrokScriptSucceedsAndIsRecorded) {
    set(kGrokScriptKey, server.base_url() + "/cli/ok.sh");
    auto result = install_grok_cli(ctx());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, "Grok Build CLI 安装完成");
    EXPECT_THAT(events, ElementsAre("正在安装 Grok Build CLI (grok) ...", "installed grok\nproxy=none\n",
                                    "安装完成！若未自动识别，请点「重新检测」。"));
    auto rows = history("grok");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, "latest");
    EXPECT_EQ(rows[0].npm_package, "grok");
    EXPECT_EQ(rows[0].status, "success");
}

TEST_F(ScriptInstallTest, FailuresAreExplainedPerVendor) {
    set(kGrokScriptKey, server.base_url() + "/cli/fail.sh");
    // One sentence saying what failed, the script's own words beside it.
    auto grok = install_grok_cli(ctx());
    ASSERT_FALSE(grok);
    auto failure = failure_of(grok.error().display());
    EXPECT_EQ(failure.reason, "Grok Build CLI 的安装脚本运行失败，没有安装。若是连不上 127.0.0.1，请到 Grok 设置打开「走代理」后重试。");
    EXPECT_EQ(failure.output, "boom\n");
    EXPECT_EQ(events.back(), "安装失败");

    set(kAntigravityScriptKey, server.base_url() + "/cli/fail.sh");
    auto agy = install_antigravity_cli(ctx());
    ASSERT_FALSE(agy);
    failure = failure_of(agy.error().display());
    EXPECT_EQ(failure.reason, "Antigravity CLI 的安装脚本运行失败，没有安装。");
    EXPECT_EQ(failure.output, "boom\n");

    // Nothing listens on port 1: a network failure, told as such while the proxy is off.
    set(kAntigravityScriptKey, "http://127.0.0.1:1/cli/install.sh");
    events.clear();
    agy = install_antigravity_cli(ctx());
    ASSERT_FALSE(agy);
    failure = failure_of(agy.error().display());
    EXPECT_EQ(failure.reason, "安装失败：连不上 127.0.0.1（该域名在国内通常需要代理）。请在「设置 → Antigravity」里打开「走代理」并确认代理地址后重试。");
    EXPECT_THAT(failure.output, HasSubstr("下载安装脚本失败（无法连接 127.0.0.1）"));
    auto rows = history("antigravity");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, "failed");
    EXPECT_EQ(rows[0].npm_package, "agy");
}

TEST_F(ScriptInstallTest, ScriptsMustComeOverHttps) {
    set(kGrokScriptKey, "http://example.com/cli/install.sh");
    auto result = install_grok_cli(ctx());
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().display(), HasSubstr("只允许 https 地址: http://example.com/cli/install.sh"));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ScriptInstallTest, ProxyCarriesTheDownloadAndReachesTheScriptInItsEnvironment) {
    // The stub doubles as the proxy: a plain-http request through it arrives in absolute form.
    set(kGrokScriptKey, "http://127.0.0.1:9/cli/ok.sh");
    set("network.proxy.grok", "true");
    set("network.proxyHost", "127.0.0.1");
    set("network.proxyPort", std::to_string(server.port()));
    set("network.proxyUsername", "u'ser");
    set("network.proxyPassword", "p@ss:w");
    auto result = install_grok_cli(ctx());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(events[1], "已开启「走代理」，安装脚本将通过代理 127.0.0.1:" + std::to_string(server.port()) + " 下载");
    EXPECT_EQ(events[2], "installed grok\nproxy=http://u%27ser:p%40ss%3Aw@127.0.0.1:" + std::to_string(server.port()) + "\n");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://127.0.0.1:9/cli/ok.sh");
    EXPECT_EQ(seen[0].headers["proxy-authorization"], "Basic dSdzZXI6cEBzczp3");
}

// npm's standard error as npm 11 and npm 9 print it, to the sentence a person reads.
TEST(NpmFailure, NpmsCodeBecomesOneSentence) {
    const std::string reg = "https://registry.npmjs.org";
    const std::string spec = "@openai/codex@1.2.3";
    struct Case {
        std::string stderr_text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"npm error code E404\nnpm error 404 Not Found - GET https://registry.npmjs.org/@openai%2fcodex - Not found\n",
         "镜像源 https://registry.npmjs.org 里找不到 @openai/codex@1.2.3，没有安装。"},
        {"npm ERR! code ETARGET\nnpm ERR! notarget No matching version found for @openai/codex@1.2.3.\n",
         "镜像源 https://registry.npmjs.org 里没有 @openai/codex@1.2.3 这个版本，没有安装。"},
        {"npm error code ECONNREFUSED\nnpm error syscall connect\nnpm error errno ECONNREFUSED\n",
         "连不上镜像源 https://registry.npmjs.org，@openai/codex@1.2.3 没有安装。"},
        {"npm error code EAI_AGAIN\r\nnpm error errno EAI_AGAIN\r\n", "连不上镜像源 https://registry.npmjs.org，@openai/codex@1.2.3 没有安装。"},
        {"npm error code SELF_SIGNED_CERT_IN_CHAIN\n", "镜像源 https://registry.npmjs.org 的证书不受信任，@openai/codex@1.2.3 没有安装。"},
        {"npm error code EACCES\nnpm error syscall mkdir\nnpm error path /usr/lib/node_modules/@openai\nnpm error errno -13\n",
         "npm 没有写入 /usr/lib/node_modules/@openai 的权限，@openai/codex@1.2.3 没有安装。"},
        {"npm ERR! code EPERM\n", "npm 没有写入其安装目录的权限，@openai/codex@1.2.3 没有安装。"},
        {"npm error code E403\nnpm error 403 Forbidden\n", "镜像源 https://registry.npmjs.org 拒绝提供 @openai/codex@1.2.3（E403），没有安装。"},
        {"npm error code EINTEGRITY\n", "下载的 @openai/codex@1.2.3 与其校验值不符，没有安装。"},
        {"npm error code ENOSPC\n", "磁盘已满，@openai/codex@1.2.3 没有安装。"},
        {"npm error code 1\nnpm error path /p/lib/node_modules/@openai/codex\nnpm error command failed\nnpm error command sh -c node install.js\n",
         "@openai/codex@1.2.3 自带的安装脚本运行失败，没有安装。"},
        {"npm error code EWHATEVER\n", "npm 没能安装 @openai/codex@1.2.3（npm 的错误代码 EWHATEVER）。"},
        // A line that only mentions a code is not npm naming it.
        {"Segmentation fault\nsee npm error code E404 above\n", "npm 没能安装 @openai/codex@1.2.3。"},
        {"", "npm 没能安装 @openai/codex@1.2.3。"},
    };
    for (const auto& c : cases) EXPECT_EQ(npm_failure_reason(c.stderr_text, spec, reg), c.reason) << c.stderr_text;
}

TEST(NodeEngines, RangesAsNpmReadsThem) {
    struct Case {
        const char* version;
        const char* range;
        bool ok;
    };
    const Case cases[] = {
        {"20.20.2", ">=22.19.0", false}, {"22.19.0", ">=22.19.0", true},   {"v22.20.1", ">=22.19.0", true},
        {"20.20.2", ">=18", true},       {"18.0.0", ">18", false},         {"19.0.0", ">18", true},
        {"20.1.0", "^20.2", false},      {"20.9.9", "^20.2", true},        {"21.0.0", "^20.2", false},
        {"0.2.9", "^0.2.3", true},       {"0.3.0", "^0.2.3", false},       {"20.3.0", "~20.2.1", false},
        {"20.2.5", "~20.2.1", true},     {"20.20.2", "20.x", true},        {"21.0.0", "20.x", false},
        {"20.20.2", ">=18 <20", false},  {"19.5.0", ">=18 <20", true},     {"19.5.0", ">= 18 < 20", true},
        {"16.0.0", "^14 || ^16", true},  {"15.0.0", "^14 || ^16", false},  {"20.0.0", "18 - 20", true},
        {"21.0.0", "18 - 20", false},    {"20.20.2", "*", true},           {"20.20.2", "", true},
        {"20.20.2", "<=20.20", true},    {"20.21.0", "<=20.20", false},    {"20.20.2", "=20.20.2", true},
        {"20.20.2", "node >= something", true},  // unreadable: npm's own check stays the last word
        {"unknown", ">=99", true},
    };
    for (const auto& c : cases) EXPECT_EQ(node_satisfies(c.version, c.range), c.ok) << c.version << " in " << c.range;
    EXPECT_EQ(first_major(">=22.19.0"), 22u);
    EXPECT_EQ(first_major("^0.2"), 0u);
    EXPECT_EQ(first_major("*"), std::nullopt);
}

}  // namespace
}  // namespace tarnlex::providers::install
