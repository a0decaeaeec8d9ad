// The real application run on an X server (one per ctest run, else a private one): the packed page,
// web-content crash recovery, the close behaviours and the exit hook's judgement.
#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/file_logs.h"
#include "core/json_utils.h"
#include "platform/window.h"
#include "shell/xvfb.h"
#include "support/temp_dir.h"
#include "support/paths.h"

using nlohmann::json;
using namespace tarnlex;
using tarnlex::testing::TempDir;
using tarnlex::testing::Xvfb;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

namespace {

// The stand-in main program these tests run, from the build folder.
std::string shell_host() { return (::tarnlex::testing::binary_dir() / "test-bin/shell_test_host").string(); }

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
        // Xvfb has no GPU: the application's own "disable GPU" switch spares WebKit emulating one
        // on the CPU for every start, which was a quarter of these tests' cost.
        write_file(home_ / "disable_gpu.flag", "");
    }

    enum class Supervision { None, Watchdog, WatchdogWithPtyHost };

    // Runs the test host with args; under the real watchdog when supervised (with a stand-in PTY
    // host that serves nothing, or the real one); with probe options, on a private session bus
    // under the stand-in tray host (tray_probe).
    HostRun run_host(std::vector<std::string> args, Supervision supervised = Supervision::None,
                     std::optional<std::vector<std::string>> probe = std::nullopt) {
        auto cmd = core::hidden_command(shell_host());
        if (supervised != Supervision::None) {
            cmd = core::hidden_command((::tarnlex::testing::binary_dir() / "bin/tarnlex-watchdog").string());
            auto pty_host = home_ / "pty-host";
            if (supervised == Supervision::WatchdogWithPtyHost) {
                pty_host = (::tarnlex::testing::binary_dir() / "bin/tarnlex-pty-host").string();
            } else {
                write_file(pty_host, "#!/bin/sh\nexec sleep 120\n");
                std::filesystem::permissions(pty_host, std::filesystem::perms::owner_all);
            }
            cmd.args = {"--main", shell_host(), "--pty-host", pty_host.string(), "--dump-dir", (home_ / "dump").string(), "--"};
        }
        for (auto& a : args) cmd.arg(a);
        if (probe) {
            core::Command inner = cmd;
            cmd = core::hidden_command("dbus-run-session");
            cmd.args = {"--", (::tarnlex::testing::binary_dir() / "test-bin/tray_probe").string(), "--ready-file", (home_ / "ready").string()};
            cmd.args.insert(cmd.args.end(), probe->begin(), probe->end());
            cmd.args.push_back("--");
            cmd.args.push_back(inner.program);
            cmd.args.insert(cmd.args.end(), inner.args.begin(), inner.args.end());
        }
        cmd.set_env("DISPLAY", x_.display())
            .set_env("HOME", home_.path().string())
            .set_env("XDG_DATA_HOME", (home_ / "data").string())
            .set_env("XDG_CACHE_HOME", (home_ / "cache").string())
            .set_env("XDG_CONFIG_HOME", (home_ / "config").string())
            .set_env("XDG_RUNTIME_DIR", home_.path().string())
            .set_env("TARNLEX_LOG_DIR", (home_ / "logs").string())
            .set_env("TARNLEX_MAIN_SHUTDOWN_FLAG", (home_ / "flag").string());
        cmd.set_env("TRAY_READY_FILE", (home_ / "ready").string());
        // Only the private bus of a probe run is ever reached. Without one, the address names no
        // socket: with none at all, GLib would launch a session bus on the X display, one that
        // outlives the test.
        cmd.env_remove = {"WAYLAND_DISPLAY"};
        if (!probe) cmd.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-session-bus").string());
        else cmd.env_remove.push_back("DBUS_SESSION_BUS_ADDRESS");
        auto out = core::run_hidden(cmd, std::chrono::seconds(120));
        HostRun r;
        if (!out) {
            ADD_FAILURE() << "host did not finish: " << out.error().message;
            return r;
        }
        r.exit_code = out->exit_code;
        std::istringstream in(out->stdout_data);
        for (std::string line; std::getline(in, line);)
            if (auto j = tarnlex::core::parse_json(line); !j.is_discarded()) r.lines.push_back(j);
        if (std::filesystem::exists(home_ / "flag")) r.flag = read_file(home_ / "flag");
        if (std::filesystem::exists(home_ / "dump/tarnlex-watchdog.log"))
            r.watchdog_log = read_file(home_ / "dump/tarnlex-watchdog.log");
        if (std::filesystem::exists(home_ / "logs/tarnlex-startup.log"))
            r.startup_log = read_file(home_ / "logs/tarnlex-startup.log");
        if (r.exit_code < 0 || r.lines.empty()) ADD_FAILURE() << "host stderr:\n" << out->stderr_data;
        return r;
    }

    Xvfb x_{(::tarnlex::testing::binary_dir() / "test-bin/shared-display")};
    TempDir home_;
};

