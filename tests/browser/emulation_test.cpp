// Device emulation on headless Chromium: what the page sees while a device is set, the frame in
// the host window, the keeper's traffic on re-fits, the return to the native viewport, refusals,
// and the phone detection on loaded pages.
#include <gtest/gtest.h>

#include "browser/chromium_fixture.h"
#include "browser/device_switch.h"
#include "browser/devices.h"
#include "browser/emulation.h"
#include "browser/fake_surfaces.h"
#include "browser/page.h"
#include "browser/site_devices.h"
#include "browser/tabs.h"
#include "ipc/events.h"
#include "support/eventually.h"
#include "support/http_stub.h"

namespace tarnlex::browser {
namespace {

using testing::eventually;

// A switch's answer as the page and the automation host read it.
Fallible<nlohmann::ordered_json> switched(const SetDeviceRequest& r) {
    // Going through record_json means the tests check the serialized key names and values, not the
    // C++ fields. A refusal's error text passes through unchanged.
    auto answer = set_device(r);
    if (!answer) return std::unexpected(answer.error());
    return core::record_json(*answer);
}

// Fixture for tabs on a fake host window. Tests change the host through surfaces and read back
// both the bounds placed there and the events collected in seen, which is touched only while mu is
// held.
class DeviceEmulation : public testing::ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be asked for here
        // before anything is installed.
        if (IsSkipped()) return;
        surfaces = std::make_shared<testing::FakeSurfaces>();
        // At scale 1 the fit has 1280×730 to work with: the expected values below take 70 of the
        // 800 for the bar.
        surfaces->size = {1280, 800, 1};
        set_tab_surfaces(surfaces);
        install_tab_handlers();
        // No wait before detection, so the tests need not sit through it. TearDown puts 1500 ms
        // back because the setting outlives the fixture.
        set_autodetect_pause(std::chrono::milliseconds(0));
        events = ipc::subscribe([this](const ipc::Event& e) {
            std::lock_guard lock(mu);
            seen.push_back(e);
        });
    }
    void TearDown() override {
        // Tabs are closed while the fake surfaces are still set, and only then are the surfaces
        // taken away.
        for (const auto& t : collect_tabs().tabs) (void)close_tab(t.childLabel, false);
        set_tab_surfaces(nullptr);
        set_autodetect_pause(std::chrono::milliseconds(1500));
        ChromiumTest::TearDown();
    }
    std::string add(const std::string& path, const std::string& label) {
        auto added = add_tab({.url = site.base_url() + path, .forceChildLabel = label});
        EXPECT_TRUE(added) << added.error();
        // An evaluation that fails counts as not ready yet and is tried again, since the page may
        // not answer right after add_tab returns.
        EXPECT_TRUE(eventually([&] {
            auto ready = cdp_evaluate(label, "document.readyState");
            return ready && *ready == "complete";
        }));
        return label;
    }
    // On failure this records the error and returns JSON null. A comparison then simply fails, but
    // a typed get such as get<int>() on that null throws and ends the test.
    nlohmann::json page(const std::string& label, std::string_view expression) {
        auto v = cdp_evaluate(label, expression);
        EXPECT_TRUE(v) << v.error();
        return v.value_or(nullptr);
    }
    // Returns copies made under the lock, in order of arrival, so front() is the first event of
    // that name and back() the latest.
    std::vector<nlohmann::json> payloads(std::string_view name) {
        std::lock_guard lock(mu);
        std::vector<nlohmann::json> out;
        for (const auto& e : seen)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

    std::shared_ptr<testing::FakeSurfaces> surfaces;
    ipc::Subscription events;
    std::mutex mu;
    std::vector<ipc::Event> seen;
    testing::HttpStub site{[](const testing::StubRequest& r) {
        // A phone lays a page without a viewport tag out 980 wide, as real phones do.
        std::string body = "<meta name=\"viewport\" content=\"width=device-width\"><p>plain</p>";
        // The whole body is replaced, viewport tag included, so these two pages carry only the
        // markup that detection is to score.
        if (r.target == "/uni") body = "<uni-app><uni-page>app</uni-page></uni-app>";
        if (r.target == "/vant") body = "<button class=\"van-button\">buy</button>";
        return testing::StubResponse{200, "<!doctype html><html><body>" + body + "</body></html>", {{"Content-Type", "text/html"}}};
    }};
};

TEST_F(DeviceEmulation, PhoneOverridesReachThePageFollowTheFitAndEndWithTheKeeper) {
    auto label = add("/p", "embed-dev1");
    // Read before any device is set; it is the baseline the page must return to at the end.
    auto native_width = page(label, "innerWidth").get<int>();

    // The odd spacing and capitals are deliberate: the name is trimmed, matched without regard to
    // case, and "phone" resolves to iphone15pro.
    auto answer = switched({.label = label, .device = " Phone "});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["device"], "iphone15pro");
    EXPECT_EQ((*answer)["overridesApplied"], true);
    // Height decides the fit: 730 / 852 is about 0.857, and at that scale the 393 wide phone needs
    // only about 337 of the 1280 available.
    EXPECT_NEAR((*answer)["fitScale"].get<double>(), 730.0 / 852, 1e-9);
    EXPECT_EQ(page(label, "innerWidth"), 393);
    EXPECT_EQ(page(label, "navigator.maxTouchPoints"), 5);
    EXPECT_TRUE(page(label, "navigator.userAgent").get<std::string>().starts_with("Mozilla/5.0 (iPhone;"));
    // The surface shows the scaled phone, centred under the bar.
    auto b = surfaces->placed[label];
    // In numbers, the width is about 336.7, which leaves x at about 471.6.
    EXPECT_NEAR(b.width, 393 * 730.0 / 852, 1e-6);
    EXPECT_NEAR(b.x, (1280 - b.width) / 2, 1e-6);
    EXPECT_EQ(payloads(kDeviceChangedEvent).back()["device"]["id"], "iphone15pro");

