// Tabs painted in a real window: a private X server, the host window of this process, headless
// Chromium behind it. The page's pixels show at the tab's bounds; xdotool's clicks and keys go
// through X, GTK and the surface into the page as trusted input, also inside a shrunk device
// frame; a parked tab's stream stops and its picture is let go; copy, cut and paste keys go
// through the desktop clipboard; a file input clicked opens the desktop's chooser, whose choice
// the page gets; the pointer takes the page's cursor, in a device frame too; a select's list, a
// colour field's swatches and the date, month, week, time and local date-and-time fields'
// pickers open in the page's layer.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "browser/device_switch.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "browser/page.h"
#include "browser/screencast.h"
#include "browser/tab_pictures.h"
#include "browser/tabs.h"
#include "browser/uploads.h"
#include "browser/chromium_fixture.h"
#include "core/child_process.h"
#include "core/text.h"
#include "platform/clipboard.h"
#include "platform/main_loop.h"
#include "platform/tab_surface.h"
#include "platform/window.h"
#include "browser/host_surfaces.h"
#include "shell/xvfb.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

using namespace std::chrono_literals;
using tarnlex::testing::ScopedEnv;

constexpr int kHostWidth = 1000, kHostHeight = 700;

// The fixture page: red everywhere, clicks and the field's input recorded.
constexpr std::string_view kPage = R"(<!doctype html><html><head><meta name="viewport" content="width=device-width"></head><body style="margin:0;background:#ff0000;height:100vh">
<input id="field" style="position:absolute;left:20px;top:300px;width:300px;height:30px">
<p id="words" style="position:absolute;left:20px;top:480px;margin:0">Some words to copy</p>
<input id="upload" type="file" style="position:absolute;left:20px;top:540px;width:300px;height:30px">
<a id="link" href="#there" style="position:absolute;left:20px;top:600px">a link</a>
<select id="pick" style="position:absolute;left:20px;top:100px;width:150px"><option>one</option><option>two</option><option>three</option></select>
<input id="colour" type="color" value="#ff0000" style="position:absolute;left:200px;top:100px">
<input id="day" type="date" value="2026-03-14" style="position:absolute;left:20px;top:150px;width:160px">
<input id="period" type="month" value="2026-03" style="position:absolute;left:200px;top:150px;width:160px">
<input id="span" type="week" value="2026-W11" style="position:absolute;left:20px;top:200px;width:160px">
<input id="clock" type="time" value="09:15" style="position:absolute;left:200px;top:200px;width:120px">
<input id="moment" type="datetime-local" value="2026-03-14T09:15" style="position:absolute;left:20px;top:250px;width:220px">
<script>
window.__clicks = [];
window.__composed = 0;
window.__frames = 0;
(function count() { __frames++; requestAnimationFrame(count); })();
addEventListener('click', e => __clicks.push({x: e.clientX, y: e.clientY, trusted: e.isTrusted}));
document.getElementById('field').addEventListener('compositionupdate', () => __composed++);
window.__changes = [];
document.getElementById('pick').addEventListener('change', e => __changes.push([e.target.value, e.isTrusted]));
</script></body></html>)";

// The same page, whose script makes the window's frame look 37×23 pixels wider than it is, as a
// window still settling (or a page's own script) makes it look.
constexpr std::string_view kFrameLie =
    "<script>Object.defineProperty(window, 'outerWidth', {get: () => innerWidth + 37, configurable: true});"
    "Object.defineProperty(window, 'outerHeight', {get: () => innerHeight + 23, configurable: true});</script>";

bool surface_red(std::uint32_t rgb) { return (rgb >> 16) > 200 && ((rgb >> 8) & 0xFF) < 60 && (rgb & 0xFF) < 60; }

class TabSurfaceTest : public testing::ChromiumTest {
protected:
    static void SetUpTestSuite() { x_ = std::make_unique<testing::Xvfb>(); }
    static void TearDownTestSuite() { x_.reset(); }

