// Pictures of link pages, the design-mode picker and the DevTools self-test on headless Chromium.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <thread>

#include "browser/chromium_fixture.h"
#include "browser/design_mode.h"
#include "browser/fake_surfaces.h"
#include "browser/fake_windows.h"
#include "browser/page.h"
#include "browser/previews.h"
#include "browser/tabs.h"
#include "browser/views.h"
#include "core/files.h"
#include "core/strict_base64.h"
#include "ipc/events.h"
#include "platform/images.h"
#include "support/eventually.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

using testing::eventually;

class BrowserPreviews : public testing::ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        // Nothing below is installed when the base skipped the test, though TearDown still runs
        // and resets it all.
        if (IsSkipped()) return;
        set_screenshot_root(shots.path());
        surfaces = std::make_shared<testing::FakeSurfaces>();
        set_tab_surfaces(surfaces);
        windows = std::make_shared<testing::FakeWindows>();
        set_browser_windows(windows);
        install_tab_handlers();
        // Idle closes are collected instead of being run after a delay, so a test decides when
        // each one happens and in which order.
        set_url_hover_idle_scheduler([this](std::function<void()> task) {
            std::lock_guard lock(mu);
            idle_closes.push_back(std::move(task));
        });
        // Callbacks may come on other threads while a test polls, so both lists are touched only
        // under mu.
        events = ipc::subscribe([this](const ipc::Event& e) {
            std::lock_guard lock(mu);
            if (e.name == kDesignPickEvent) picks.push_back(e.payload);
        });
    }
    void TearDown() override {
        // The call handler goes first, then tabs and views close while the fake surfaces and
        // windows are still there. The idle scheduler holds a pointer to this fixture and must be
        // replaced before the fixture is gone.
        set_embed_call_handler({});
        for (const auto& t : collect_tabs().tabs) (void)close_tab(t.childLabel, false);
        close_view(std::string(kUrlHoverLabel));
        close_view(std::string(kEmbedSpikeLabel));
        set_url_hover_idle_scheduler({});
        set_embed_spike_options({});
        set_browser_windows(nullptr);
        set_tab_surfaces(nullptr);
        ChromiumTest::TearDown();
    }
    // A failed evaluation returns null, which equals none of the values the tests wait for. It is
    // also recorded as a test failure at once, even inside eventually, so a page must be able to
    // answer before it is polled.
    nlohmann::json page(const std::string& label, std::string_view expression) {
        auto v = cdp_evaluate(label, expression);
        EXPECT_TRUE(v) << v.error();
        return v.value_or(nullptr);
    }
    // The colour at the centre of a "data:image/png;base64," picture.
    std::array<int, 3> centre_colour(const std::string& data_url) {
        const std::string prefix = "data:image/png;base64,";
        EXPECT_TRUE(data_url.starts_with(prefix)) << data_url.substr(0, 200);
        auto bytes = core::base64::decode(data_url.substr(prefix.size()));
        EXPECT_TRUE(bytes);
        // The loader takes a path, so the decoded bytes go through a file; the counter gives each
        // picture a name of its own.
        auto file = shots.path() / fmt::format("decoded-{}.png", ++decoded);
        EXPECT_TRUE(core::write_file_atomic(file, std::string(bytes->begin(), bytes->end())));
        auto image = platform::load_image_scaled(file, 64);
        EXPECT_TRUE(image) << image.error();
        // Black stands for a picture that did not load, and it matches neither red nor blue.
        if (!image) return {};
        // Pixels lie row by row, four bytes each. In a 64×40 picture the centre is row 20, column
        // 32: (20 * 64 + 32) * 4 = 5248. The pages measured are one solid colour, so scaling does
        // not change the result.
        auto at = ((image->height / 2) * image->width + image->width / 2) * 4;
        return {image->pixels[at], image->pixels[at + 1], image->pixels[at + 2]};
    }

    testing::TempDir shots;
    std::shared_ptr<testing::FakeSurfaces> surfaces;
    std::shared_ptr<testing::FakeWindows> windows;
    std::mutex mu;
    std::vector<std::function<void()>> idle_closes;
    std::vector<nlohmann::json> picks;
    // Declared after mu and picks, so it is destroyed before them; its callback uses both.
    ipc::Subscription events;
    int decoded = 0;
    testing::HttpStub site{[](const testing::StubRequest& r) {
        std::string body;
        // The two plain pages differ only in colour, which tells whose picture a capture got.
        // Every other target gets the form page, whose nesting div.card, button, span#s is what
        // the picker test expects, and whose green box is the body's last child with no text after
        // it.
        if (r.target == "/red") body = "<body style='margin:0;background:#ff0000'></body>";
        else if (r.target == "/blue") body = "<body style='margin:0;background:#0000ff'></body>";
        else
            body = "<title>Form page</title><body style='margin:0'><div class='card'><button data-testid='save' style='padding:20px'>"
                   "<span id='s'>Save</span></button></div><div style='width:40px;height:20px;background:#00ff00'></div></body>";
        return testing::StubResponse{200, "<!doctype html><html>" + body + "</html>", {{"Content-Type", "text/html"}}};
    }};
};

