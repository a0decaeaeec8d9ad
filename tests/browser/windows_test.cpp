// The browser's own windows and page hand-backs without a browser: the tab menu's pending record,
// window steps and close events; design-mode picks; local preview windows; the proxy route's
// rules and probes against loopback servers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>
#include <map>

#include "browser/design_mode.h"
#include "browser/errors.h"
#include "browser/fake_surfaces.h"
#include "browser/fake_windows.h"
#include "browser/previews.h"
#include "browser/proxy_route.h"
#include "browser/tab_menu.h"
#include "browser/tabs.h"
#include "database/settings.h"
#include "ipc/events.h"
#include "support/connect_proxy.h"
#include "support/http_stub.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::browser {
namespace {

// Runs the browser code against fake windows and surfaces and collects published events, so a test
// can compare the window calls made with the events announced.
class BrowserWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        windows = std::make_shared<testing::FakeWindows>();
        set_browser_windows(windows);
        surfaces = std::make_shared<testing::FakeSurfaces>();
        set_tab_surfaces(surfaces);
        events = ipc::subscribe([this](const ipc::Event& e) {
            std::lock_guard lock(mu);
            seen.push_back(e);
        });
    }
    void TearDown() override {
        set_browser_windows(nullptr);
        set_tab_surfaces(nullptr);
    }
    // Copies the matching payloads under the lock, in order of arrival, so a caller can inspect
    // them while further events come in.
    std::vector<nlohmann::json> payloads(std::string_view name) {
        std::lock_guard lock(mu);
        std::vector<nlohmann::json> out;
        for (const auto& e : seen)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    // Sets only some of the flags, so the JSON comparison can tell passed values from defaults.
    static TabMenuPayload menu_for(std::string label) {
        TabMenuPayload p;
        p.childLabel = std::move(label);
        p.x = 12;
        p.y = 34;
        p.pinned = true;
        p.canCloseRight = true;
        return p;
    }

    std::shared_ptr<testing::FakeWindows> windows;
    std::shared_ptr<testing::FakeSurfaces> surfaces;
    std::mutex mu;
    std::vector<ipc::Event> seen;
    // Declared last and so destroyed first, while mu and seen, which its callback uses, still
    // exist.
    ipc::Subscription events;
};