    void SetUp() override {
        ChromiumTest::SetUp();
        if (IsSkipped()) return;
        if (x_->display().empty()) GTEST_SKIP() << "no X server: " << x_->error();
        if (!core::find_in_path("xdotool", std::getenv("PATH") ? std::getenv("PATH") : "")) GTEST_SKIP() << "xdotool is not installed";
        display_.emplace("DISPLAY", x_->display().c_str());
        ASSERT_TRUE(platform::init_display());
        platform::WindowOptions host;
        host.label = std::string(kHostWindowLabel);
        host.url = "about:blank";
        host.width = kHostWidth;
        host.height = kHostHeight;
        host.center = false;
        host.x = 0;
        host.y = 0;
        host.disable_gpu = true;
        ASSERT_TRUE(platform::create_window(host));
        ASSERT_TRUE(pump_until([] { return platform::grab_window_pixels(kHostWindowLabel).has_value(); }));
        set_tab_surfaces(std::make_shared<testing::HostTabSurfaces>());
        install_tab_handlers();
    }
    void TearDown() override {
        if (display_) {
            testing::run_off_main([] {
                for (const auto& t : collect_tabs().tabs) (void)close_tab(t.childLabel, false);
                return true;
            });
            // Closing one tab shows the next before that one closes too: the pictures' thread must
            // be done with both while the host window and this process's globals still exist.
            auto settled = std::make_shared<std::atomic<bool>>(false);
            after_tab_pictures([settled] { *settled = true; });
            EXPECT_TRUE(pump_until([&] { return settled->load(); }));
            set_tab_surfaces(nullptr);
            if (platform::window_exists(kHostWindowLabel)) platform::destroy_window(kHostWindowLabel);
        }
        ChromiumTest::TearDown();
    }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        platform::pump_main_loop(limit, done);
        return done();
    }
    // Waits until every surface request made so far has been carried out.
    void settle() {
        bool done = false;
        after_tab_pictures([&] { done = true; });
        ASSERT_TRUE(pump_until([&] { return done; }));
    }
    std::string open_page(const std::string& path = "/page") {
        auto label = testing::run_off_main([&] { return add_tab({.url = stub_.base_url() + path, .forceChildLabel = "embed-surface"}); });
        EXPECT_TRUE(label) << label.error();
        EXPECT_TRUE(testing::run_off_main([] { return wait_for("embed-surface", {.url_contains = "/page", .timeout_ms = tarnlex::testing::kPageWaitMs}).has_value(); }));
        EXPECT_TRUE(testing::run_off_main([] { return wait_for("embed-surface", {.timeout_ms = tarnlex::testing::kPageWaitMs}).has_value(); }));
        return label.value_or("");
    }
    // What the surface and the window hold, for a failure's message.
    std::string describe(const std::string& label) {
        auto st = platform::surface_stats(label);
        auto p = pixels();
        return fmt::format("received {} painted {} dropped {} frame {}x{} shown {}; window {}x{}, pixels at (500,400) {:06x} (5,75) {:06x} (995,695) {:06x} (500,30) {:06x}",
                           st.frames_received, st.frames_painted, st.frames_dropped, st.frame_width, st.frame_height,
                           platform::surface_shown(label), p ? p->width : 0, p ? p->height : 0, p ? p->rgb_at(500, 400) : 0,
                           p ? p->rgb_at(5, 75) : 0, p ? p->rgb_at(995, 695) : 0, p ? p->rgb_at(500, 30) : 0);
    }
    std::optional<platform::WindowPixels> pixels() { return platform::grab_window_pixels(kHostWindowLabel); }
    // The picture the surface holds is the page at the tab's size, not one of it at another size
    // (the stream scales every frame to the surface's).
    bool holds_page_at_tab_size(const std::string& label) {
        auto st = platform::surface_stats(label);
        return st.frame_width == 1000 && st.frame_height == 630;
    }
    bool window_red_at(int x, int y) {
        auto p = pixels();
        return p && surface_red(p->rgb_at(x, y));
    }
    void xdotool(std::vector<std::string> args) {
        core::Command cmd = core::hidden_command("xdotool");
        cmd.args = std::move(args);
        cmd.set_env("DISPLAY", x_->display());
        auto out = core::run_hidden(cmd, 20s);
        ASSERT_TRUE(out && out->success()) << (out ? out->stderr_data : "did not run");
    }
    void click_window_at(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
    nlohmann::json page(const std::string& label, const std::string& expression) {
        auto v = cdp_eval_json(label, expression);
        return v ? *v : nlohmann::json();
    }

    static inline std::unique_ptr<testing::Xvfb> x_;
    std::optional<ScopedEnv> display_;
    // The simple input method of GTK, whose Ctrl+Shift+U entry composes like any other.
    ScopedEnv im_{"GTK_IM_MODULE", "gtk-im-context-simple"};
    testing::HttpStub stub_{[](const testing::StubRequest& r) {
        std::string body(kPage);
        if (r.target.find("frame-lie") != std::string::npos) body.insert(body.find("</head>"), kFrameLie);
        return testing::StubResponse{200, body, {{"Content-Type", "text/html; charset=utf-8"}}};
    }};
};