TEST_F(BrowserPreviews, CapturesTakeTurnsGetTheirOwnPicturesAndTheIdleCloseFollowsTheLastOne) {
    // The first capture also starts Chromium, whose first page a loaded machine may not finish
    // within a capture's wait for it; the pair below meets a running one.
    ASSERT_TRUE(capture_url_screenshot(site.base_url() + "/form"));
    // Each thread writes only its own string, read after the joins. An error is stored as text, so
    // the prefix check in centre_colour fails and shows it.
    std::string red, blue;
    std::thread first([&] { auto c = capture_url_screenshot(site.base_url() + "/red"); red = c ? *c : "failed: " + c.error(); });
    std::thread second([&] { auto c = capture_url_screenshot(site.base_url() + "/blue"); blue = c ? *c : "failed: " + c.error(); });
    first.join();
    second.join();
    EXPECT_EQ(centre_colour(red), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(centre_colour(blue), (std::array<int, 3>{0, 0, 255}));

    // Between captures the page is blank and hidden; only the close of the latest capture acts.
    const std::string hover(kUrlHoverLabel);
    // Polled, because the page may be blanked after the capture has already returned its picture.
    EXPECT_TRUE(eventually([&] { return page(hover, "location.href") == "about:blank"; }));
    std::vector<std::function<void()>> closes;
    {
        // Copied so that the closes run without mu held: the scheduler hook locks it too, and
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(mu);
        closes = idle_closes;
    }
    // One close for the warm-up capture and one for each of the pair.
    ASSERT_EQ(closes.size(), 3u);
    // The first two belong to captures that a later one has followed, so they must leave the view
    // alone. Only the third closes it and forgets its address.
    closes[0]();
    closes[1]();
    EXPECT_TRUE(view_alive(hover));
    closes[2]();
    EXPECT_FALSE(view_alive(hover));
    EXPECT_FALSE(noted_url(hover));
}

TEST_F(BrowserPreviews, ThePickerDescribesTheChosenElementAndPicturesFollowThePixelDensity) {
    // Takes the place of the application's command dispatch: the page's call carries the pick
    // here, and design_pick turns it into the event that fills picks. Without this handler the
    // wait for a pick would time out.
    set_embed_call_handler([](const std::string& label, const std::string& command, const nlohmann::json& args) {
        if (command == "embed_design_pick") (void)design_pick(label, args.value("payload", ""));
    });
    const std::string label = "embed-pick1";
    ASSERT_TRUE(add_tab({.url = site.base_url() + "/form", .forceChildLabel = label}));
    ASSERT_TRUE(eventually([&] { return page(label, "document.readyState") == "complete"; }));
    EXPECT_TRUE(eventually([&] { return collect_tabs().tabs.at(0).title == "Form page"; }));  // the strip shows it
    // The picker goes into the page on a worker, so each start is waited for; a second start
    // replaces the first picker: one overlay, the new one.
    ASSERT_TRUE(design_mode_start(label));
    ASSERT_TRUE(eventually([&] { return page(label, "document.querySelectorAll('#__tarnlexPickOverlay').length") == 1; }));
    // Marks the first overlay, so that a single overlay afterwards can be told apart: an unmarked
    // one proves replacement, a marked one would mean the second start did nothing.
    page(label, "document.getElementById('__tarnlexPickOverlay').dataset.first = '1'; 0");
    ASSERT_TRUE(design_mode_start(label));
    EXPECT_TRUE(eventually([&] {
        return page(label, "(() => { const o = document.querySelectorAll('#__tarnlexPickOverlay'); return o.length === 1 && !o[0].dataset.first; })()") == true;
    }));

    // Point at the text inside the button, climb one level with Alt + wheel, click: each step once
    // the page has taken the one before, as a person sees the highlight move before acting. What the
    // page took is kept by a listener ahead of the picker's, for the failure message.
    page(label, "window.__seen=[];['mousemove','wheel','click'].forEach(t=>window.addEventListener(t,e=>"
                "window.__seen.push(t+' '+e.clientX+','+e.clientY+' '+((document.elementFromPoint(e.clientX,e.clientY)||{}).id||'')),true));0");
    // The centre of the span in viewport coordinates, which is what the DevTools mouse events
    // take.
    auto r = page(label, "(()=>{const b=document.getElementById('s').getBoundingClientRect();return {x:b.x+b.width/2,y:b.y+b.height/2};})()");
    double x = r["x"].get<double>(), y = r["y"].get<double>();
    // The space after the name is part of the match, as the listener records "click 30,31 s" and
    // the like.
    const auto took = [&](std::string_view kind) {
        return eventually([&] { return page(label, fmt::format("window.__seen.some(s=>s.startsWith('{} '))", kind)) == true; });
    };
    const auto seen = [&] {
        return page(label, "JSON.stringify({seen:window.__seen,button:document.getElementById('s').getBoundingClientRect(),"
                           "view:[innerWidth,innerHeight],overlay:document.querySelectorAll('#__tarnlexPickOverlay').length})")
            .dump();
    };
    ASSERT_TRUE(cdp_call_each(label, {{"Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}}}));
    ASSERT_TRUE(took("mousemove")) << seen();
    // Modifier 1 is Alt in the DevTools protocol, and a negative deltaY turns the wheel up. The
    // step moves the choice from the span to the button around it.
    ASSERT_TRUE(cdp_call_each(label, {{"Input.dispatchMouseEvent",
                                       {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", 0}, {"deltaY", -100}, {"modifiers", 1}}}}));
    ASSERT_TRUE(took("wheel")) << seen();
    // A click needs both halves at the same point, in this order; the page raises it on the
    // release.
    ASSERT_TRUE(cdp_call_each(label, {{"Input.dispatchMouseEvent",
                                       {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}},
                                      {"Input.dispatchMouseEvent",
                                       {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}}}));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !picks.empty();
    })) << "in design mode: " << in_design_mode(label) << ", the page: " << seen();
    nlohmann::json pick;
    {
        std::lock_guard lock(mu);
        pick = picks[0];
    }
    EXPECT_EQ(pick["label"], label);
    EXPECT_EQ(pick["selector"], "[data-testid=\"save\"]");
    // The chain runs from the outside in and still holds the span the pointer was on. Index 1 is
    // the button, where the climb ended, and parents lists only what lies above it.
    EXPECT_EQ(pick["chain"]["segs"], nlohmann::json({"div.card", "button", "span#s"}));
    EXPECT_EQ(pick["chain"]["curIdx"], 1);
    EXPECT_EQ(pick["parents"], nlohmann::json::parse(R"([{"selector":"div.card","tag":"div"}])"));
    EXPECT_TRUE(pick["css"]["box"].contains("padding")) << pick["css"].dump();
    EXPECT_TRUE(pick["html"].get<std::string>().starts_with("<button data-testid=\"save\""));
    // A pick ends design mode and takes the overlay out of the page, with no separate stop.
    EXPECT_FALSE(in_design_mode(label));
    EXPECT_EQ(page(label, "document.querySelectorAll('#__tarnlexPickOverlay').length"), 0);

    // The green box at (0, y): at density 4 the picture is taken at 3, without one at 1.
    auto top = page(label, "document.body.lastChild.getBoundingClientRect().top").get<double>();
    // The 40×20 box gives 120×60 pixels at the capped density of 3, and 40×20 when no density is
    // passed.
    for (auto [dpr, edge] : std::vector<std::pair<std::optional<double>, int>>{{4.0, 3}, {std::nullopt, 1}}) {
        auto path = design_capture(label, 0, top, 40, 20, dpr);
        ASSERT_TRUE(path) << path.error();
        EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("design-embed-pick1-"));
        auto png = core::read_file(*path);
        ASSERT_TRUE(png);
        auto be32 = [&](std::size_t at) {
            // Through unsigned char first, so that bytes of 0x80 and above do not turn negative
            // before the shifts.
            auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*png)[at + i])); };
            return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        };
        EXPECT_EQ(be32(16), 40u * edge);  // the PNG header's width and height
        EXPECT_EQ(be32(20), 20u * edge);
    }
}

TEST_F(BrowserPreviews, TheSelfTestWritesWhatTheTabPortAnswers) {
    testing::TempDir reports;
    // The self-test refuses to start without the main window; the next line makes the fake one
    // exist.
    EXPECT_EQ(embed_spike().error(), "主窗 main 不存在");
    windows->windows["main"] = true;
    // The stub's page and a temporary folder keep the run local. TearDown puts the default options
    // back.
    set_embed_spike_options({site.base_url() + "/red", std::chrono::milliseconds(0), reports.path()});
    auto answer = embed_spike();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->find("(324, 44)"), std::string::npos) << *answer;  // 1600 / 2 − 460 − 16
    auto report_file = reports.path() / kEmbedSpikeReport;
    std::string report;
    // Written once, when the self-test is over.
    ASSERT_TRUE(eventually([&] {
        // The self-test goes on after embed_spike has returned, so a missing or empty report only
        // means "not yet".
        auto text = core::read_file(report_file);
        if (!text || text->empty()) return false;
        report = *text;
        return true;
    }));
    EXPECT_TRUE(report.starts_with("CDP ")) << report;
    EXPECT_NE(report.find(" OK ("), std::string::npos) << report;
}

}  // namespace
}  // namespace tarnlex::browser