TEST_F(BrowserWindowsTest, TabMenuKeepsTheLastRecordAndAnnouncesOneClosePerShowing) {
    // The pending record lives outside the fixture, so this test needs to start in a process where
    // no menu record has been left.
    EXPECT_FALSE(pending_tab_menu());
    auto refused = open_tab_menu(menu_for("extbrowser-x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "拒绝操作非嵌入面板: extbrowser-x（只允许 embed-* 前缀）");
    EXPECT_FALSE(pending_tab_menu());
    // The label is checked before anything else happens: a refused menu neither stores a record
    // nor creates the window.
    EXPECT_EQ(windows->menu_creations, 0);

    // Showing does not create the window; that takes ensure_tab_menu_window() or open_tab_menu().
    // A second ensure reuses the first window.
    ASSERT_EQ(show_tab_menu(1, 2, 3, 4).error(), "菜单窗不存在");
    ASSERT_TRUE(ensure_tab_menu_window());
    ASSERT_TRUE(ensure_tab_menu_window());
    EXPECT_EQ(windows->menu_creations, 1);

    ASSERT_TRUE(open_tab_menu(menu_for("embed-ext-1")));
    ASSERT_TRUE(open_tab_menu(menu_for("embed-ext-2")));
    // The second opening replaces the pending record, but both are announced, so there are two
    // data events and the later one is at index 1.
    EXPECT_EQ(pending_tab_menu()->childLabel, "embed-ext-2");
    auto data = payloads(kTabMenuDataEvent);
    ASSERT_EQ(data.size(), 2u);
    // nlohmann::json keeps object keys sorted, so the expected text is alphabetical whatever order
    // the fields were written in. The coordinates print as 12.0 and 34.0 because they are floating
    // point.
    EXPECT_EQ(data[1].dump(),
              R"({"blank":false,"canCloseOthers":false,"canCloseRight":true,"canReopenClosed":false,"childLabel":"embed-ext-2",)"
              R"("dormant":false,"hasOwner":false,"pinned":true,"x":12.0,"y":34.0})");
    // ordered_json keeps insertion order, which the sorted dump above cannot show.
    nlohmann::ordered_json ordered = *pending_tab_menu();
    EXPECT_EQ(ordered.begin().key(), "childLabel");  // written in field order

    // Closing a hidden menu says nothing.
    close_tab_menu(false);
    EXPECT_TRUE(payloads(kTabMenuClosedEvent).empty());

    ASSERT_TRUE(show_tab_menu(100, 200, 180, 240));
    // The arguments are position first, then size, yet the window is sized and moved before it is
    // shown, so it does not appear with its old geometry. The fake logs size and position alike as
    // AxB, and 0x0 for calls without numbers.
    EXPECT_EQ(windows->calls, (std::vector<std::string>{"size preview-ext-menu 180x240", "move preview-ext-menu 100x200",
                                                        "show preview-ext-menu 0x0", "focus preview-ext-menu 0x0"}));
    // The main window is entered in the fake's map because close_tab_menu(true) hands the focus
    // back to it.
    windows->windows["preview-ext-main"] = true;
    windows->calls.clear();
    close_tab_menu(true);
    tab_menu_closed();  // the focus loss that follows the explicit close
    auto closed = payloads(kTabMenuClosedEvent);
    // Two closes, one event: the first uses up the showing, so the second neither announces again
    // nor repeats the hide and focus calls.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], nlohmann::json({{"childLabel", "embed-ext-2"}}));
    EXPECT_EQ(windows->calls, (std::vector<std::string>{"hide preview-ext-menu", "focus preview-ext-main 0x0"}));
}

TEST_F(BrowserWindowsTest, TabMenuStepsStopAtTheFirstRefusal) {
    // The step named by failing is refused by the fake, and done lists the calls logged before it.
    // With "move" refused only the size call is there, so the refused step is not logged and show
    // is not attempted.
    struct Case {
        std::string failing;
        std::string error;
        std::vector<std::string> done;
    };
    for (const auto& c : std::vector<Case>{
             {"size", "设置菜单窗尺寸失败: refused", {}},
             {"move", "设置菜单窗位置失败: refused", {"size preview-ext-menu 10x20"}},
             {"show", "显示菜单窗失败: refused", {"size preview-ext-menu 10x20", "move preview-ext-menu 1x2"}},
         }) {
        windows->calls.clear();
        // The menu window must be in the map, or show_tab_menu() would stop at the missing window
        // before reaching the step under test.
        windows->windows["preview-ext-menu"] = false;
        windows->failing = c.failing;
        auto shown = show_tab_menu(1, 2, 10, 20);
        ASSERT_FALSE(shown) << c.failing;
        EXPECT_EQ(shown.error(), c.error);
        EXPECT_EQ(windows->calls, c.done) << c.failing;
    }
    // An engine upgraded during the run refuses the window but keeps the record.
    windows->windows.clear();
    // With the map emptied, open_tab_menu() has to create the window again, and that is where the
    // notice makes it fail. The missing new version is printed as "?".
    windows->notice = runtime_upgrade_notice("2.40.1", std::nullopt);
    auto opened = open_tab_menu(menu_for("embed-ext-9"));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("从 2.40.1 升级到 ?"), std::string::npos) << opened.error();
    // The record is stored before the window is created, so it outlives the failure.
    EXPECT_EQ(pending_tab_menu()->childLabel, "embed-ext-9");
}

// Follows one label through the mode: start turns it on, and an accepted pick, a malformed pick or
// a stop turns it off, while an oversized pick leaves it on. A pick outside the mode succeeds but
// publishes nothing.
TEST_F(BrowserWindowsTest, DesignPicksAreHeardOnlyFromATabInDesignModeAndWithinTheLimit) {
    EXPECT_EQ(design_pick("extbrowser-a", "{}").error(), "仅嵌入面板可使用设计模式回传通道");
    ASSERT_TRUE(design_pick("embed-d", R"({"selector":"#a"})"));  // not in design mode: dropped
    EXPECT_TRUE(payloads(kDesignPickEvent).empty());

    // Starting needs a page to run the picker in, but the tab is in design mode either way.
    EXPECT_FALSE(design_mode_start("embed-d"));
    EXPECT_TRUE(in_design_mode("embed-d"));
    // The wrapping takes 11 bytes, 9 for {"html":" and 2 for "}, so limit - 11 letters make a
    // payload of exactly the limit.
    std::string big = R"({"html":")" + std::string(kDesignPickLimit - 11, 'x') + R"("})";
    ASSERT_EQ(big.size(), kDesignPickLimit);
    // The added space keeps the JSON valid and makes it one byte too long, so only the size check
    // can refuse it.
    auto too_big = design_pick("embed-d", big + " ");
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), fmt::format("选中内容过大（{} 字节，上限 262144）", kDesignPickLimit + 1));
    // The tab stays in design mode after an oversized pick, which is why the next one, exactly at
    // the limit, is still heard.
    EXPECT_TRUE(in_design_mode("embed-d"));
    ASSERT_TRUE(design_pick("embed-d", big));
    EXPECT_FALSE(in_design_mode("embed-d"));
    auto picks = payloads(kDesignPickEvent);
    ASSERT_EQ(picks.size(), 1u);
    // The label is added to the page's own fields, so a listener can tell which tab the pick came
    // from.
    EXPECT_EQ(picks[0]["label"], "embed-d");
    EXPECT_EQ(picks[0]["html"].get<std::string>().size(), kDesignPickLimit - 11);
    EXPECT_EQ(surfaces->parks, std::vector<bool>{false});  // the host goes behind the main window
    // The accepted pick ended the mode, so this one is dropped without an error and the event
    // count stays at one.
    ASSERT_TRUE(design_pick("embed-d", R"({"selector":"#b"})"));  // one pick per start
    EXPECT_EQ(payloads(kDesignPickEvent).size(), 1u);

    (void)design_mode_start("embed-d");
    auto broken = design_pick("embed-d", "{");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("选中 payload 非法 JSON: ")) << broken.error();
    // Unlike an oversized pick, malformed JSON ends the mode, so another pick needs a new start.
    EXPECT_FALSE(in_design_mode("embed-d"));

    (void)design_mode_start("embed-d");
    ASSERT_TRUE(design_mode_stop("embed-d"));
    ASSERT_TRUE(design_pick("embed-d", R"({"selector":"#c"})"));
    EXPECT_EQ(payloads(kDesignPickEvent).size(), 1u);
    EXPECT_EQ(design_mode_stop("main").error(), "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）");

    // One zero side is enough: the width is 0 although the height is 10. The refusal is also
    // recorded, as the newest entry at the back of the failure list.
    auto empty = design_capture("embed-d", 0, 0, 0, 10, 2.0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "[error] 选中区域尺寸为 0");
    auto last = recent_failures().back();
    EXPECT_EQ(last.tool, "browser_design_capture");
    EXPECT_EQ(last.label, std::optional<std::string>("embed-d"));
}

TEST_F(BrowserWindowsTest, LocalPreviewWindowsOpenOncePerLabelOnTheEncodedAddress) {
    // The error is compared as a prefix, because the text after "url 解析失败: " comes from the URL
    // parser.
    struct Refusal {
        std::string label, url, error;
    };
    for (const auto& r : std::vector<Refusal>{
             {"extbrowser-x", "https://h/", "非法预览窗 label: extbrowser-x"},
             {"preview-a", "ftp://h/x", "只支持 http/https: ftp://h/x"},
             {"preview-a", "http://[::1", "url 解析失败: "},
         }) {
        auto opened = open_local_preview_window({r.label, r.url, 800, 600, 10, 20, 300, 200, false});
        ASSERT_FALSE(opened) << r.url;
        EXPECT_TRUE(opened.error().starts_with(r.error)) << opened.error();
    }
    ASSERT_TRUE(open_local_preview_window({"preview-a", "https://h/a?q=1&r=2", 800, 600, 10, 20, 300, 200, true}));
    // A known label succeeds without opening a second window, and the new address and geometry are
    // ignored: the one recorded spec still has the values of the first call.
    ASSERT_TRUE(open_local_preview_window({"preview-a", "https://other/", 500, 500, 0, 0, 0, 0, false}));
    ASSERT_EQ(windows->previews.size(), 1u);
    const auto& spec = windows->previews[0];
    // The whole address is one query value of the preview page. Unencoded, its & would end that
    // value and r=2 would become a parameter of the page itself. The title below keeps the
    // readable form.
    EXPECT_EQ(spec.page, "index.html#/preview?url=https%3A%2F%2Fh%2Fa%3Fq%3D1%26r%3D2");
    EXPECT_EQ(spec.title, "预览 - https://h/a?q=1&r=2");
    EXPECT_EQ(std::tie(spec.width, spec.height, spec.x, spec.y, spec.min_width, spec.min_height), std::tuple(800.0, 600.0, 10.0, 20.0, 300.0, 200.0));
    EXPECT_TRUE(spec.always_on_top);

    // The same set as JavaScript's encodeURIComponent: letters, digits and -_.~!'()* stay,
    // everything else is encoded byte by byte in UTF-8, so 中 becomes the three groups %E4%B8%AD.
    for (auto [text, encoded] : std::vector<std::pair<std::string, std::string>>{
             {"100%", "100%25"}, {"-_.~!'()*", "-_.~!'()*"}, {"a b/中", "a%20b%2F%E4%B8%AD"}, {"#?&=+", "%23%3F%26%3D%2B"}})
        EXPECT_EQ(encode_uri_component(text), encoded) << text;

    // An address of another scheme and a bare file path are both turned away with the same
    // message.
    for (auto url : {"ftp://h/x", "/tmp/page.html"}) EXPECT_EQ(capture_url_screenshot(url).error(), "仅支持 http/https 链接") << url;
}

// The proxy route's rules, its settings, and its probes against loopback servers.
class ProxyRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = ::tarnlex::testing::open_migrated_database(dir.path() / "settings.db");
        ASSERT_TRUE(opened);
        db = *opened;
        // Replaces the database, the clock, the prober and the resolver, in that order. This
        // prober connects to nothing: it notes which way was asked and gives the answer the test
        // has set.
        set_proxy_sources({db, [this] { return now; },
                           [this](const std::string& url, const std::optional<std::string>& proxy) {
                               std::lock_guard lock(mu);
                               probes.push_back(proxy ? "proxy" : "direct");
                               (void)url;
                               return proxy ? proxy_answers : direct_answers;
                           },
                           resolver()});
        // The lambda reads the member on each call, so a test can change the proxy in the middle
        // without registering it again.
        set_proxy_server_source([this]() -> std::optional<std::string> { return proxy_address; });
        events = ipc::subscribe([this](const ipc::Event& e) {
            std::lock_guard lock(mu);
            if (e.name == kProxyUnreachableEvent) unreachable.push_back(e.payload);
        });
    }
    void TearDown() override {
        // The registered functions capture this, so they are replaced before the fixture goes
        // away.
        set_proxy_sources({});
        set_proxy_server_source({});
    }
    // The test's own resolver: the names it was given, nothing for any other, so no lookup leaves
    // the machine.
    std::function<std::vector<std::string>(const std::string&)> resolver() {
        return [this](const std::string& host) {
            auto it = names.find(host);
            return it == names.end() ? std::vector<std::string>{} : it->second;
        };
    }
    // An ASSERT in a helper leaves only the helper; the test is marked as failed but runs on.
    void set(std::string_view key, const std::string& value) { ASSERT_TRUE(database::set_setting(*db, db->main(), key, value)); }
    // Empties the list as it returns it, so each table row sees only its own probes.
    std::vector<std::string> take_probes() {
        std::lock_guard lock(mu);
        return std::exchange(probes, {});
    }

    // Declared before db, so the fixture lets go of the database before the directory is removed.
    testing::TempDir dir;
    std::shared_ptr<database::Database> db;
    // A fixed clock, so that ages on either side of the freshness limit are exact.
    std::uint64_t now = 2'000'000'000;
    // mixed.example has a public and a private address and counts as local, so one private address
    // among several is enough.
    std::map<std::string, std::vector<std::string>> names = {
        {"rebound.example", {"127.0.0.1"}}, {"mixed.example", {"198.51.100.7", "10.0.0.5"}}, {"site.example", {"198.51.100.7"}}};
    bool direct_answers = false, proxy_answers = false;
    std::optional<std::string> proxy_address;
    // Guards probes and unreachable, which the prober and the event callback fill.
    std::mutex mu;
    std::vector<std::string> probes;
    std::vector<nlohmann::json> unreachable;
    ipc::Subscription events;
};

// Checks two rules the route decision rests on: which hosts must stay away from the proxy, and how
// long a remembered choice holds.
TEST_F(ProxyRouteTest, LocalHostsInAnySpellingOrBehindANameAndFreshness) {
    for (auto [host, local] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"localhost", true}, {" LocalHost ", true}, {"localhost.", true}, {"[::1]", true}, {"[0:0:0:0:0:0:0:1]", true},
             {"0.0.0.0", true}, {"0", true}, {"printer.local", true}, {"app.localhost", true}, {"db.internal", true},
             {"127.8.0.1", true}, {"2130706433", true}, {"0x7f000001", true}, {"0177.0.0.1", true}, {"127.1", true},
             {"127.0.0.1.", true}, {"[::ffff:127.0.0.1]", true}, {"::ffff:7f00:1", true}, {"fe80::1%eth0", true},
             {"10.1.2.3", true}, {"192.168.1.9", true}, {"172.16.0.1", true}, {"172.20.1.5", true}, {"172.31.255.1", true},
             {"172.", true}, {"::2", true}, {"rebound.example", true}, {"mixed.example", true},
             {"10.example.com", false}, {"172.15.1.5", false}, {"172.32.1.5", false}, {"172.x.1.5", false}, {"example.com", false},
             {"site.example", false}, {"198.51.100.7", false}, {"2001:4860:4860::8888", false}, {"192.169.0.1", false}})
        EXPECT_EQ(is_local_host(host), local) << host;

    // An age of 43199 is still fresh and 43200 is not. A time ahead of the clock counts as fresh;
    // in unsigned arithmetic a plain now - t would wrap round to a huge age there. An entry
    // without a numeric t, or one that is no object, is stale.
    for (auto [entry, fresh] : std::vector<std::pair<nlohmann::json, bool>>{
             {{{"p", true}, {"t", now - 43199}}, true},
             {{{"p", true}, {"t", now - 43200}}, false},
             {{{"p", true}, {"t", now + 600}}, true},
             {{{"p", true}}, false},
             {{{"p", true}, {"t", "recent"}}, false},
             {"not an object", false}})
        EXPECT_EQ(proxy_pref_fresh(entry, now), fresh) << entry.dump();
}

