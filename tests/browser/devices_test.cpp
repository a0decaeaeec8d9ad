// Device words, the fit of an emulated viewport in the host window, site keys, the remembered
// choice per site and the first guess before a page loads. No browser needed.
#include <gtest/gtest.h>

#include "browser/device_switch.h"
#include "browser/devices.h"
#include "browser/site_devices.h"
#include "database/settings.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::browser {
namespace {

TEST(DeviceWords, OffWordsAliasesAndPresetsAreTrimmedAndCaseFree) {
    struct Case {
        std::string word;
        bool off;
        std::optional<std::string> preset;
    };
    // Three outcomes, not two: "custom" and "iphone" are neither an off word nor a preset, so a
    // caller cannot take "not off" to mean that a preset exists. An empty word counts as off.
    std::vector<Case> cases = {
        {"", true, {}},           {"  DeskTop ", true, {}},       {"pc", true, {}},
        {"Responsive", true, {}}, {"off", true, {}},              {"none", true, {}},
        {" Mobile ", false, "iphone15pro"}, {"PHONE", false, "iphone15pro"}, {"Pixel8", false, "pixel8"},
        {"ipad-mini", false, "ipad-mini"}, {"custom", false, {}},          {"iphone", false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_device_off(c.word), c.off) << c.word;
        auto p = device_preset(c.word);
        EXPECT_EQ(p ? std::optional(p->id) : std::nullopt, c.preset) << c.word;
    }
    // The order of the presets is pinned along with their ids; the line below relies on it by
    // taking index 3 for pixel8.
    EXPECT_EQ(device_preset_ids(), "iphone15pro / iphone-se / iphone-max / pixel8 / ipad-mini / desktop-1440 / desktop-1920");
    // Compared as text, so the keys must come out in this order, which a JSON object that sorts
    // its keys would not give.
    EXPECT_EQ(device_presets_json()[3].dump(), R"({"id":"pixel8","label":"Pixel 8","width":412,"height":915,"dpr":2.625,"mobile":true})");
    // This desktop preset has no user agent of its own, unlike the phone checked next.
    EXPECT_TRUE(device_preset("desktop-1920")->user_agent.empty());
    EXPECT_TRUE(device_preset("pixel8")->user_agent.find("Android 14; Pixel 8") != std::string::npos);
}

TEST(DeviceFit, ScaleAndFrameFollowTheHostAndTheOrientation) {
    struct Case {
        std::string device;
        bool landscape;
        HostSize host;
        double scale;
        TabBounds bounds;
    };
    // The bar takes the top 70, so a 1280×800 host leaves 730: the scaled frame is 720 high and
    // the spare 10 is halved, giving y = 70 + 5 = 75. In the second row half the spare height
    // would be 139, cut to 8, hence 78. In the third, 1600×700 at factor 2 is 800×350, which
    // leaves 280 for a side of 393. In the last, 130/1080 is about 0.12 and is raised to 0.25; the
    // 480×270 frame that results is cut to the 300×130 there is.
    std::vector<Case> cases = {
        // 1280×800: min(1280/1920, 730/1080).
        {"desktop-1920", false, {1280, 800, 1}, 1280.0 / 1920, {0, 75, 1280, 720}},
        // Larger than the viewport: never enlarged; centred with a top margin of at most 8.
        {"iphone15pro", false, {2000, 1200, 1}, 1, {(2000 - 393) / 2.0, 78, 393, 852}},
        // Landscape exchanges the sides; physical pixels are divided by the scale factor.
        {"iphone15pro", true, {1600, 700, 2}, 280 / 393.0, {(800 - 852 * (280 / 393.0)) / 2, 70, 852 * (280 / 393.0), 280}},
        // Tiny window: never below a quarter.
        {"desktop-1920", false, {300, 200, 1}, 0.25, {0, 70, 300, 130}},
    };
    for (const auto& c : cases) {
        auto mode = *device_mode_of(c.device);
        // The presets are portrait. Turning one only sets this flag; width and height in the mode
        // keep their portrait values.
        mode.landscape = c.landscape;
        EXPECT_NEAR(fit_scale(c.host, mode), c.scale, 1e-9) << c.device;
        auto b = tab_bounds(c.host, mode);
        EXPECT_NEAR(b.x, c.bounds.x, 1e-6) << c.device;
        EXPECT_NEAR(b.y, c.bounds.y, 1e-6) << c.device;
        EXPECT_NEAR(b.width, c.bounds.width, 1e-6) << c.device;
        EXPECT_NEAR(b.height, c.bounds.height, 1e-6) << c.device;
        auto m = emulation_metrics(c.host, mode);
        // The page is told the device's full size with the sides exchanged for landscape, whatever
        // the scale of the frame: iphone15pro turned is 852 wide even where it is drawn about 607
        // wide.
        EXPECT_EQ(m.width, c.landscape ? mode.height : mode.width);
        EXPECT_EQ(m.mobile, mode.mobile);
    }
    // With no host size known there is nothing to fit into, so the scale stays 1 even for a wide
    // preset.
    EXPECT_EQ(fit_scale(std::nullopt, *device_mode_of("desktop-1920")), 1);
    // Without a mode the tab fills the area under the bar.
    auto whole = tab_bounds(HostSize{1000, 700, 1}, std::nullopt);
    EXPECT_EQ(whole.width, 1000);
    EXPECT_EQ(whole.height, 630);
}

TEST(DeviceViewport, DescriptionsAndOffscreenNotes) {
    // Modes are kept by tab label outside the test, so this label is cleared before use and again
    // once the checks on it are done.
    set_tab_device_mode("embed-desc", std::nullopt);
    EXPECT_EQ(describe_viewport("embed-desc")["mode"], "desktop");
    auto mode = *device_mode_of("iphone15pro");
    mode.landscape = true;
    set_tab_device_mode("embed-desc", mode);
    auto d = describe_viewport("embed-desc");
    EXPECT_EQ(d["width"], 852);
    EXPECT_EQ(d["height"], 393);
    EXPECT_EQ(core::record_json(tab_device_mode("embed-desc"))["width"], 393);  // stored portrait
    set_tab_device_mode("embed-desc", std::nullopt);

    struct Case {
        nlohmann::json probed;
        std::string note_start;
    };
    // Sides with nothing hidden are left out of the note. Containers are not added up: 2600 and 30
    // hidden to the right are reported as 2600, not 2630.
    std::vector<Case> cases = {
        {{{"offscreen", {{"right", 0}, {"below", 0}, {"containers", nlohmann::json::array()}}}},
         "截图/坐标都以这个视口为准；当前未探测到画面外内容"},
        {{{"offscreen",
           {{"right", 12}, {"below", 0}, {"containers", {{{"hiddenRight", 2600}, {"hiddenBottom", 0}}, {{"hiddenRight", 30}, {"hiddenBottom", 40}}}}}}},
         "注意：页面右侧还有 12px、内部滚动容器右侧藏了 2600px、内部滚动容器下方藏了 40px 未出现在画面里。"},
    };
    for (const auto& c : cases) {
        auto noted = offscreen_note(c.probed);
        EXPECT_TRUE(noted["note"].get<std::string>().starts_with(c.note_start)) << noted["note"];
        EXPECT_EQ(noted["note"].get<std::string>().find("Windows"), std::string::npos);
    }
    // A probe result that is not an object comes back unchanged, without a note.
    EXPECT_EQ(offscreen_note(42), 42);
}

TEST(SiteKeys, SchemesHostsPortsAndFolders) {
    struct Case {
        std::string url;
        std::optional<std::string> key;
    };
    // A key is scheme, host and any port that is not the scheme's default, in lower case;
    // credentials, path, query and fragment go. For a file it is the folder with its closing
    // slash: the drive letter is lowered, but the case of the folders and the percent escapes
    // stay. Addresses without a scheme, and schemes other than http, https and file, have no key
    // here.
    std::vector<Case> cases = {
        {"HTTP://Dev.Example.COM:80/a/b?x=1#f", "http://dev.example.com"},
        {"  http://dev.example.com  ", "http://dev.example.com"},
        {"https://dev.example.com:8443/login", "https://dev.example.com:8443"},
        {"https://dev.example.com:443/", "https://dev.example.com"},
        {"http://user:pw@127.0.0.1:5173/", "http://127.0.0.1:5173"},
        {"file:///C:/Users/a/site/index.html", "file:///c:/Users/a/site/"},
        {"file:///home/a/my%20site/page.html", "file:///home/a/my%20site/"},
        {"about:blank", std::nullopt},
        {"dev.example.com/page", std::nullopt},
        {"data:text/html,<p>x</p>", std::nullopt},
        {"ftp://example.com/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pref_key(c.url), c.key) << c.url;
}

TEST(MobileProjects, DependencyTableAndUniAppLayout) {
    testing::TempDir dir;
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::optional<std::string> reason;
    };
    // Both manifest.json and pages.json are needed for uni-app. Names match whatever their case,
    // as Vant-Weapp shows. In "flexible" the dependencies are an array instead of an object, which
    // must not keep devDependencies from being read. A package.json that does not parse, or a
    // folder that does not exist, gives no reason rather than an error.
    std::vector<Case> cases = {
        {"uni", {{"src/manifest.json", "{}"}, {"src/pages.json", "{}"}}, "uni-app"},
        {"only-manifest", {{"src/manifest.json", "{}"}}, std::nullopt},
        {"vant-weapp", {{"package.json", R"({"dependencies":{"Vant-Weapp":"1"}})"}}, "Vant"},
        {"vuex", {{"package.json", R"({"dependencies":{"vuex":"4"}})"}}, std::nullopt},
        // Table order decides, not the order of the names: @tarojs/ comes before vconsole.
        {"taro-dev", {{"package.json", R"({"dependencies":{"vconsole":"3"},"devDependencies":{"@tarojs/cli":"3"}})"}}, "Taro"},
        {"flexible", {{"package.json", R"({"dependencies":[],"devDependencies":{"amfe-flexible":"2"}})"}}, "移动端 rem 适配"},
        {"broken", {{"package.json", "{not json"}}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a folder named after it, so files of one cannot decide another. "none"
        // has no files, so its folder is never made.
        for (const auto& [file, text] : c.files) testing::write_file(dir.path() / c.name / file, text);
        EXPECT_EQ(mobile_project_reason(dir.path() / c.name), c.reason) << c.name;
    }
}

// Gives each test a fresh migrated database and a uni-app project folder, and registers both as
// the sources that set_device_pref and mobile_first_guess work from. Those sources and the tab
// modes outlive the fixture object, so TearDown has to undo them.
class SitePrefs : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = ::tarnlex::testing::open_migrated_database(dir.path() / "sessions.db");
        ASSERT_TRUE(opened);
        db = *opened;
        testing::write_file(dir.path() / "uni" / "src" / "manifest.json", "{}");
        testing::write_file(dir.path() / "uni" / "src" / "pages.json", "{}");
        // Only the owner "s-uni" leads to a project folder. Any other id, such as "s-other" below,
        // is an owner without a known project.
        set_device_guess_sources({db, [this](const std::string& id) -> std::optional<std::filesystem::path> {
                                      if (id == "s-uni") return dir.path() / "uni";
                                      return std::nullopt;
                                  }});
    }
    void TearDown() override {
        // The registered lookup captures this fixture, so it has to go before the fixture does;
        // dropping it also gives up the sources' hold on the database.
        set_device_guess_sources({});
        // These are the labels used by the first-guess test. A row added there with a new label
        // needs it here too, or its mode stays set for later tests.
        for (auto l : {"embed-g1", "embed-g2", "embed-g3", "embed-g4", "embed-g5", "embed-g6"}) {
            set_tab_device_mode(l, std::nullopt);
            mark_explicit_desktop(l, false);
        }
    }
    // The raw setting text, so that tests see exactly what was written. A setting that was never
    // written reads as empty, while a failed read throws and fails the test.
    std::string stored() { return database::get_setting(*db, db->main(), kDevicePrefsSetting).value().value_or(""); }

    // Declared before db so that it is destroyed after it: the database is let go before its
    // folder is removed.
    testing::TempDir dir;
    std::shared_ptr<database::Database> db;
};

TEST_F(SitePrefs, StoredAsReceivedClearedWhenBlankAndRepairedWhenNotAnObject) {
    // about:blank has no site key, so the call succeeds and stores nothing.
    ASSERT_TRUE(set_device_pref("about:blank", "pixel8"));
    EXPECT_EQ(stored(), "");
    // An array where an object of sites belongs is replaced by the next write instead of making it
    // fail.
    ASSERT_TRUE(database::set_setting(*db, db->main(), kDevicePrefsSetting, "[1,2]"));
    ASSERT_TRUE(set_device_pref("http://127.0.0.1:5173/a", " desktop "));
    ASSERT_TRUE(set_device_pref("http://127.0.0.1:5173/b?x", "pixel8"));  // same site, other path
    ASSERT_TRUE(set_device_pref("http://127.0.0.1/", "iphone-se"));          // other key without the port
    // Path and query do not separate sites, so pixel8 took the place of the earlier desktop entry,
    // while the address without a port is a site of its own.
    EXPECT_EQ(stored(), R"({"http://127.0.0.1":"iphone-se","http://127.0.0.1:5173":"pixel8"})");
    // A blank word removes the site's entry; it is not stored as an empty choice.
    ASSERT_TRUE(set_device_pref("http://127.0.0.1/", "  "));
    EXPECT_EQ(stored(), R"({"http://127.0.0.1:5173":"pixel8"})");
    // The lookup takes a site key, not a page's address: no path and no closing slash.
    EXPECT_EQ(device_pref_for(*db, "http://127.0.0.1:5173"), "pixel8");
    EXPECT_EQ(device_pref_for(*db, "http://127.0.0.1"), std::nullopt);

    // Without sources there is no database to write to, and the call reports that as an error.
    set_device_guess_sources({});
    EXPECT_EQ(set_device_pref("http://x/", "pixel8").error(), "应用状态不可用");
}

TEST_F(SitePrefs, FirstGuessRulesInOrder) {
    ASSERT_TRUE(set_device_pref("http://remembered-desktop.test/", " Desktop "));
    ASSERT_TRUE(set_device_pref("http://remembered-pixel.test/", "pixel8"));
    ASSERT_TRUE(set_device_pref("http://remembered-custom.test/", "custom"));
    struct Case {
        std::string label, url;
        std::optional<std::string> owner;
        std::optional<std::string> reason;
        std::optional<std::string> device;
    };
    // The order tried is remembered word, project of the owner, host name. In g4 the host begins
    // with "m.", while "am." in g5 does not count and its owner has no project. In g6 a blank
    // address ends the guess before the owner's uni-app project is looked at.
    std::vector<Case> cases = {
        // A remembered off word stops every later rule, even a mobile host and a uni-app project.
        {"embed-g1", "http://remembered-desktop.test/m", "s-uni", std::nullopt, std::nullopt},
        {"embed-g2", "http://remembered-pixel.test/", std::nullopt, "此站的记忆选择", "pixel8"},
        // A remembered word that is no preset is passed over.
        {"embed-g3", "http://remembered-custom.test/", "s-uni", "uni-app", "iphone15pro"},
        {"embed-g4", "https://M.Shop.test/item", std::nullopt, "移动站点域名 m.shop.test", "iphone15pro"},
        {"embed-g5", "https://am.shop.test/item", "s-other", std::nullopt, std::nullopt},
        {"embed-g6", "   ", "s-uni", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mobile_first_guess(c.label, c.url, c.owner), c.reason) << c.label;
        // The call does two things: it returns the reason and also sets the mode on the tab, so
        // both are checked.
        auto mode = tab_device_mode(c.label);
        EXPECT_EQ(mode ? std::optional(mode->id) : std::nullopt, c.device) << c.label;
    }
    // A tab the user turned to desktop is not switched by a later guess.
    set_tab_device_mode("embed-g4", std::nullopt);
    // The same address switched this tab to iphone15pro in the table above, so it is this mark
    // alone that holds the guess back now. The mode had to be cleared first, or the last check
    // would find the one left from the table.
    mark_explicit_desktop("embed-g4", true);
    EXPECT_EQ(mobile_first_guess("embed-g4", "https://m.shop.test/", std::nullopt), std::nullopt);
    EXPECT_FALSE(tab_device_mode("embed-g4"));
}

}  // namespace
}  // namespace tarnlex::browser
