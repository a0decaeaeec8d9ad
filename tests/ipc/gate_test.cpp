// The window gate, the in-flight registry, the slow-command line and the health file.
#include <gtest/gtest.h>

#include <thread>

#include "ipc/gate.h"
#include "ipc/inflight.h"
#include "ipc/limits.h"
#include "ipc/mainthread_health.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "support/temp_dir.h"

namespace tarnlex::ipc {
namespace {

using nlohmann::json;
using namespace params;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;

// Checks what surrounds a command's body: which views may call it, the log line for one that holds
// the main thread too long, the registry of running commands, and the health file. The gate judges
// the view's label and kind before the payload is decoded. A running sync command is listed in the
// registry, and the health file names the command holding the main thread with a number for how
// long. Timing is tested with an injected clock where possible, and the health writer runs on its
// own thread.
TEST(Gate, PreviewAndEmbeddedViewsReachOnlyTheirCommands) {
    Dispatcher d;
    Registrar reg(d);
    // Registered for real, so an admitted call answers "ran" and a blocked one can be told apart
    // from an unknown name.
    for (auto name : {"browser_toggle_devtools", "browser_navigate", "embed_design_pick", "embed_driver_report",
                      "browser_list_tabs"})
        reg.sync(name, args(), [] { return "ran"; });
    struct Case {
        std::string label, command, rejection;  // empty rejection: admitted
        // Rows without a fourth value test the label rules alone; browser_page overrides the
        // label, even `main`.
        ViewKind kind = ViewKind::window;
    };
    // The label prefixes are exact: `extbrowser` without a dash and `Embed-1` with a capital are
    // not restricted. A preview view lets plugin names past the gate, where they end as not found,
    // while an embedded view blocks them.
    std::vector<Case> cases = {
        {"extbrowser-17", "browser_toggle_devtools", ""},
        {"extbrowser-17", "browser_navigate", "preview window blocked command: browser_navigate"},
        {"extbrowser-17", "embed_driver_report", "preview window blocked command: embed_driver_report"},
        {"extbrowser-17", "plugin:dialog|open", "Command plugin:dialog|open not found"},  // admitted, not ours
        {"embed-ext-3", "embed_design_pick", ""},
        {"embed-ext-3", "embed_driver_report", ""},
        {"embed-ext-3", "browser_list_tabs", "embed panel blocked command: browser_list_tabs"},
        {"embed-ext-3", "plugin:x", "embed panel blocked command: plugin:x"},
        {"extbrowser", "browser_navigate", ""},
        {"Embed-1", "browser_list_tabs", ""},
        {"main", "browser_navigate", ""},
        // A page of the embedded browser reaches only the tab commands, whatever its label.
        {"embed-ext-3", "embed_driver_report", "", ViewKind::browser_page},
        {"extbrowser-urlhover", "plugin:window|close", "embed panel blocked command: plugin:window|close", ViewKind::browser_page},
        {"extbrowser-urlhover", "browser_toggle_devtools", "embed panel blocked command: browser_toggle_devtools", ViewKind::browser_page},
        {"extbrowser-urlhover", "embed_design_pick", "", ViewKind::browser_page},
        {"main", "browser_navigate", "embed panel blocked command: browser_navigate", ViewKind::browser_page},
    };
    TestTransport t(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " " + c.command);
        Reply r = t.call(c.command, json::object(), {c.label, c.label, c.kind});
        if (c.rejection.empty()) {
            EXPECT_EQ(r.json, "\"ran\"");
        } else {
            EXPECT_EQ(r.message, c.rejection);
        }
    }
}

// JsonText carries the body undecoded, so the rows can tell which step answers first. A restricted
// view sending broken JSON must get the gate's text, not a parse error.
TEST(Gate, ThePageBodyIsDecodedOnlyAfterTheGateAndRepeatedKeysAreRefused) {
    Dispatcher d;
    Registrar reg(d);
    reg.sync("browser_navigate", args(str("url")), [](const std::string& url) { return url; });
    struct Case {
        std::string label, body, json, rejection;
    };
    // A repeated key is refused at any depth shown here, and the text names the top-level argument
    // along with the key: a second x inside `rec` is reported under `rec`, although the command
    // does not declare that argument. The same key in two separate objects is no repeat, so x in
    // both `rec` and `other` passes.
    std::vector<Case> cases = {
        // A refused view gets the gate's answer whatever its body holds.
        {"extbrowser-1", "{not json", "", "preview window blocked command: browser_navigate"},
        {"extbrowser-1", R"({"url":"a","url":"b"})", "", "preview window blocked command: browser_navigate"},
        {"main", "{not json", "", "调用的参数不是 JSON"},
        {"main", R"({"url":"a","url":"b"})", "", "命令 `browser_navigate` 的参数 `url` 无效: duplicate field `url`"},
        {"main", R"({"url":"a","rec":{"x":1,"y":2,"x":3}})", "",
         "命令 `browser_navigate` 的参数 `rec` 无效: duplicate field `x`"},
        {"main", R"({"url":"a","rec":{"x":1},"other":{"x":1}})", "\"a\"", ""},
        {"main", "", "", "命令 `browser_navigate` 的参数 `url` 无效: 命令 browser_navigate 缺少必需的参数 url"},
    };
    TestTransport t(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " " + c.body);
        Reply r = t.call("browser_navigate", JsonText{c.body}, {c.label, c.label});
        // Both texts are compared for every row, so a reply of the wrong kind fails without a
        // separate check of its kind.
        EXPECT_EQ(r.json, c.json);
        EXPECT_EQ(r.message, c.rejection);
    }
}