    // A re-fit at the same size costs nothing; a new host size sends one override.
    ASSERT_TRUE(reposition_active());
    // The one override counted is the switch's own, so the re-fit added none. At a host height of
    // 600 the scale drops to 530 / 852, about 0.62, and that change is worth a second one.
    EXPECT_EQ(emulation_overrides_sent(label), 1);
    surfaces->size = {1280, 600, 1};
    ASSERT_TRUE(reposition_active());
    EXPECT_EQ(emulation_overrides_sent(label), 2);
    EXPECT_EQ(page(label, "innerWidth"), 393);  // the layout width stays; only the picture shrinks

    auto off = switched({.label = label, .device = "  OFF ", .reload = false});
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["device"], "desktop");
    EXPECT_TRUE(is_explicit_desktop(label));
    EXPECT_FALSE(emulation_keeper_running(label));
    // Polled, because the page may take its native width back a little after the command has
    // answered.
    EXPECT_TRUE(eventually([&] { return page(label, "innerWidth") == native_width; }));
    EXPECT_TRUE(payloads(kDeviceChangedEvent).back()["device"].is_null());
    EXPECT_EQ(surfaces->placed[label].width, 1280);
}

TEST_F(DeviceEmulation, LandscapeCustomClampsAndDesktopPresets) {
    auto label = add("/p", "embed-dev2");
    struct Case {
        SetDeviceRequest request;
        std::string label;
        int width, height;
        double dpr;
        bool touch;
    };
    // Landscape swaps 393×852 to 852×393. The custom 5000×100 at dpr 9 is clamped to 3000×200 at
    // dpr 4, yet its label keeps the numbers asked for. A custom size without a dpr gets 2.
    std::vector<Case> cases = {
        {{.device = "iphone15pro", .landscape = true, .reload = false}, "iPhone 15 Pro", 852, 393, 3, true},
        {{.device = "CUSTOM", .width = 5000, .height = 100, .dpr = 9, .reload = false}, "自定义 5000×100", 3000, 200, 4, true},
        {{.device = "custom", .width = 500, .height = 700, .reload = false}, "自定义 500×700", 500, 700, 2, true},
        {{.device = "desktop-1440"}, "桌面 1440×900", 1440, 900, 1, false},
    };
    for (auto& c : cases) {
        // All cases run on the same tab in turn, so each one also has to replace what the previous
        // device left behind.
        c.request.label = label;
        auto answer = switched(c.request);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["label"], c.label);
        EXPECT_EQ((*answer)["width"], c.width) << c.label;
        EXPECT_EQ((*answer)["height"], c.height) << c.label;
        EXPECT_EQ((*answer)["dpr"], c.dpr) << c.label;
        EXPECT_EQ((*answer)["applied"]["width"], c.width) << c.label;
        EXPECT_EQ((*answer)["applied"]["dpr"], c.dpr) << c.label;
        EXPECT_EQ((*answer)["applied"]["maxTouchPoints"].get<int>() > 0, c.touch) << c.label;
    }
    // The stored mode keeps the portrait sides with the landscape flag.
    ASSERT_TRUE(set_device({.label = label, .device = "iphone15pro", .landscape = true, .reload = false}));
    auto stored = get_device(label);
    ASSERT_TRUE(stored && stored->device);
    // The same request answered with a width of 852 above; here the stored side is still 393, so a
    // reader of the mode must apply the flag itself.
    EXPECT_EQ(stored->device->width, 393u);
    EXPECT_TRUE(stored->device->landscape);
}