TEST_F(TabSurfaceTest, PagePixelsShowAtTheTabBoundsAndClicksAndKeysReachThePage) {
    auto label = open_page();
    ASSERT_FALSE(label.empty());
    // Under the bar the page, above it the host's own page.
    ASSERT_TRUE(pump_until([&] { return holds_page_at_tab_size(label) && window_red_at(500, 400) && window_red_at(5, 75) && window_red_at(995, 695); }))
        << "the page never showed inside the tab's bounds: " << describe(label);
    auto shot = pixels();
    ASSERT_TRUE(shot);
    EXPECT_FALSE(surface_red(shot->rgb_at(500, 30)));
    EXPECT_FALSE(surface_red(shot->rgb_at(500, 65)));
    EXPECT_TRUE(platform::surface_shown(label));
    // The page lays out at the tab's size.
    EXPECT_TRUE(pump_until([&] { return page(label, "[innerWidth, innerHeight]") == nlohmann::json({1000, 630}); }))
        << page(label, "[innerWidth, innerHeight]");

    // A click in the window lands in the page at the same point, less the bar.
    click_window_at(400, 270);
    ASSERT_TRUE(pump_until([&] { return page(label, "__clicks.length").get<int>() == 1; })) << "the click never reached the page";
    auto click = page(label, "__clicks[0]");
    EXPECT_NEAR(click["x"].get<double>(), 400, 1);
    EXPECT_NEAR(click["y"].get<double>(), 200, 1);
    EXPECT_TRUE(click["trusted"].get<bool>());

    // Typed keys, then text composed by the input method (U+4E2D through Ctrl+Shift+U).
    click_window_at(100, 70 + 315);
    ASSERT_TRUE(pump_until([&] { return page(label, "document.activeElement.id").get<std::string>() == "field"; }));
    xdotool({"type", "--delay", "20", "Hi 1"});
    ASSERT_TRUE(pump_until([&] { return page(label, "document.getElementById('field').value").get<std::string>() == "Hi 1"; }))
        << page(label, "document.getElementById('field').value");
    xdotool({"key", "--delay", "20", "ctrl+shift+u", "4", "e", "2", "d", "space"});
    ASSERT_TRUE(pump_until([&] { return page(label, "document.getElementById('field').value").get<std::string>() == "Hi 1中"; }))
        << page(label, "document.getElementById('field').value");
    EXPECT_GT(page(label, "__composed").get<int>(), 0);
    xdotool({"key", "BackSpace"});
    ASSERT_TRUE(pump_until([&] { return page(label, "document.getElementById('field').value").get<std::string>() == "Hi 1"; }));
}

