// The real application run under a private X server: the packed page, the bridge, events,
// web-content crash recovery, the close behaviours and the exit hook's judgement.
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "shell/xvfb.h"
#include "support/temp_dir.h"

using nlohmann::json;
using namespace tarnlex;
using namespace tarnlex::testing;

namespace {

struct HostRun {
    int exit_code = -1;
    std::vector<json> lines;
    std::string flag;         // content of the graceful-exit flag file, if written
    std::string startup_log;
    std::string watchdog_log;
    std::size_t count(const std::string& key) const {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.contains(key); }));
    }
    bool has(const std::string& key) const {
        for (auto& l : lines)
            if (l.contains(key)) return true;
        return false;
    }
    json first(const std::string& key) const {
        for (auto& l : lines)
            if (l.contains(key)) return l[key];
        return nullptr;
    }
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (x_.display().empty()) GTEST_SKIP() << "no X server could start: " << x_.error();
    }

    // Runs the test host with args; under the real watchdog when supervised.
    HostRun run_host(std::vector<std::string> args, bool supervised = false) {
        auto cmd = core::hidden_command(TARNLEX_SHELL_HOST);
        if (supervised) {
            cmd = core::hidden_command(TARNLEX_BINARY_DIR "/bin/tarnlex-watchdog");
            auto pty_host = home_ / "pty-host";
            write_file(pty_host, "#!/bin/sh\nexec sleep 120\n");
            std::filesystem::permissions(pty_host, std::filesystem::perms::owner_all);
            cmd.args = {"--main", TARNLEX_SHELL_HOST, "--pty-host", pty_host.string(), "--dump-dir", (home_ / "dump").string(), "--"};
        }
        for (auto& a : args) cmd.arg(a);
        cmd.set_env("DISPLAY", x_.display())
            .set_env("HOME", home_.path().string())
            .set_env("XDG_DATA_HOME", (home_ / "data").string())
            .set_env("XDG_CACHE_HOME", (home_ / "cache").string())
            .set_env("XDG_CONFIG_HOME", (home_ / "config").string())
            .set_env("XDG_RUNTIME_DIR", home_.path().string())
            .set_env("TARNLEX_LOG_DIR", (home_ / "logs").string())
            .set_env("TARNLEX_MAIN_SHUTDOWN_FLAG", (home_ / "flag").string());
        cmd.env_remove = {"WAYLAND_DISPLAY"};
        auto out = core::run_hidden(cmd, std::chrono::seconds(120));
        HostRun r;
        if (!out) {
            ADD_FAILURE() << "host did not finish: " << out.error().message;
            return r;
        }
        r.exit_code = out->exit_code;
        std::istringstream in(out->stdout_data);
        for (std::string line; std::getline(in, line);)
            if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) r.lines.push_back(j);
        if (std::filesystem::exists(home_ / "flag")) r.flag = read_file(home_ / "flag");
        if (std::filesystem::exists(home_ / "dump/tarnlex-watchdog.log"))
            r.watchdog_log = read_file(home_ / "dump/tarnlex-watchdog.log");
        if (std::filesystem::exists(home_ / "logs/tarnlex-startup.log"))
            r.startup_log = read_file(home_ / "logs/tarnlex-startup.log");
        if (r.exit_code < 0 || r.lines.empty()) ADD_FAILURE() << "host stderr:\n" << out->stderr_data;
        return r;
    }

    Xvfb x_;
    TempDir home_;
};

TEST_F(WindowTest, PageCallsCommandsAndReceivesEvents) {
    HostRun r = run_host({"bridge"});
    ASSERT_EQ(r.exit_code, 0);
    json report = r.first("report");
    ASSERT_TRUE(report.is_object()) << "no report";
    ASSERT_FALSE(report.contains("error")) << report.dump();
    // The packed first page is what loaded.
    EXPECT_EQ(report["title"], "Tarnlex");
    // Sync commands run on the main thread and see the calling window's label.
    EXPECT_EQ(report["sync"], (json{{"args", {{"value", "abc"}}}, {"label", "main"}, {"main", true}}));
    // Async answers come from another thread and still resolve the promise.
    EXPECT_EQ(report["async"], (json{{"value", 42}, {"main", false}}));
    EXPECT_EQ(report["reject"], "失败了");
    EXPECT_EQ(report["unknown"], "未知命令: no_such_command");
    // Raw bytes travel both ways untouched; 'R' says the core saw them as raw.
    EXPECT_EQ(report["bytes"], (json{255, 2, 1, 0, 'R'}));
    // An event from the core reaches the page's listener, payload intact.
    EXPECT_EQ(report["event"], (json{{"n", 7}, {"text", "\u2028</script>"}}));
    EXPECT_EQ(report["version"], "6.0.3");
    EXPECT_EQ(r.flag, "graceful-exit");
    EXPECT_NE(r.startup_log.find("前端首个命令已应答"), std::string::npos);
}