TEST_F(WindowTest, PageCallsCommandsAndReceivesEvents) {
    HostRun r = run_host({"bridge"});
    ASSERT_EQ(r.exit_code, 0);
    json report = r.first("report");
    ASSERT_TRUE(report.is_object()) << "no report";
    ASSERT_FALSE(report.contains("error")) << core::dump_json(report);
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
    // The engine kept the page's site data in the application's own private folders, nowhere beside.
    for (const auto& root : {home_ / "data", home_ / "cache"}) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root))
            if (e.path().filename() != "mesa_shader_cache") names.push_back(e.path().filename().string());  // the GL driver's
        EXPECT_EQ(names, std::vector<std::string>{std::string(core::kIdentifier)}) << root;
        struct stat st {};
        ASSERT_EQ(::stat((root / core::kIdentifier / "webkit").c_str(), &st), 0) << root;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
    }
}

// Who may call what, judged by the window and the page its web view shows: the application's
// page in the main window reaches the shell and the core; a web page on loopback reaches neither
// from a window of the application's group, and only the frame controls from a browser window.
TEST_F(WindowTest, ShellOperationsAndCommandsByWindowAndPage) {
    // The desktop's default handler is a stand-in program registered in HOME's XDG folders for
    // the link schemes and text; it writes down what it was asked to open. The file manager is
    // the probe's FileManager1 on the private session bus.
    const std::vector<std::string> handled = {"x-scheme-handler/mailto", "x-scheme-handler/tel", "x-scheme-handler/http",
                                              "x-scheme-handler/https", "text/plain", "application/octet-stream"};
    write_file(home_ / "stand-in", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/opened.txt\"\n");
    std::filesystem::permissions(home_ / "stand-in", std::filesystem::perms::owner_all);
    std::string types, defaults;
    for (auto& t : handled) types += t + ";", defaults += t + "=stand-in.desktop\n";
    std::filesystem::create_directories(home_ / "data/applications");
    std::filesystem::create_directories(home_ / "config");
    write_file(home_ / "data/applications/stand-in.desktop",
               "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" + (home_ / "stand-in").string() + " %u\nMimeType=" + types + "\n");
    write_file(home_ / "config/mimeapps.list", "[Default Applications]\n" + defaults);
    write_file(home_ / "doc.txt", "doc\n");
    const std::string home = home_.path().string();

    HostRun r = run_host({"access"}, Supervision::None, std::vector<std::string>{"--no-watcher", "--file-manager"});
    ASSERT_EQ(r.exit_code, 0);
    json main = r.first("report");
    ASSERT_TRUE(main.is_object()) << "no report from the main window";
    ASSERT_FALSE(main.contains("error")) << core::dump_json(main);
    EXPECT_EQ(main["version"], "6.0.3");
    EXPECT_EQ(main["command"]["label"], "main");
    EXPECT_EQ(main["hostname"], "Command plugin:os|hostname not allowed by ACL");
    EXPECT_EQ(main["title"], "resolved");
    EXPECT_EQ(main["untitled"], "命令 `set_title` 的参数 `label` 无效: expected a string");
    EXPECT_EQ(main["urls"], (json{"opened", "opened", "opened", "opened", "opened",
                                  "Not allowed to open url vscode://file" + home + "/doc.txt"}));
    EXPECT_EQ(main["with"], "Not allowed to open url https://example.invalid/c with firefox");
    EXPECT_EQ(main["path"], "opened");
    EXPECT_EQ(main["reveal"], "opened");
    EXPECT_EQ(r.first("show_items"), (json{"file://" + home + "/doc.txt"}));
    // The handler runs on its own: wait until it has written down all six it was given (the
    // file once as a URL, once as a path).
    std::vector<std::string> want = {"mailto:someone@example.invalid", "tel:+15550100", "http://example.invalid/a",
                                     "https://example.invalid/b", "file://" + home + "/doc.txt", "file://" + home + "/doc.txt"};
    std::sort(want.begin(), want.end());
    std::vector<std::string> opened;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (opened.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
        opened.clear();
        std::istringstream in(std::filesystem::exists(home_ / "opened.txt") ? read_file(home_ / "opened.txt") : "");
        for (std::string line; std::getline(in, line);) opened.push_back(line.starts_with("/") ? "file://" + line : line);
        if (opened.size() < want.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, want);
    EXPECT_EQ(r.first("event"), "page:hello");
    EXPECT_EQ(r.first("payload"), (json{{"n", 1}}));

    std::map<std::string, json> remote;
    for (auto& l : r.lines)
        if (l.contains("remote")) remote[l["remote"]] = l["got"];
    ASSERT_EQ(remote.size(), 2u) << "the loopback pages did not both report";
    const json refused_version = {{"ok", false}, {"value", "Command plugin:app|version not allowed by ACL"}};
    EXPECT_EQ(remote["session-1"]["version"], refused_version);
    EXPECT_EQ(remote["session-1"]["command"], (json{{"ok", false}, {"value", "remote page blocked command: test_sync"}}));
    EXPECT_EQ(remote["session-1"]["minimize"], (json{{"ok", false}, {"value", "Command plugin:window|minimize not allowed by ACL"}}));
    EXPECT_EQ(remote["extbrowser-1"]["version"], refused_version);
    // The browser window's frame control passes the check, but a web page acts only on its own
    // window, and a call naming none is not one on its own.
    EXPECT_EQ(remote["extbrowser-1"]["minimize"], (json{{"ok", false}, {"value", "a web page may only act on its own window: minimize"}}));
    // Its application commands go on to the dispatcher, whose gate holds them; this host has none.
    EXPECT_EQ(remote["extbrowser-1"]["command"]["ok"], true);
    // The message handler judges a call as the scheme does.
    for (const auto& window : {"session-1", "extbrowser-1"}) {
        const json& posted = remote[window]["posted"];
        EXPECT_EQ(posted["version"], remote[window]["version"]) << window;
        EXPECT_EQ(posted["minimize"], remote[window]["minimize"]) << window;
        EXPECT_EQ(posted["command"]["ok"], remote[window]["command"]["ok"]) << window;
    }
    EXPECT_EQ(remote["session-1"]["posted"]["command"]["value"], "remote page blocked command: test_sync");
}

// The main window stays on the application's pages: a script's navigation and pop-up elsewhere
// are dropped, and the page that answers afterwards is still ours.
TEST_F(WindowTest, TheMainWindowStaysOnTheApplicationsPages) {
    HostRun r = run_host({"navigate"});
    ASSERT_EQ(r.exit_code, 0);
    json report = r.first("report");
    ASSERT_FALSE(report.contains("error")) << core::dump_json(report);
    EXPECT_TRUE(report["href"].get<std::string>().starts_with("tarnlex://localhost/")) << report["href"];
    EXPECT_EQ(r.count("load"), 1u);
}

TEST(AppOrigin, WhatCountsAsThePagesOfAnOrigin) {
    struct Case {
        std::string_view uri;
        bool on;
    };
    const Case cases[] = {
        {"tarnlex://localhost", true},           {"tarnlex://localhost/", true},
        {"tarnlex://localhost/index.html?a#b", true}, {"tarnlex://localhost?x", true},
        {"tarnlex://localhost.evil.example/", false}, {"tarnlex://localhostx", false},
        {"http://localhost/", false},            {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_on_origin(c.uri, "tarnlex://localhost"), c.on) << c.uri;
    EXPECT_TRUE(platform::is_on_origin("https://anything", ""));
}

TEST_F(WindowTest, CrashedWebProcessReloadsThePage) {
    HostRun r = run_host({"crash", "2"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.first("done"), true);
    EXPECT_EQ(r.first("reloads"), 2);
    EXPECT_NE(r.startup_log.find("[ProcessFailed] 渲染/GPU 进程崩溃 kind=1，触发 reload"), std::string::npos);
    EXPECT_NE(r.startup_log.find("[ProcessFailed] reload 已派发"), std::string::npos);
}

// A companion window asked to share the main window's web process adds none of its own, and when
// that process dies its page comes back as well as the main window's.
TEST_F(WindowTest, ACompanionWindowSharesTheMainWebProcessAndOutlivesItsCrash) {
    for (const std::string mode : {"own", "shared"}) {
        HostRun r = run_host({"companion", mode});
        EXPECT_EQ(r.exit_code, 0) << mode;
        EXPECT_FALSE(r.has("report")) << mode << ": " << core::dump_json(r.first("report"));
        std::vector<json> loads;
        for (auto& l : r.lines)
            if (l.contains("companion_load")) loads.push_back(l);
        ASSERT_FALSE(loads.empty()) << mode << ": the companion's page never answered";
        EXPECT_EQ(loads[0]["web_processes"], mode == "shared" ? 1 : 2) << mode;
        if (mode == "shared") {
            EXPECT_EQ(r.first("killed"), 1);
            ASSERT_EQ(loads.size(), 2u) << "the companion's page did not load again after the crash";
        }
    }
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
             // Anything else hides to the tray; with no tray host here the window stays reachable.
             {"tray", false, true, true},
             {"Quit", false, true, true},     // only exactly "quit" quits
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
    HostRun r = run_host({"signal", std::to_string(SIGTERM)}, Supervision::Watchdog);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.count("exit"), 1u) << "the application was started again";
    EXPECT_NE(r.watchdog_log.find("应用正常退出（graceful-exit"), std::string::npos) << r.watchdog_log;
    // The watchdog leaves none of its run's files behind.
    for (const auto& e : std::filesystem::directory_iterator(home_ / "dump"))
        EXPECT_EQ(e.path().filename().string().find("-wd"), std::string::npos) << e.path();
}

// The tray's restart under the watchdog with terminals in the real PTY host: the application ends
// without the graceful flag, the watchdog starts it again, and the new process finds the same
// terminal (same process, still echoing) in the host.
TEST_F(WindowTest, TrayRestartUnderTheWatchdogKeepsPtyHostTerminals) {
    HostRun r = run_host({"pty-restart"}, Supervision::WatchdogWithPtyHost);
    EXPECT_EQ(r.exit_code, 0) << r.watchdog_log;
    std::vector<json> phases;
    for (auto& l : r.lines)
        if (l.contains("phase")) phases.push_back(l);
    ASSERT_EQ(phases.size(), 2u) << r.watchdog_log;
    EXPECT_EQ(phases[0]["rpc"], true) << "the terminal back end was not the PTY host";
    EXPECT_EQ(phases[0]["spawned"], true) << core::dump_json(phases[0]);
    EXPECT_EQ(phases[1]["rpc"], true);
    EXPECT_EQ(phases[1]["listed"], true);
    EXPECT_EQ(phases[1]["same_process"], true);
    EXPECT_EQ(phases[1]["echoed"], true);
    // The first run ends by the forced exit, which may come before it prints its end; the second
    // run quits normally after its phase.
    auto second = std::find_if(r.lines.begin(), r.lines.end(), [](const json& l) { return l.value("phase", 0) == 2; });
    EXPECT_TRUE(std::any_of(second, r.lines.end(), [](const json& l) { return l.contains("exit"); }));
    EXPECT_EQ(r.watchdog_log.find("PTY host 已退出"), std::string::npos) << r.watchdog_log;
}

// With a tray host on the bus the icon registers and its menu is the Part's, in both languages;
// its entries reach their handlers: hide and show the window, restart (the process replaces
// itself when not supervised) and quit.
TEST_F(WindowTest, TrayMenuRegistersAndItsEntriesAct) {
    HostRun r = run_host({"tray"}, Supervision::None, std::vector<std::string>{"--click", "隐藏窗口", "--click", "显示窗口",
                                                                    "--click", "重启应用", "--click", "退出"});
    ASSERT_EQ(r.exit_code, 0) << r.startup_log;
    EXPECT_EQ(r.count("registered"), 2u) << "the restarted process registers again";
    json menu = r.first("menu");
    ASSERT_TRUE(menu.contains("children"));
    std::vector<std::string> top;
    for (auto& c : menu["children"]) top.push_back(c.value("type", "") == "separator" ? "-" : c.value("label", ""));
    EXPECT_EQ(top, (std::vector<std::string>{"Tarnlex v6.0.3", "-", "显示窗口", "隐藏窗口", "-", "新建会话…  (Ctrl+N)",
                                             "最近会话", "最近项目（工作区）", "切换 Provider", "远程访问", "-",
                                             "打开设置  (Ctrl+.)", "检查更新", "打开数据目录", "打开日志目录", "-",
                                             "重启应用", "退出"}));
    EXPECT_EQ(menu["children"][0]["enabled"], false);
    EXPECT_EQ(r.first("title"), "Tarnlex [主实例]");
    // The recent-session slot the host filled shows the trimmed title; the rest are placeholders.
    std::vector<json> menus;
    for (auto& l : r.lines)
        if (l.contains("menu")) menus.push_back(l["menu"]);
    ASSERT_GE(menus.size(), 2u);
    json sessions = menus[1]["children"][6]["children"];
    ASSERT_EQ(sessions.size(), 5u);
    EXPECT_EQ(sessions[0]["label"], "修复登录");
    EXPECT_EQ(sessions[1]["label"], "（暂无会话）");
    EXPECT_EQ(sessions[1]["enabled"], false);
    json providers = menu["children"][8]["children"];
    ASSERT_EQ(providers.size(), 9u);
    EXPECT_EQ(providers[0]["label"], "Claude Code");
    EXPECT_EQ(providers[0]["toggle-state"], 1);
    EXPECT_EQ(menu["children"][9]["children"][0]["label"], "状态：已停止");
    // Hide, then show, as clicked; the rebuild for the remote status ticked.
    std::vector<bool> visible;
    for (auto& l : r.lines)
        if (l.contains("visible")) visible.push_back(l["visible"]);
    EXPECT_EQ(visible, (std::vector<bool>{false, true}));
    EXPECT_NE(r.startup_log.find("系统托盘初始化完成"), std::string::npos);
    EXPECT_EQ(r.count("exit"), 1u) << "the replaced process ends once, through its quit";
    EXPECT_EQ(r.flag, "graceful-exit");
}

TEST_F(WindowTest, TrayMenuInEnglishAfterARebuild) {
    HostRun r = run_host({"tray", "en-US"}, Supervision::None, std::vector<std::string>{"--click", "Quit"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.first("rebuilt"), true);
    std::vector<json> menus;
    for (auto& l : r.lines)
        if (l.contains("menu")) menus.push_back(l["menu"]);
    ASSERT_GE(menus.size(), 2u);
    json menu = menus.back();
    std::vector<std::string> top;
    for (auto& c : menu["children"]) top.push_back(c.value("type", "") == "separator" ? "-" : c.value("label", ""));
    EXPECT_EQ(top, (std::vector<std::string>{"Tarnlex v6.0.3", "-", "Show Window", "Hide Window", "-",
                                             "New Session…  (Ctrl+N)", "Recent Sessions", "Recent Projects (Workspace)",
                                             "Switch Provider", "Remote Access", "-", "Open Settings  (Ctrl+.)",
                                             "Check for Updates", "Open Data Directory", "Open Log Directory", "-",
                                             "Restart", "Quit"}));
    json providers = menu["children"][8]["children"];
    EXPECT_EQ(providers[1]["label"], "Codex");
    EXPECT_EQ(providers[1]["toggle-state"], 1);
    EXPECT_EQ(providers[0]["toggle-state"], 0);
    EXPECT_EQ(menu["children"][9]["children"][5]["label"], "Emergency Stop Remote");
    EXPECT_TRUE(r.has("event"));   // the rebuild's remote:status-tick
}

// "tray" closes hide the window when a tray host shows the icon, and minimise it when none does.
TEST_F(WindowTest, HideToTrayNeedsATrayHost) {
    HostRun with_host = run_host({"close", "tray"}, Supervision::None, std::vector<std::string>{});
    EXPECT_EQ(with_host.first("visible"), false);
    HostRun without = run_host({"close", "tray"}, Supervision::None, std::vector<std::string>{"--no-watcher"});
    EXPECT_EQ(without.first("exists"), true);
    EXPECT_EQ(without.first("visible"), true);
    EXPECT_NE(without.startup_log.find("没有系统托盘宿主"), std::string::npos) << without.startup_log;
}

// The window comes back where it was left; a place on a monitor that is gone comes back on screen.
TEST_F(WindowTest, GeometrySurvivesARestart) {
    HostRun moved = run_host({"geometry", "move"});
    ASSERT_EQ(moved.exit_code, 0);
    EXPECT_EQ(moved.first("placed"), true);
    json saved = tarnlex::core::parse_json_or_throw(read_file(home_ / "settings.json"));
    json state = tarnlex::core::parse_json_or_throw(saved["app.mainWindowState"].get<std::string>());
    EXPECT_EQ(state["width"], 1000);
    EXPECT_EQ(state["offset_x"], 200);
    HostRun again = run_host({"geometry", "report"});
    EXPECT_EQ(again.first("rect"), (json{200, 150, 1000, 700}));

    // Saved on a monitor right of this one that is no longer there: centred on the screen.
    state["monitor"] = {{"name", "GONE-1"}, {"x", 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1.0}};
    state["offset_x"] = 5000;
    saved["app.mainWindowState"] = core::dump_json(state);
    write_file(home_ / "settings.json", core::dump_json(saved));
    HostRun gone = run_host({"geometry", "report"});
    EXPECT_EQ(gone.first("rect"), (json{460, 190, 1000, 700}));
    EXPECT_NE(gone.startup_log.find("（上次那块屏不在了，落主屏居中）"), std::string::npos);
}

// The keep-awake takes one inhibitor from the session, gives it back with its last holder and
// again at exit.
TEST_F(WindowTest, KeepAwakeHoldsAnInhibitorOnTheSessionBus) {
    HostRun r = run_host({"keepawake"}, Supervision::None, std::vector<std::string>{"--no-watcher", "--screensaver"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.first("acquired"), true);
    EXPECT_EQ(r.first("after_release_a"), true);
    EXPECT_EQ(r.first("after_release_b"), false);
    std::vector<std::string> calls;
    for (auto& l : r.lines) {
        if (l.contains("inhibit")) calls.push_back("inhibit " + core::dump_json(l["inhibit"]));
        if (l.contains("uninhibit")) calls.push_back("uninhibit " + core::dump_json(l["uninhibit"]));
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"inhibit 1", "uninhibit 1", "inhibit 2", "uninhibit 2"}));
    EXPECT_EQ(r.first("reason"), "AI agent task in progress");
}

}  // namespace