TEST_F(TabSurfaceTest, AFileInputClickedOpensTheDesktopsChooserAndThePageGetsTheFile) {
    auto label = open_page();
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(pump_until([&] { return holds_page_at_tab_size(label) && window_red_at(500, 400); })) << describe(label);
    testing::TempDir dir;
    const auto file = dir / "notes.txt";
    std::ofstream(file) << "chosen\n";
    // The chooser is a window of this process: found and typed into while the main loop runs.
    auto chooser = [&] {
        core::Command cmd = core::hidden_command("xdotool");
        cmd.args = {"search", "--name", "^选择文件$"};
        cmd.set_env("DISPLAY", x_->display());
        auto out = core::run_hidden(cmd, 5s);
        return out && out->success() ? core::trim(out->stdout_data) : std::string();
    };
    click_window_at(100, 70 + 555);
    std::string win;
    ASSERT_TRUE(pump_until([&] { return !(win = chooser()).empty(); })) << "the desktop's chooser never opened";
    // Each step is taken by the chooser while the main loop runs; a Return the location's
    // completion took is given again.
    const auto idle = [&](std::chrono::milliseconds ms) { pump_until([] { return false; }, ms); };
    xdotool({"windowfocus", "--sync", win.substr(0, win.find('\n'))});
    idle(300ms);
    xdotool({"key", "ctrl+l"});
    idle(300ms);
    xdotool({"type", "--delay", "20", file.string()});
    idle(500ms);
    const auto got = [&] { return page(label, "document.getElementById('upload').files.length") == 1; };
    for (int i = 0; i < 5 && !got() && !chooser().empty(); ++i) {
        xdotool({"key", "Return"});
        pump_until(got, 2s);
    }
    ASSERT_TRUE(pump_until(got)) << "the page never got the file; the chooser is " << (chooser().empty() ? "closed" : "open");
    EXPECT_EQ(page(label, "document.getElementById('upload').files[0].name"), "notes.txt");
    EXPECT_EQ(page(label, "document.getElementById('upload').files[0].size"), 7);
    // An agent's upload through the chooser, long after the person's click, is the agent's to
    // answer: its files go in and the desktop's chooser stays shut.
    pump_until([] { return false; }, limits::kChooserAfterPersonInput + 500ms);
    const auto other = dir / "agent.txt";
    std::ofstream(other) << "from the agent\n";
    auto uploaded = testing::run_off_main([&] { return upload_by_click(label, "#upload", {other.string()}); });
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(page(label, "document.getElementById('upload').files[0].name"), "agent.txt");
    EXPECT_TRUE(chooser().empty());
}

TEST_F(TabSurfaceTest, ThePointerTakesTheCursorThePageShowsUnderIt) {
    auto label = open_page();
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(pump_until([&] { return holds_page_at_tab_size(label) && window_red_at(500, 400); })) << describe(label);
    struct Case {
        const char* where;
        int x, y;  // in the page
        std::string cursor;
    } cases[] = {
        {"a link", 30, 608, "pointer"},
        {"a text field", 100, 315, "text"},
        {"text", 40, 488, "text"},
        {"the page's bare background", 600, 200, ""},
        {"a link again", 30, 608, "pointer"},
    };
    for (const auto& c : cases) {
        xdotool({"mousemove", std::to_string(c.x), std::to_string(70 + c.y)});
        EXPECT_TRUE(pump_until([&] { return platform::surface_stats(label).cursor == c.cursor; }, 10s))
            << c.where << ": " << platform::surface_stats(label).cursor;
    }
}