TEST(Gate, SlowCommandLineFromOneSecondOnWithAnInjectedClock) {
    TempDir dir;
    // Points the logs at the temporary folder for this test. Declared after `dir`, so it is
    // destroyed before the folder is.
    ScopedEnv logs("TARNLEX_LOG_DIR", dir.path().c_str());
    // Shared by the dispatcher's clock and the `hold` body, which moves it forward instead of
    // sleeping. A hold of 2345 ms therefore takes no real time.
    auto fake = std::make_shared<std::chrono::steady_clock::time_point>();
    Dispatcher d([fake] { return *fake; });
    Registrar(d).sync("hold", args(u32("ms")), [fake](std::uint32_t ms) { *fake += std::chrono::milliseconds(ms); });
    // Async, and its body leaves the clock alone: the 5000 passed below is not time spent on the
    // main thread, so no line may name it.
    Registrar(d).async("hand_over", args(u32("ms")), [](std::uint32_t) {});
    TestTransport t(d);
    // One millisecond under the limit. The log file must not even be created, while exactly 1000
    // below is already slow.
    t.call("hold", json{{"ms", 999}});
    t.call("hand_over", json{{"ms", 5000}});
    EXPECT_FALSE(std::filesystem::exists(dir / "tarnlex-startup.log"));
    t.call("hold", json{{"ms", 1000}});
    t.call("hold", json{{"ms", 2345}});
    std::string expected = "[SLOW-CMD] hold 占用主线程 1000ms";
    for (auto file : {"tarnlex-startup.log", "tarnlex-forensics.log"}) {
        auto text = read_file(dir / file);
        auto first = text.find(expected);
        ASSERT_NE(first, std::string::npos) << file << ":\n" << text;
        // Searches again from just past the first hit, so a second copy of the line in the same
        // file fails.
        EXPECT_EQ(text.find(expected, first + 1), std::string::npos) << "written once";
        EXPECT_NE(text.find("[SLOW-CMD] hold 占用主线程 2345ms"), std::string::npos);
        EXPECT_EQ(text.find("hand_over"), std::string::npos);
    }
}