TEST_F(ProxyRouteTest, DecisionsFollowTheModeTheProxyAndWhatWorkedLast) {
    // Really listens on loopback, because the decision checks that the proxy accepts connections
    // before it uses or probes it; closed is an address where nothing listens.
    testing::ConnectProxy proxy;
    const std::string closed = fmt::format("http://127.0.0.1:{}", testing::free_loopback_port());
    // direct and through_proxy are the answers the prober will give; use_proxy, unreachable,
    // probes and remembered are what must come out. The order in probes matters, since it shows
    // which way was tried first.
    struct Case {
        std::string what, mode, url;
        bool proxy_up;
        std::optional<nlohmann::json> pref;  // stored for site.example before the decision
        bool direct, through_proxy;
        bool use_proxy, unreachable;
        std::vector<std::string> probes;
        std::optional<bool> remembered;  // p of site.example afterwards (none: unchanged)
    };
    // One step inside and exactly at the freshness limit, so only the first is followed.
    const nlohmann::json fresh_proxy = {{"p", true}, {"t", now - 43199}};
    const nlohmann::json stale_proxy = {{"p", true}, {"t", now - 43200}};
    // "always" skips the probes but still needs a listening proxy, and it is recognised with
    // spaces around it. An unknown mode such as "weird" behaves like "smart": direct first, then
    // the proxy. A fresh proxy choice turns that order round, a stale one does not. If neither way
    // answers, the tab goes direct, is flagged unreachable, and nothing is remembered.
    for (const auto& c : std::vector<Case>{
             {"never", "never", "https://site.example/", true, {}, true, true, false, false, {}, {}},
             {"always, proxy listening", " always ", "https://site.example/", true, {}, true, true, true, false, {}, {}},
             {"always, nothing listening", "always", "https://site.example/", false, {}, true, true, false, false, {}, {}},
             {"local host", "", "http://192.168.1.4/", true, {}, false, true, false, false, {}, {}},
             {"not a web page", "smart", "file:///tmp/a.html", true, {}, false, true, false, false, {}, {}},
             {"no proxy listening", "smart", "https://site.example/", false, {}, false, true, false, false, {}, {}},
             {"direct answers", "smart", "https://site.example/", true, {}, true, true, false, false, {"direct"}, false},
             {"only the proxy answers", "weird", "https://site.example/", true, {}, false, true, true, false, {"direct", "proxy"}, true},
             {"fresh proxy choice", "smart", "https://site.example/", true, fresh_proxy, true, true, true, false, {"proxy"}, true},
             {"fresh proxy choice fails", "smart", "https://site.example/", true, fresh_proxy, true, false, false, false, {"proxy", "direct"}, false},
             {"stale proxy choice", "smart", "https://site.example/", true, stale_proxy, true, true, false, false, {"direct"}, false},
             {"neither answers", "smart", "https://site.example/", true, {}, false, false, false, true, {"direct", "proxy"}, {}},
         }) {
        set(kProxyModeSetting, c.mode);
        set(kProxyPrefsSetting, c.pref ? nlohmann::json{{"site.example", *c.pref}}.dump() : "not json");
        // Each row sets everything the decision reads, so rows do not depend on each other. A row
        // without a stored choice has text that is not JSON in the setting, which has to read as
        // no choices at all.
        proxy_address = c.proxy_up ? proxy.url() : closed;
        direct_answers = c.direct;
        proxy_answers = c.through_proxy;
        auto d = decide_tab_proxy(c.url);
        EXPECT_EQ(d.use_proxy, c.use_proxy) << c.what;
        EXPECT_EQ(d.unreachable, c.unreachable) << c.what;
        EXPECT_EQ(take_probes(), c.probes) << c.what;
        auto prefs = proxy_prefs();
        if (c.remembered) {
            // The time is rewritten even if the choice stays the same: a proxy choice of age 43199
            // that works again is stored with t = now, so its period starts over.
            EXPECT_EQ(prefs["site.example"], nlohmann::json({{"p", *c.remembered}, {"t", now}})) << c.what;
        } else if (c.pref) {
            EXPECT_EQ(prefs["site.example"], *c.pref) << c.what;
        } else {
            EXPECT_FALSE(prefs.contains("site.example")) << c.what;
        }
    }
}