TEST_F(TabSurfaceTest, ASelectsListAColoursSwatchesAndTheDateAndTimeFieldsPickersOpenInThePageAndThePickIsSet) {
    auto label = open_page();
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(pump_until([&] { return holds_page_at_tab_size(label) && window_red_at(500, 400); })) << describe(label);
    const auto row = [&](int index) {
        return page(label, fmt::format("(() => {{ const h = document.getElementById('__tarnlex_popup'); const r = h && h.shadowRoot.querySelector('[data-index=\"{}\"]'); "
                                       "if (!r) return null; const b = r.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; }})()",
                                       index));
    };
    click_window_at(60, 70 + 110);
    ASSERT_TRUE(pump_until([&] { return row(2).is_array(); })) << "the list never opened";
    // The list is drawn: its rows lie under the select, inside the page's picture.
    const auto third = row(2);
    EXPECT_GT(third[1].get<double>(), 120);
    ASSERT_TRUE(pump_until([&] { auto p = pixels(); return p && !surface_red(p->rgb_at(int(third[0].get<double>()), 70 + int(third[1].get<double>()))); }))
        << "the list never showed in the tab's picture";
    click_window_at(int(third[0].get<double>()), 70 + int(third[1].get<double>()));
    ASSERT_TRUE(pump_until([&] { return page(label, "document.getElementById('pick').value") == "three"; }));
    // One change, as a choice in the native list gives (raised by the page's layer, so not trusted).
    EXPECT_EQ(page(label, "__changes.map(c => c[0])"), nlohmann::json::parse(R"(["three"])"));
    EXPECT_TRUE(pump_until([&] { return page(label, "!document.getElementById('__tarnlex_popup')") == true; }));
    // Opened again, Escape closes it with nothing chosen.
    click_window_at(60, 70 + 110);
    ASSERT_TRUE(pump_until([&] { return row(0).is_array(); }));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return page(label, "!document.getElementById('__tarnlex_popup')") == true; }));
    EXPECT_EQ(page(label, "document.getElementById('pick').value"), "three");

    // A colour field's swatches, and from the button at a field's right end a date's and a local
    // date and time's month, a month's year, a week's weeks and a time's hours and minutes; each
    // cell pressed sets its part of the value, the last one closes the picker.
    const auto at = [&](const std::string& selector) {
        return page(label, fmt::format("(() => {{ const h = document.getElementById('__tarnlex_popup'); const r = h && h.shadowRoot.querySelector('{}'); "
                                       "if (!r) return null; const b = r.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; }})()",
                                       selector));
    };
    struct Step {
        std::string cell, value;  // the cell pressed, the field's value after it
    };
    struct Case {
        const char* field;
        int x, y;  // where it is pressed, in the page
        std::vector<Step> steps;
    } cases[] = {
        {"colour", 220, 110, {{R"([data-value="#0000ff"])", "#0000ff"}}},
        {"day", 172, 160, {{R"([data-value="2026-03-20"])", "2026-03-20"}}},
        {"period", 352, 160, {{R"([data-value="2026-07"])", "2026-07"}}},
        {"span", 172, 210, {{R"([data-value="2026-W13"])", "2026-W13"}}},
        {"clock", 312, 210, {{R"([data-hour="10"])", "10:15"}, {R"([data-minute="20"])", "10:20"}}},
        {"moment", 232, 260,
         {{R"([data-value="2026-03-20"])", "2026-03-20T09:15"}, {R"([data-hour="11"])", "2026-03-20T11:15"}, {R"([data-minute="18"])", "2026-03-20T11:18"}}},
    };
    const auto popup_open = [&] { return page(label, "!!document.getElementById('__tarnlex_popup')") == true; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const auto value = [&] { return page(label, fmt::format("document.getElementById('{}').value", c.field)); };
        click_window_at(c.x, 70 + c.y);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.cell);
            nlohmann::json spot;
            ASSERT_TRUE(pump_until([&] { return (spot = at(step.cell)).is_array(); })) << "the picker never showed the cell";
            click_window_at(int(spot[0].get<double>()), 70 + int(spot[1].get<double>()));
            EXPECT_TRUE(pump_until([&] { return value() == step.value; })) << value();
            EXPECT_EQ(popup_open(), &step != &c.steps.back()) << "open while parts are left, closed after the last";
        }
    }
}