TEST(Inflight, ASyncCommandIsTheOldestEntryWhileItRunsAndGoneAfter) {
    Dispatcher d;
    std::optional<std::pair<std::string, std::int64_t>> seen_inside;
    std::size_t depth_inside = 0;
    Registrar reg(d);
    // Runs nested inside `outer` and records what the registry shows at that moment: two entries,
    // with `outer` as the oldest.
    reg.sync("inner", args(), [&] {
        seen_inside = ipc::oldest_inflight_command();
        depth_inside = ipc::lock_inflight_commands().entries.size();
    });
    // A sync body that dispatches again stacks a second entry; the oldest stays first.
    reg.sync("outer", args(), [&] {
        // Runs `inner` to its end on this thread before returning. Its entry is gone by the next
        // line, so `outer` counts only itself and answers 1.
        deliver(d, Call{"inner", json::object(), {"main", "main"}, Responder("inner", [](Reply) {})});
        return ipc::lock_inflight_commands().entries.size();
    });
    TestTransport t(d);
    EXPECT_EQ(t.call("outer").json, "1");
    EXPECT_EQ(depth_inside, 2u);
    ASSERT_TRUE(seen_inside);
    EXPECT_EQ(seen_inside->first, "outer");
    // Both views of the registry must be empty again, as an entry left behind would be reported as
    // a command still running.
    EXPECT_FALSE(ipc::oldest_inflight_command());
    EXPECT_TRUE(ipc::lock_inflight_commands().entries.empty());
}

TEST(HealthFile, LineFormat) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // The fields are Unix seconds, the elapsed number and the command name. With nothing running,
    // the last two are 0 and a dash.
    EXPECT_EQ(ipc::mainthread_health_line(t, std::nullopt), "1700000000 0 -\n");
    EXPECT_EQ(ipc::mainthread_health_line(t, std::pair{std::string("read_claude_md"), std::int64_t{12300}}),
              "1700000000 12300 read_claude_md\n");
    // Five seconds before the epoch is written as 0, so the first field never turns negative here.
    auto before_epoch = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_EQ(ipc::mainthread_health_line(before_epoch, std::nullopt), "0 0 -\n");
}

TEST(HealthFile, ShowsTheCommandHoldingTheMainThreadThenIdleAgain) {
    TempDir dir;
    auto file = dir / "health.txt";
    // The jthread's destructor requests a stop and joins, so the writer must heed its token or the
    // test would hang. It uses `file` by reference, which is declared earlier and so outlives it.
    std::jthread writer([&](std::stop_token stop) { ipc::run_mainthread_health(file, std::chrono::milliseconds(20), stop); });

    // Polls every 10 ms for up to 6000 rounds, about 60 s. A file not yet written counts as an
    // empty line, and the timeout text matches none of the predicates, so the check after each
    // call fails and prints it.
    auto read_until = [&](auto pred) {
        for (int i = 0; i < 6000; ++i) {
            std::string line = std::filesystem::exists(file) ? read_file(file) : "";
            if (pred(line)) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string("(timed out)");
    };
    auto idle = read_until([](const std::string& l) { return l.ends_with(" 0 -\n"); });
    EXPECT_TRUE(idle.ends_with(" 0 -\n")) << idle;

    Dispatcher d;
    std::atomic<bool> release{false};
    Registrar(d).sync("stuck", args(), [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    TestTransport t(d);
    // The body blocks the transport's main thread, not this one, which leaves the test free to
    // watch the file.
    auto answer = t.send("stuck");
    // Skips a line written in the command's first instant, when the elapsed number is still 0, and
    // waits for one that shows time passing.
    auto busy = read_until([](const std::string& l) { return l.ends_with(" stuck\n") && !l.ends_with(" 0 stuck\n"); });
    // An EXPECT, because returning here would skip the release and leave the body looping.
    EXPECT_TRUE(busy.ends_with(" stuck\n")) << busy;
    release = true;
    answer.wait();
    idle = read_until([](const std::string& l) { return l.ends_with(" 0 -\n"); });
    EXPECT_TRUE(idle.ends_with(" 0 -\n")) << idle;
}

TEST(HealthFile, MissingFolderIsIgnored) {
    TempDir dir;
    auto file = dir / "no-such-dir" / "health.txt";
    {
        // The block leaves time for several writes at 5 ms each, and its end stops and joins the
        // writer before the file is checked. The writer must neither throw, which would end the
        // process, nor create the folder.
        std::jthread writer([&](std::stop_token stop) { ipc::run_mainthread_health(file, std::chrono::milliseconds(5), stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tarnlex::ipc