// Works over loopback sockets up to the confirmation part, where fixed probers stand in for pages
// that fail or answer in a chosen way.
TEST_F(ProxyRouteTest, ProbesAndTheConfirmationUseRealConnections) {
    testing::ConnectProxy connect_proxy;
    testing::HttpStub page([](const testing::StubRequest&) { return testing::StubResponse{500, "down", {}}; });
    const std::string closed = fmt::format("http://127.0.0.1:{}/", testing::free_loopback_port());
    // Any answer counts, an error status too; nothing listening does not.
    EXPECT_TRUE(http_probe(page.base_url() + "/", std::nullopt));
    EXPECT_FALSE(http_probe(closed, std::nullopt));
    // The page itself is up, so a false here shows that a probe through a dead proxy does not fall
    // back to a direct connection.
    EXPECT_FALSE(http_probe(page.base_url() + "/", closed));
    // Through a proxy the request goes to the proxy in absolute form.
    EXPECT_TRUE(http_probe("http://site.example/x", page.base_url()));
    // The stub plays the proxy. It sees the full URL as the request target, where a direct request
    // would carry only /x.
    EXPECT_EQ(page.requests().back().target, "http://site.example/x");

    proxy_address = connect_proxy.url();
    // Returns the address when the proxy accepts a connection, and nothing when the port is closed
    // or no proxy is configured.
    EXPECT_EQ(proxy_reachable(), connect_proxy.url());
    proxy_address = closed;
    EXPECT_FALSE(proxy_reachable());
    proxy_address.reset();
    EXPECT_FALSE(proxy_reachable());

    // The confirmation: a local page failing directly is reported without trying the proxy; a
    // page failing both ways with the proxy tried; a page that answers is not reported.
    set_proxy_sources({db, [this] { return now; }, {}});
    recheck_unreachable(closed);
    proxy_address = connect_proxy.url();
    set_proxy_sources({db, [this] { return now; }, [](const std::string&, const std::optional<std::string>&) { return false; }});
    recheck_unreachable("https://site.example/");
    // Answers only through the proxy, which is enough for the page not to be reported.
    set_proxy_sources({db, [this] { return now; }, [](const std::string&, const std::optional<std::string>& p) { return p.has_value(); }});
    recheck_unreachable("https://answers.example/");
    // Not a web page, so it adds no event.
    recheck_unreachable("about:blank");
    // Taken after the last recheck: the event callback locks the same non-recursive mutex, so
    // holding it during a recheck would block the callback.
    std::lock_guard lock(mu);
    EXPECT_EQ(unreachable, (std::vector<nlohmann::json>{{{"url", closed}, {"proxyTried", false}},
                                                         {{"url", "https://site.example/"}, {"proxyTried", true}}}));
}