TEST_F(TabSurfaceTest, AWrongWindowFrameIsCorrectedByThePagesOwnSize) {
    auto label = open_page("/page?frame-lie");
    ASSERT_FALSE(label.empty());
    // Shown again after a park, the stream starts on the loaded page and measures its frame there.
    auto other = testing::run_off_main([&] { return add_tab({.url = stub_.base_url() + "/other", .forceChildLabel = "embed-other"}); });
    ASSERT_TRUE(other) << other.error();
    settle();
    ASSERT_TRUE(testing::run_off_main([&] { return activate_tab(label).has_value(); }));
    settle();
    ASSERT_EQ(page(label, "[outerWidth - innerWidth, outerHeight - innerHeight]"), nlohmann::json({37, 23}));
    EXPECT_TRUE(pump_until([&] { return page(label, "[innerWidth, innerHeight]") == nlohmann::json({1000, 630}); }))
        << page(label, "[innerWidth, innerHeight]");
    // Corrected while the page is still: the picture is of the page at its corrected size, not the
    // last frame it drew at the size before, stretched (its field lower down).
    EXPECT_TRUE(pump_until([&] {
        return holds_page_at_tab_size(label) && window_red_at(995, 695) && window_red_at(500, 400) && !window_red_at(100, 70 + 315);
    })) << describe(label);

    // Through a device and back, the desktop size is the tab's again.
    for (std::string device : {"iphone15pro", "off"}) {
        auto set = testing::run_off_main([&] { return set_device({.label = label, .device = device}); });
        ASSERT_TRUE(set) << device << ": " << set.error();
        settle();
    }
    EXPECT_TRUE(pump_until([&] { return page(label, "[innerWidth, innerHeight]") == nlohmann::json({1000, 630}); }))
        << page(label, "[innerWidth, innerHeight]");
}

TEST_F(TabSurfaceTest, ClicksAndThePointersShapeInAShrunkDeviceFrameAreWhereThePageIsSeen) {
    auto label = open_page();
    ASSERT_FALSE(label.empty());
    auto set = testing::run_off_main([&] { return set_device({.label = label, .device = "iphone15pro"}); });
    ASSERT_TRUE(set) << set.error();
    settle();
    // A 393×852 phone in 1000×630 under the bar: scale 630/852, the frame centred.
    const double f = 630.0 / 852.0;
    const double left = (kHostWidth - 393 * f) / 2;
    ASSERT_TRUE(pump_until([&] { return page(label, "innerWidth") == 393; })) << page(label, "[innerWidth, innerHeight, devicePixelRatio]");
    ASSERT_TRUE(pump_until([&] { return window_red_at(int(left) + 10, 400) && !window_red_at(int(left) - 10, 400); }))
        << "the device frame never showed at its bounds";
    const int local_x = 145, local_y = 315;
    click_window_at(int(std::lround(left)) + local_x, 70 + local_y);
    ASSERT_TRUE(pump_until([&] { return page(label, "__clicks.length").get<int>() == 1; }));
    auto click = page(label, "__clicks[0]");
    EXPECT_NEAR(click["x"].get<double>(), local_x / f, 2);
    EXPECT_NEAR(click["y"].get<double>(), local_y / f, 2);
    EXPECT_TRUE(click["trusted"].get<bool>());
    // The shape is read where the page is under the pointer, in the device's own pixels.
    struct Spot {
        const char* where;
        int x, y;  // in the device's viewport
        std::string cursor;
    } spots[] = {{"a link", 30, 608, "pointer"}, {"a text field", 100, 315, "text"}, {"the bare background", 300, 400, ""}, {"the link again", 30, 608, "pointer"}};
    for (const auto& s : spots) {
        xdotool({"mousemove", std::to_string(std::lround(left + s.x * f)), std::to_string(70 + std::lround(s.y * f))});
        EXPECT_TRUE(pump_until([&] { return platform::surface_stats(label).cursor == s.cursor; }, 10s))
            << s.where << ": " << platform::surface_stats(label).cursor;
    }
}