TEST_F(DeviceEmulation, RefusalsAndAKeeperWithoutAPage) {
    auto label = add("/p", "embed-dev3");
    struct Case {
        SetDeviceRequest request;
        std::string error;
    };
    // Each request has one thing wrong, so the error names the check that refused it. " custom"
    // shows that this name is not trimmed, unlike " Phone ", and the message repeats the space as
    // given.
    std::vector<Case> cases = {
        {{.label = "main", .device = "pixel8"}, "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）"},
        {{.label = label, .device = "nokia"},
         "未知设备 nokia（可选：iphone15pro / iphone-se / iphone-max / pixel8 / ipad-mini / desktop-1440 / desktop-1920）"},
        {{.label = label, .device = " custom"}, "未知设备  custom（可选：iphone15pro / iphone-se / iphone-max / pixel8 / ipad-mini / desktop-1440 / desktop-1920）"},
        {{.label = label, .device = "custom", .height = 500}, "custom 设备必须提供 width"},
        {{.label = label, .device = "custom", .width = 500}, "custom 设备必须提供 height"},
    };
    for (const auto& c : cases) {
        auto r = set_device(c.request);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // A refused request must leave no mode behind, so the checks have to come before anything is
    // stored.
    EXPECT_FALSE(tab_device_mode(label));

    // No page behind the label: the command still answers, and says the overrides are missing.
    auto missing = switched({.label = "embed-nopage", .device = "pixel8", .reload = false});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ((*missing)["overridesApplied"], false);
    EXPECT_TRUE((*missing)["applied"].is_null());
    EXPECT_TRUE((*missing)["overridesError"].get<std::string>().find("embed-nopage") != std::string::npos) << (*missing)["overridesError"];
    // There is no tab with this label for TearDown to close, so its mode is cleared by hand and
    // does not reach later tests.
    set_tab_device_mode("embed-nopage", std::nullopt);

    surfaces->host = false;
    EXPECT_EQ(set_device({.label = label, .device = "pixel8"}).error(), "会话浏览器宿主窗不存在");
    surfaces->host = true;
}

TEST_F(DeviceEmulation, DetectionSwitchesAScoringPageOnlyAndClosingForgetsTheDevice) {
    // Views started with detection already; run it again to its end for each page.
    auto uni = add("/uni", "embed-uni");
    auto vant = add("/vant", "embed-vant");
    // Called directly so that detection has finished before the check that no device was set; an
    // absence cannot be waited for.
    mobile_autodetect(vant);
    // The page does score, but 4 is not enough to switch it.
    EXPECT_EQ(page(vant, mobile_score_script())["score"], 4);
    EXPECT_FALSE(tab_device_mode(vant));

    ASSERT_TRUE(eventually([&] { return tab_device_mode(uni).has_value(); }));
    EXPECT_EQ(tab_device_mode(uni)->id, "iphone15pro");
    // Waited for separately, since the mode can be visible before its event has arrived.
    ASSERT_TRUE(eventually([&] { return !payloads(kDeviceAutoAppliedEvent).empty(); }));
    auto applied = payloads(kDeviceAutoAppliedEvent).front();
    EXPECT_EQ(applied["childLabel"], uni);
    EXPECT_EQ(applied["reason"], "uni-app");
    EXPECT_EQ(applied["deviceLabel"], "iPhone 15 Pro");

    // Turned off by the user: a later detection leaves it alone.
    ASSERT_TRUE(set_device({.label = uni, .device = "desktop", .reload = false}));
    // The mode is empty here just as on a fresh tab, so detection has to tell a desktop chosen by
    // hand from no choice at all.
    mobile_autodetect(uni);
    EXPECT_FALSE(tab_device_mode(uni));

    ASSERT_TRUE(set_device({.label = uni, .device = "pixel8", .reload = false}));
    ASSERT_TRUE(close_tab(uni, false));
    // Closing drops both the mode and its keeper; otherwise a later tab with the same label could
    // inherit the device.
    EXPECT_FALSE(tab_device_mode(uni));
    EXPECT_FALSE(emulation_keeper_running(uni));
}

}  // namespace
}  // namespace tarnlex::browser