// Gives the proxy every chance to be used, with a page that fails directly and a proxy that
// answers anything, and then counts its requests. Only the public page may add one.
TEST_F(ProxyRouteTest, TheProxyIsNeverAskedForThisMachineInDisguise) {
    // The proxy stand-in answers everything, so a page it is asked for loads through it.
    testing::HttpStub proxy([](const testing::StubRequest&) { return testing::StubResponse{200, "through the proxy", {}}; });
    proxy_address = proxy.base_url();
    // Direct probes fail here without a lookup leaving the machine; those through the proxy are real.
    auto through_proxy_only = [](const std::string& url, const std::optional<std::string>& via) { return via && http_probe(url, via); };
    set_proxy_sources({db, [this] { return now; }, through_proxy_only, resolver()});
    set(kProxyModeSetting, "smart");
    // Nothing listens on this port, so the pages below have no server of their own to answer them.
    const auto closed = testing::free_loopback_port();
    // A public page that fails directly is fetched through the proxy: the route works.
    const std::string public_page = fmt::format("http://site.example:{}/", closed);
    EXPECT_TRUE(decide_tab_proxy(public_page).use_proxy);
    // This first request is the baseline: it proves that the stub is reachable and counted,
    // without which an unchanged count later would mean nothing.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, public_page);
    // This machine under another spelling or behind a name that resolves to it fails directly
    // too, and still the proxy gets no request: not to decide the route, nor to confirm it unreachable.
    for (std::string host : {"2130706433", "0x7f000001", "0177.0.0.1", "127.1", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]",
                             "[0:0:0:0:0:0:0:1]", "LOCALHOST", "localhost.", "rebound.example", "mixed.example"}) {
        const std::string page = fmt::format("http://{}:{}/", host, closed);
        // For a local host the decision ends before any probe, so it reports neither the proxy nor
        // unreachable; the separate recheck is what announces the failure.
        const auto d = decide_tab_proxy(page);
        EXPECT_FALSE(d.use_proxy) << host;
        EXPECT_FALSE(d.unreachable) << host;
        recheck_unreachable(page);
    }
    EXPECT_EQ(proxy.requests().size(), 1u);
    std::lock_guard lock(mu);
    // One event for each of the 11 spellings, so every page was found unreachable and none was
    // skipped; the public page was only decided on, not rechecked.
    ASSERT_EQ(unreachable.size(), 11u);
    for (const auto& e : unreachable) EXPECT_EQ(e["proxyTried"], false) << e.dump();
}

// Claims are kept per label outside any fixture, so the labels must not be claimed elsewhere in
// the same process.
TEST(ProxyRebuilds, ATabIsRebuiltOnceUntilItTurnsDormant) {
    EXPECT_TRUE(claim_proxy_rebuild("embed-r1"));
    EXPECT_FALSE(claim_proxy_rebuild("embed-r1"));
    EXPECT_TRUE(claim_proxy_rebuild("embed-r2"));
    // Forgetting affects only the listed labels: r1 can be claimed again, while r2 keeps its
    // claim.
    forget_proxy_rebuilds({"embed-r1"});
    EXPECT_TRUE(claim_proxy_rebuild("embed-r1"));
    EXPECT_FALSE(claim_proxy_rebuild("embed-r2"));
}

}  // namespace
}  // namespace tarnlex::browser