TEST_F(TabSurfaceTest, AParkedTabStopsItsStreamAndLetsGoOfItsPictureButKeepsRunning) {
    auto label = open_page();
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(pump_until([&] { return platform::surface_stats(label).holds_frame; }));
    ASSERT_TRUE(pump_until([&] { return tab_picture_frames(label).has_value(); }));

    // A second tab parks the first.
    auto other = testing::run_off_main([&] { return add_tab({.url = stub_.base_url() + "/other", .forceChildLabel = "embed-other"}); });
    ASSERT_TRUE(other) << other.error();
    settle();
    EXPECT_FALSE(platform::surface_shown(label));
    EXPECT_TRUE(platform::surface_shown("embed-other"));
    EXPECT_FALSE(tab_picture_frames(label).has_value());
    auto parked = platform::surface_stats(label);
    EXPECT_FALSE(parked.holds_frame);

    // The parked page still runs and draws (its animation frames go on), yet no frame of it arrives.
    page(label, "document.body.style.background = '#00ff00'");
    const int drawn = page(label, "__frames").get<int>();
    ASSERT_TRUE(pump_until([&] { return page(label, "__frames").get<int>() > drawn + 5; })) << "a parked page stopped drawing";
    EXPECT_EQ(platform::surface_stats(label).frames_received, parked.frames_received);

    // Shown again, it streams and shows its new colour.
    ASSERT_TRUE(testing::run_off_main([&] { return activate_tab(label).has_value(); }));
    ASSERT_TRUE(pump_until([&] {
        auto p = pixels();
        auto rgb = p ? p->rgb_at(500, 400) : 0;
        return (rgb >> 16) < 60 && ((rgb >> 8) & 0xFF) > 200 && (rgb & 0xFF) < 60;
    }));
}

