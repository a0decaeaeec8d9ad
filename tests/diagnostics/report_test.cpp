/*
 * Checks what goes into a diagnostics record and how the installed web engine version is tracked.
 * Log tails, panel probes, PATH lookups and loaded modules are each tried alone, then
 * collect_diagnostics gathers a record whose JSON keys are compared in order. Outside conditions
 * are supplied by the tests: files in temporary folders, a clock moved by hand and stubbed package
 * managers. The webview tests share process-wide state through platform::set_runtime_sources, so
 * each sets its sources first and resets them at its end; the baseline has to be recorded before a
 * change can show.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "diagnostics/report.h"
#include "platform/webview_runtime.h"
#include "support/package_query_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TailLines, KeepsTheLastLinesWithoutAFinalLineEnd) {
    testing::TempDir dir;
    std::string startup;
    for (int i = 1; i <= 80; ++i) startup += "line " + std::to_string(i) + "\n";
    testing::write_file(dir / "startup.log", startup);
    testing::write_file(dir / "panic.log", "a\nb\r\nc\nd\ne");
    // The length 6 covers ok, a line feed, two bytes that are not valid UTF-8 and a last line
    // feed. The bad bytes empty the whole answer; the readable first line is not returned either.
    testing::write_file(dir / "binary.log", std::string("ok\n\xff\xfe\n", 6));
    // Of 80 lines the last 50 are 31 to 80. The final line end is dropped, which leaves 49 line
    // feeds between 50 lines.
    auto tail = tail_lines(dir / "startup.log", 50);
    EXPECT_TRUE(tail.starts_with("line 31\nline 32\n"));
    EXPECT_TRUE(tail.ends_with("line 80"));
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 49);
    EXPECT_EQ(tail_lines(dir / "panic.log", 20), "a\nb\nc\nd\ne");
    EXPECT_EQ(tail_lines(dir / "missing.log", 20), "");
    EXPECT_EQ(tail_lines(dir / "binary.log", 20), "") << "not text";
    EXPECT_EQ(tail_lines(dir.path(), 20), "") << "a folder";
}

TEST(TailLines, AHugeLogIsReadOnlyAtItsEnd) {
    testing::TempDir dir;
    std::string text;
    // About 989 KB of rows numbered from 0, so the last two are 99998 and 99999. A read that
    // starts somewhere in the middle must still begin its answer on a whole row.
    for (int i = 0; i < 100000; ++i) text += "row " + std::to_string(i) + "\n";
    testing::write_file(dir / "big.log", text);
    EXPECT_EQ(tail_lines(dir / "big.log", 2), "row 99998\nrow 99999");
}

// A clock the prober moves: each probe that hangs costs its 3 s limit.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    // The callable keeps a pointer to this object and reads now on each call, so the FakeClock
    // must outlive it and stay at its address.
    Clock clock() {
        return [this] { return now; };
    }
};

TEST(ProbePanels, SortedProbedInTurnUntilTheBudgetIsSpent) {
    FakeClock time;
    std::vector<std::string> order;
    // Each call notes its label and uses up 3 s. The probes start at 0, 3, 6 and 9 s; at 12 s the
    // budget is gone, so embed-e is never asked.
    PanelProber hanging = [&](const std::string& label) -> std::expected<nlohmann::json, std::string> {
        order.push_back(label);
        time.now += 3s;
        return std::unexpected(std::string("[timeout] 自检求值超时（3000ms）"));
    };
    auto panels = probe_panels({"embed-e", "embed-b", "embed-a", "embed-d", "embed-c"}, hanging, time.clock());
    ASSERT_EQ(panels.size(), 5u);
    EXPECT_EQ(order, (std::vector<std::string>{"embed-a", "embed-b", "embed-c", "embed-d"}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(panels[i].probed);
        EXPECT_FALSE(panels[i].eval_roundtrip_ok);
        EXPECT_EQ(panels[i].eval_error, "[timeout] 自检求值超时（3000ms）");
    }
    EXPECT_EQ(panels[4].label, "embed-e");
    EXPECT_FALSE(panels[4].probed);
    EXPECT_EQ(panels[4].eval_error, "未探测：自检总预算已用尽（多半是前面的面板卡住了）");
}

TEST(ProbePanels, AnswersAndLongFailuresAreJudged) {
    FakeClock time;
    // The clock stands still here, so no panel is skipped. The reply must be the JSON number 2;
    // the 500-character failure is cut to its first 200, all x. Results come sorted as fail, text,
    // two.
    PanelProber prober = [](const std::string& label) -> std::expected<nlohmann::json, std::string> {
        if (label == "embed-two") return nlohmann::json(2);
        if (label == "embed-text") return nlohmann::json("2");
        return std::unexpected(std::string(300, 'x') + std::string(200, 'y'));
    };
    auto panels = probe_panels({"embed-two", "embed-text", "embed-fail"}, prober, time.clock());
    EXPECT_EQ(panels[0].label, "embed-fail");
    EXPECT_EQ(panels[0].eval_error, std::string(200, 'x'));
    EXPECT_FALSE(panels[1].eval_roundtrip_ok) << "the text \"2\" is not the number 2";
    EXPECT_TRUE(panels[2].eval_roundtrip_ok);
    EXPECT_FALSE(panels[2].eval_error);
}

TEST(PathCheck, EntriesAndToolsOnATemporaryPath) {
    testing::TempDir dir;
    const auto bin = dir / "bin";
    testing::write_file(bin / "fake-claude", "#!/bin/sh\necho 1.0\n");
    ::chmod((bin / "fake-claude").c_str(), 0755);
    testing::write_file(bin / "not-executable", "");
    // This spells bin::missing: with an empty entry in the middle and one at the end. Both are
    // dropped, while a folder that does not exist is kept and marked as such, leaving two entries.
    const std::string path = bin.string() + "::" + (dir / "missing").string() + ":";
    auto entries = path_entries(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].exists);
    EXPECT_EQ(entries[1].path, (dir / "missing").string());
    EXPECT_FALSE(entries[1].exists);

    // The rows differ in what is found: an executable on the path without a version, a file
    // without the execute bit, and a command not on the path whose version callback answers.
    // Either a path or a version is enough to count as installed.
    std::vector<ToolProbe> tools = {
        {"claude-code", "Claude Code", "fake-claude", [] { return std::optional<std::string>(); }},
        {"codex", "Codex", "not-executable", [] { return std::optional<std::string>(); }},
        {"gemini", "Gemini CLI", "gemini-elsewhere", [] { return std::optional<std::string>("0.9.1"); }},
    };
    auto checks = check_tools(tools, path);
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].which_path, (bin / "fake-claude").string());
    EXPECT_TRUE(checks[0].is_installed);
    EXPECT_FALSE(checks[1].which_path) << "only executables count";
    EXPECT_FALSE(checks[1].is_installed);
    EXPECT_EQ(checks[2].version, "0.9.1");
    EXPECT_TRUE(checks[2].is_installed);
}

TEST(Report, WebEngineModulesComeFromTheMaps) {
    // The WebKit library is mapped twice but listed once. glib and the heap are left out, and the
    // order is that of first appearance.
    const std::string maps =
        "7f00-7f01 r--p 00000000 08:01 1 /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13.7\n"
        "7f01-7f02 r-xp 00001000 08:01 1 /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13.7\n"
        "7f02-7f03 r--p 00000000 08:01 2 /usr/lib/x86_64-linux-gnu/libglib-2.0.so.0\n"
        "7f03-7f04 r--p 00000000 08:01 3 /usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0\n"
        "7f04-7f05 rw-p 00000000 00:00 0 [heap]\n";
    EXPECT_EQ(loaded_web_engine_modules(maps),
              (std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13.7",
                                        "/usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0"}));
}

TEST(Report, TheRecordHasEveryKeyInOrder) {
    testing::TempDir dir;
    testing::write_file(dir / "tarnlex-startup.log", "one\ntwo\n");
    ReportInputs in;
    in.log_dir = dir.path();
    in.heartbeat_count = 3;
    in.browser.panels.push_back({"tab-1", true, false, "timeout", false});
    in.browser.recent_errors.push_back({"browser_click", "timeout", "slow", std::nullopt, 7});
    const auto j = to_json(collect_diagnostics(in));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "os", "arch", "webview2_version", "uptime_secs",
                                              "frontend_heartbeat_count", "frontend_heartbeat_age_secs",
                                              "active_pty_count", "db_session_count", "db_size_bytes",
                                              "memory_usage_percent", "total_memory", "available_memory",
                                              "recent_startup_log", "recent_panic_log", "log_dir", "browser",
                                              "webview_runtime", "loaded_runtime_modules"}));
    EXPECT_EQ(j["os"], "linux");
    EXPECT_EQ(j["recent_startup_log"], "one\ntwo");
    // No panic log was written to the folder; a missing log gives an empty string, not null or a
    // dropped key.
    EXPECT_EQ(j["recent_panic_log"], "");
    EXPECT_EQ(j["frontend_heartbeat_count"], 3);
    EXPECT_GT(j["total_memory"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(j["browser"]["native_capture_supported"], false);
    EXPECT_EQ(j["browser"]["panels"].dump(),
              R"([{"label":"tab-1","probed":true,"eval_roundtrip_ok":false,"eval_error":"timeout","monitor_installed":false}])");
    EXPECT_EQ(j["browser"]["recent_errors"].dump(),
              R"([{"tool":"browser_click","kind":"timeout","message":"slow","label":null,"at_uptime_secs":7}])");
    EXPECT_EQ(j["webview_runtime"].size(), 4u);
}

TEST(WebviewRuntime, AnUpdateBetweenReadingsShowsAsChanged) {
    testing::TempDir dir;
    testing::PackageQueryStub packages;
    packages.set_deb("libwebkit2gtk-4.1-0", "installed", "2.48.1-1");
    // The folder no-lib does not exist, so the library lookup cannot pick up a WebKit installed on
    // the machine running the tests.
    platform::set_runtime_sources({packages.dpkg_query(), packages.rpm(), {dir / "no-lib"}});
    EXPECT_FALSE(platform::webview_runtime_state().baseline_version) << "unknown before set-up records it";
    platform::record_webview_baseline();
    auto same = platform::webview_runtime_state();
    EXPECT_EQ(same.baseline_version, "2.48.1-1");
    EXPECT_TRUE(same.supported);
    EXPECT_FALSE(same.changed);

    packages.set_deb("libwebkit2gtk-4.1-0", "installed", "2.48.3-1");
    auto updated = platform::webview_runtime_state();
    EXPECT_EQ(updated.baseline_version, "2.48.1-1");
    EXPECT_EQ(updated.current_version, "2.48.3-1");
    EXPECT_TRUE(updated.changed);
    EXPECT_TRUE(updated.supported);
    platform::set_runtime_sources({});
}

// What each package manager's answer means: only an installed package has a version, and a
// system without dpkg asks rpm.
TEST(WebviewRuntime, EachPackageManagersAnswerIsRead) {
    // The two dpkg rows that expect nothing also give rpm a version, 9.9-1: a dpkg that answers is
    // final, even when it says no, and rpm is asked only if dpkg-query cannot be run.
    struct Case {
        const char* what;
        const char* deb_status;  // nullptr: dpkg-query knows no such package
        bool has_dpkg;
        const char* rpm_version;  // nullptr: rpm knows none
        std::optional<std::string> expected;
    } cases[] = {
        {"installed deb", "installed", true, nullptr, "2.48.1-1"},
        {"removed, configuration kept", "config-files", true, "9.9-1", std::nullopt},
        {"not known to dpkg", nullptr, true, "9.9-1", std::nullopt},
        {"an RPM system", nullptr, false, "2.48.1-2.fc41", "2.48.1-2.fc41"},
        {"an RPM system without it", nullptr, false, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        testing::PackageQueryStub packages;
        if (c.deb_status) packages.set_deb("libwebkit2gtk-4.1-0", c.deb_status, "2.48.1-1");
        if (c.rpm_version) packages.set_rpm("webkit2gtk4.1", c.rpm_version);
        platform::set_runtime_sources({c.has_dpkg ? packages.dpkg_query() : (dir / "no-dpkg-query").string(), packages.rpm(),
                                       {dir / "no-lib"}});
        EXPECT_EQ(platform::installed_webview_version(), c.expected) << c.what;
    }
    platform::set_runtime_sources({});
}

TEST(WebviewRuntime, MissingAtStartIsNotSupported) {
    testing::TempDir dir;
    testing::PackageQueryStub packages;
    platform::set_runtime_sources({packages.dpkg_query(), packages.rpm(), {dir / "lib"}});
    platform::record_webview_baseline();
    // Installed afterwards, found through the library link only.
    fs::create_directories(dir / "lib");
    testing::write_file(dir / "lib" / "libwebkit2gtk-4.1.so.0.13.7", "");
    // The version comes from the full file name behind the link: libwebkit2gtk-4.1.so.0.13.7 gives
    // 0.13.7, while the link's own name ends in .so.0.
    fs::create_symlink("libwebkit2gtk-4.1.so.0.13.7", dir / "lib" / "libwebkit2gtk-4.1.so.0");
    auto s = platform::webview_runtime_state();
    EXPECT_FALSE(s.baseline_version);
    EXPECT_EQ(s.current_version, "0.13.7");
    // A version is found now, but nothing was recorded at the start: changed needs a baseline to
    // differ from, and supported stays false although the library is present.
    EXPECT_FALSE(s.changed);
    EXPECT_FALSE(s.supported);
    platform::set_runtime_sources({});
}

}  // namespace
}  // namespace tarnlex::diagnostics