TEST_F(WindowTest, CrashedWebProcessReloadsThePage) {
    HostRun r = run_host({"crash", "2"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.first("done"), true);
    EXPECT_EQ(r.first("reloads"), 2);
    EXPECT_NE(r.startup_log.find("[ProcessFailed] 渲染/GPU 进程崩溃 kind=1，触发 reload"), std::string::npos);
    EXPECT_NE(r.startup_log.find("[ProcessFailed] reload 已派发"), std::string::npos);
}

TEST_F(WindowTest, ThirdCrashInTheWindowEndsWithCode2) {
    HostRun r = run_host({"crash", "3"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(r.has("done"));
    EXPECT_NE(r.startup_log.find("60s 内 ≥3 次崩溃 kind=1"), std::string::npos);
    EXPECT_EQ(r.flag, "");
}

TEST_F(WindowTest, CloseBehaviours) {
    struct Case {
        std::string setting;
        bool event, exists, visible;
    };
    for (const Case& c : std::vector<Case>{
             {"ask", true, true, true},
             {"unset", true, true, true},     // no setting means ask
             {"tray", false, true, false},    // anything else hides to the tray
             {"Quit", false, true, false},    // only exactly "quit" quits
         }) {
        SCOPED_TRACE(c.setting);
        HostRun r = run_host({"close", c.setting});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.has("report"), c.event);
        if (c.event) {
            EXPECT_EQ(r.first("report")["event"], "show-close-dialog");
        }
        EXPECT_EQ(r.first("exists"), c.exists);
        EXPECT_EQ(r.first("visible"), c.visible);
    }
    HostRun quit = run_host({"close", "quit"});
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_FALSE(quit.has("exists"));    // the process ended before the check
    EXPECT_EQ(quit.flag, "graceful-exit");
}

// A silent front-end makes an exit nobody asked for end with code 2 and no flag; a quit the
// user asked for from the page ends normally and writes the flag.
TEST_F(WindowTest, UserQuitIsNeverJudgedDead) {
    HostRun unasked = run_host({"stale-exit"});
    EXPECT_EQ(unasked.exit_code, 2);
    EXPECT_EQ(unasked.flag, "");
    std::filesystem::remove(home_ / "flag");
    HostRun asked = run_host({"stale-user-quit"});
    EXPECT_EQ(asked.exit_code, 0);
    EXPECT_EQ(asked.flag, "graceful-exit");
}

// Log-out, kill, a service manager or a closed terminal end the application the way a quit from
// the page does: the clean-ups run and the graceful-exit flag is written.
TEST_F(WindowTest, TermIntAndHupQuitThroughTheExitHook) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::filesystem::remove(home_ / "flag");
        HostRun r = run_host({"signal", std::to_string(sig)});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.has("signalled"));
        EXPECT_TRUE(r.has("cleanup"));
        EXPECT_EQ(r.flag, "graceful-exit");
    }
}

TEST_F(WindowTest, ASupervisedApplicationEndedByTermIsNotRestarted) {
    HostRun r = run_host({"signal", std::to_string(SIGTERM)}, true);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.count("exit"), 1u) << "the application was started again";
    EXPECT_NE(r.watchdog_log.find("应用正常退出（graceful-exit"), std::string::npos) << r.watchdog_log;
    // The watchdog leaves none of its run's files behind.
    for (const auto& e : std::filesystem::directory_iterator(home_ / "dump"))
        EXPECT_EQ(e.path().filename().string().find("-wd"), std::string::npos) << e.path();
}

}  // namespace