TEST_F(TabSurfaceTest, CopyCutAndPasteKeysCarryTextBetweenThePageAndTheDesktopClipboard) {
    auto label = open_page();
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(pump_until([&] { return window_red_at(500, 400); })) << describe(label);
    click_window_at(100, 70 + 315);
    ASSERT_TRUE(pump_until([&] { return page(label, "document.activeElement.id").get<std::string>() == "field"; }))
        << "clicks the page saw: " << page(label, "JSON.stringify(__clicks)").dump() << "; " << describe(label);
    auto clipboard = [] { return platform::clipboard::wait_for_text(2s).value_or(""); };
    auto field = [&] { return page(label, "document.getElementById('field').value").get<std::string>(); };

    struct Case {
        std::string what, select, keys, clip, field_after;
    };
    const std::string f = "var f = document.getElementById('field'); f.focus(); ";
    const std::vector<Case> cases = {
        {"a field's selection, Ctrl+C", f + "f.value = 'copy this text'; f.setSelectionRange(5, 9)", "ctrl+c", "this", "copy this text"},
        {"a field's selection, Ctrl+Insert", f + "f.value = 'other words'; f.setSelectionRange(0, 5)", "ctrl+Insert", "other", "other words"},
        {"a field's selection, Ctrl+X", f + "f.value = 'cut these'; f.setSelectionRange(3, 9)", "ctrl+x", " these", "cut"},
        {"the document's selection, Ctrl+C", f + "f.value = 'kept'; f.blur(); getSelection().selectAllChildren(document.getElementById('words'))",
         "ctrl+c", "Some words to copy", "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page(label, c.select);
        xdotool({"key", c.keys});
        EXPECT_TRUE(pump_until([&] { return clipboard() == c.clip; })) << "clipboard: " << clipboard();
        EXPECT_TRUE(pump_until([&] { return field() == c.field_after; })) << "field: " << field();
    }

    // The desktop's text typed in where the page's caret is.
    ASSERT_TRUE(platform::clipboard::set_text("pasted 粘贴"));
    page(label, f + "f.value = 'x'; f.setSelectionRange(1, 1)");
    xdotool({"key", "ctrl+v"});
    EXPECT_TRUE(pump_until([&] { return field() == "xpasted 粘贴"; })) << "field: " << field();
}

TEST(TabSurfaceInput, SurfaceInputBecomesDevToolsInput) {
    using platform::PointerAction;
    using platform::PointerButton;
    struct Case {
        platform::PointerInput in;
        nlohmann::json want;
    };
    const std::vector<Case> cases = {
        {{PointerAction::Press, 100, 50, PointerButton::Left, 1, 2, 0, 0, platform::kModShift},
         {{"type", "mousePressed"}, {"x", 100.0}, {"y", 50.0}, {"modifiers", 8}, {"button", "left"}, {"buttons", 1}, {"clickCount", 2}}},
        {{PointerAction::Release, 74, 37, PointerButton::Right, 0, 1, 0, 0, 0},
         {{"type", "mouseReleased"}, {"x", 74.0}, {"y", 37.0}, {"modifiers", 0}, {"button", "right"}, {"buttons", 0}, {"clickCount", 1}}},
        {{PointerAction::Move, 10, 20, PointerButton::Left, 1, 0, 0, 0, 0},
         {{"type", "mouseMoved"}, {"x", 10.0}, {"y", 20.0}, {"modifiers", 0}, {"button", "left"}, {"buttons", 1}}},
        {{PointerAction::Wheel, 10, 10, PointerButton::None, 0, 0, -53, 53, 0},
         {{"type", "mouseWheel"}, {"x", 10.0}, {"y", 10.0}, {"modifiers", 0}, {"button", "none"}, {"buttons", 0}, {"deltaX", -53.0}, {"deltaY", 53.0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(TabScreencast::pointer_params(c.in), c.want) << c.want.dump();
}

TEST(TabSurfaceInput, GdkKeysAreNamedAsPagesNameThem) {
    // keyval, X keycode, state (Shift 1, Ctrl 4, Alt 8), down → key, code, keyCode, text, location.
    struct Case {
        unsigned keyval, keycode, state;
        bool down;
        std::string key, code;
        int key_code;
        std::string text;
        int location;
        int modifiers;
    };
    const std::vector<Case> cases = {
        {0x61, 38, 0, true, "a", "KeyA", 65, "a", 0, 0},
        {0x41, 38, 1, true, "A", "KeyA", 65, "A", 0, platform::kModShift},
        {0x61, 38, 4, true, "a", "KeyA", 65, "", 0, platform::kModCtrl},
        {0x21, 10, 1, true, "!", "Digit1", 49, "!", 0, platform::kModShift},
        {0x31, 10, 0, false, "1", "Digit1", 49, "", 0, 0},
        {0xff0d, 36, 0, true, "Enter", "Enter", 13, "\r", 0, 0},
        {0xff8d, 104, 0, true, "Enter", "NumpadEnter", 13, "\r", 3, 0},
        {0xff08, 22, 0, true, "Backspace", "Backspace", 8, "", 0, 0},
        {0xff51, 113, 0, true, "ArrowLeft", "ArrowLeft", 37, "", 0, 0},
        {0xffe2, 62, 0, true, "Shift", "ShiftRight", 16, "", 2, 0},
        {0xffe3, 37, 0, true, "Control", "ControlLeft", 17, "", 1, 0},
        {0xffc9, 76, 0, true, "F12", "F10", 123, "", 0, 0},
        {0x20, 65, 0, true, " ", "Space", 32, " ", 0, 0},
        {0x3b, 47, 0, true, ";", "Semicolon", 186, ";", 0, 0},
        {0xe9, 19, 0, true, "é", "Digit0", 48, "é", 0, 0},
        {0xfe51, 48, 0, true, "Dead", "Quote", 222, "", 0, 0},
        {0x61, 38, 8, true, "a", "KeyA", 65, "", 0, platform::kModAlt},
    };
    for (const auto& c : cases) {
        auto k = platform::describe_key(c.keyval, c.keycode, c.state, c.down);
        EXPECT_EQ(k.key, c.key) << c.keyval;
        EXPECT_EQ(k.code, c.code) << c.keyval;
        EXPECT_EQ(k.key_code, c.key_code) << c.keyval;
        EXPECT_EQ(k.text, c.text) << c.keyval;
        EXPECT_EQ(k.location, c.location) << c.keyval;
        EXPECT_EQ(k.modifiers, c.modifiers) << c.keyval;
        EXPECT_EQ(k.down, c.down);
    }
    EXPECT_EQ(TabScreencast::key_params(platform::describe_key(0x61, 38, 0, true))["type"], "keyDown");
    EXPECT_EQ(TabScreencast::key_params(platform::describe_key(0xff08, 22, 0, true))["type"], "rawKeyDown");
    EXPECT_EQ(TabScreencast::key_params(platform::describe_key(0x61, 38, 0, false))["type"], "keyUp");
}

}  // namespace
}  // namespace tarnlex::browser
