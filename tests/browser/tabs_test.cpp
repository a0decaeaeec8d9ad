// Tabs as page targets of headless Chromium: the registry's order and active label, the scripts
// every tab page gets, dormancy with the host window or the route, and wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/chromium_fixture.h"
#include "browser/fake_surfaces.h"
#include "browser/page.h"
#include "browser/tab_state.h"
#include "browser/tabs.h"
#include "browser/views.h"
#include "ipc/events.h"
#include "support/eventually.h"
#include "support/http_stub.h"

namespace tarnlex::browser {
namespace {

using testing::eventually;

// Runs real tabs against fake host surfaces and a stub web site. Each test changes the registry
// through the tab functions, then checks it through collect_tabs(), the placements the fake
// recorded and the events logged in `seen`.
class BrowserTabs : public testing::ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        // A skip inside the base SetUp only returns from that function, so this one has to stop by
        // itself before it installs anything.
        if (IsSkipped()) return;
        // The test keeps its own pointer to the object the tab code uses, so it can switch `host`
        // or `size_readable` in mid-test and read `placed` and `host_closes`.
        surfaces = std::make_shared<testing::FakeSurfaces>();
        set_tab_surfaces(surfaces);
        install_tab_handlers();
        events = ipc::subscribe([this](const ipc::Event& e) {
            std::lock_guard lock(mu);
            seen.push_back(e);
        });
    }
    // GoogleTest also calls this after a skipped SetUp or a failed ASSERT, so it closes whatever
    // tabs are left and ignores the results. The tabs go first, while the surfaces are still set.
    void TearDown() override {
        for (const auto& t : collect_tabs().tabs) (void)close_tab(t.childLabel, false);
        set_tab_surfaces(nullptr);
        ChromiumTest::TearDown();
    }
    // Takes the same lock as the subscriber, which may be appending to `seen` at that moment.
    // Tests compare counts taken before and after a step, because earlier steps have logged events
    // too.
    int count(std::string_view name) {
        std::lock_guard lock(mu);
        return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const ipc::Event& e) { return e.name == name; }));
    }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& t : collect_tabs().tabs) out.push_back(t.childLabel);
        return out;
    }
    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A refused
    // tab is reported and yields an empty label, and the test runs on.
    std::string add(const std::string& url, std::optional<std::string> label = std::nullopt) {
        AddTabRequest r;
        r.url = url;
        r.forceChildLabel = label;
        auto added = add_tab(r);
        EXPECT_TRUE(added) << added.error();
        return added.value_or("");
    }

    std::shared_ptr<testing::FakeSurfaces> surfaces;
    ipc::Subscription events;
    std::mutex mu;
    std::vector<ipc::Event> seen;
    // Answers every path with a page that shows the requested target, so a test can invent paths
    // such as /k and recognise its page by location.pathname.
    testing::HttpStub site{[](const testing::StubRequest& r) {
        return testing::StubResponse{200, "<html><body><p id=t>" + r.target + "</p></body></html>", {{"Content-Type", "text/html"}}};
    }};
};

TEST_F(BrowserTabs, OrderActiveAndCloseFollowTheRegistryRules) {
    auto a = add(site.base_url() + "/a", "embed-a");
    // A URL of spaces only is accepted and makes a blank tab, whose listed URL is the empty string
    // and not the spaces.
    auto b = add("   ", "embed-b");
    auto c = add(site.base_url() + "/c", "embed-c");
    EXPECT_EQ(labels(), (std::vector<std::string>{"embed-a", "embed-b", "embed-c"}));
    auto dto = collect_tabs();
    EXPECT_EQ(dto.active, "embed-c");
    EXPECT_TRUE(dto.tabs[1].blank);
    EXPECT_EQ(dto.tabs[1].url, "");

    // The active tab is placed under the bar; the others parked off-screen at the same size.
    EXPECT_EQ(surfaces->placed["embed-c"].y, 70);
    EXPECT_EQ(surfaces->placed["embed-c"].height, 630);
    EXPECT_EQ(surfaces->placed["embed-a"].x, -10000);

    // Pinning moves the tab to the front: a, b, c becomes c, a, b. Unpinning below leaves it there
    // and does not restore the old place.
    ASSERT_TRUE(pin_tab("embed-c", true));
    EXPECT_EQ(labels(), (std::vector<std::string>{"embed-c", "embed-a", "embed-b"}));
    ASSERT_TRUE(pin_tab("embed-c", false));
    EXPECT_EQ(labels(), (std::vector<std::string>{"embed-c", "embed-a", "embed-b"}));

    // Sets the active tab explicitly, so the close that follows tests the removal of an active
    // first tab whatever pinning did to the active label.
    ASSERT_TRUE(activate_tab("embed-c"));
    ASSERT_TRUE(close_tab("embed-c", true));  // first and active: the new first becomes active
    EXPECT_EQ(collect_tabs().active, "embed-a");
    ASSERT_TRUE(activate_tab("embed-b"));
    ASSERT_TRUE(close_tab("embed-b", true));  // at index 1: index 0 becomes active
    EXPECT_EQ(collect_tabs().active, "embed-a");
    // Two tabs were closed with `true` and the host stayed open. Only the close of the last tab,
    // below, asks the host to close, and it leaves no active label.
    EXPECT_EQ(surfaces->host_closes, 0);
    ASSERT_TRUE(close_tab("embed-a", true));
    EXPECT_EQ(surfaces->host_closes, 1);
    EXPECT_FALSE(collect_tabs().active);
    (void)a, (void)b, (void)c;
}

// The error texts are compared literally, so a change of wording in the tab code must be made here
// too. Each refusal must also leave the registry as it was.
TEST_F(BrowserTabs, RefusalsHaveTheirTexts) {
    struct Case {
        AddTabRequest request;
        std::string error;
    };
    // Takes the label that the third case asks for again; without this tab that request would not
    // be a duplicate.
    add(site.base_url() + "/x", "embed-used");
    std::vector<Case> cases = {
        {{.url = "http://a", .forceChildLabel = "tab-1"}, "拒绝操作非嵌入面板: tab-1（只允许 embed-* 前缀）"},
        {{.url = "http://a", .forceChildLabel = "embed-../x"}, "标签名不合法: embed-../x（embed- 之后只允许字母、数字、_ 与 -）"},
        {{.url = "http://a", .forceChildLabel = "embed-used"}, "标签名已被占用: embed-used"},
        {{.url = "ht tp://a b"}, "无效地址 ht tp://a b: "},
    };
    for (const auto& c : cases) {
        auto r = add_tab(c.request);
        ASSERT_FALSE(r) << c.error;
        // Compares only the start, because the text for an invalid address ends in a colon
        // followed by a detail that is not fixed here.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    EXPECT_EQ(labels(), std::vector<std::string>{"embed-used"});
    EXPECT_FALSE(tab_owner("embed-../x"));

    // Here the request itself is sound and the failure comes from the host. The view must not stay
    // alive after the refusal.
    surfaces->size_readable = false;
    auto r = add_tab({.url = site.base_url() + "/y", .forceChildLabel = "embed-nosize"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "读宿主窗尺寸失败: size unreadable");
    EXPECT_FALSE(view_alive("embed-nosize"));
    surfaces->size_readable = true;

    EXPECT_EQ(activate_tab("embed-none").error(), "tab 不存在: embed-none");
    EXPECT_EQ(pin_tab("embed-none", true).error(), "tab 不存在: embed-none");
    // The tab exists but its host is gone, so the error must name the host and not the tab. The
    // flag is set back so that teardown finds a host again.
    surfaces->host = false;
    EXPECT_EQ(activate_tab("embed-used").error(), "会话浏览器宿主窗不存在");
    surfaces->host = true;
}

TEST_F(BrowserTabs, SameUrlTabsAreToldApartByTheirLabel) {
    auto url = site.base_url() + "/same";
    add(url, "embed-one");
    add(url, "embed-two");
    // A tab is added before its page has loaded; until a page carries its label the same-URL
    // choice cannot tell it apart.
    for (std::string label : {"embed-one", "embed-two"})
        ASSERT_TRUE(eventually([&] {
            auto v = cdp_evaluate(label, "window.__tarnlexEmbedLabel");
            return v && *v == label;
        })) << label;
    for (std::string label : {"embed-one", "embed-two"}) {
        // The double negation turns the hook into true or false, so the joined text for the first
        // tab is exactly embed-one|true|/same.
        auto v = cdp_evaluate(label, "window.__tarnlexEmbedLabel + '|' + !!window.__tarnlexEmbedHook + '|' + location.pathname");
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(*v, label + "|true|/same");
    }
}

TEST_F(BrowserTabs, HashChangeAndNavigationUpdateTheTabUrl) {
    auto label = add(site.base_url() + "/start", "embed-nav");
    ASSERT_TRUE(eval_in_target(label, "location.hash = 'part2'"));
    ASSERT_TRUE(eventually([&] { return collect_tabs().tabs[0].url == site.base_url() + "/start#part2"; }));
    // A lower bound, since the number of URL events for one load is not fixed.
    EXPECT_GE(count(kUrlEvent), 2);
    // The browser writes the single quotes of the query as %27, so the check below compares only
    // up to the path.
    ASSERT_TRUE(navigate(label, site.base_url() + "/next?q='x'"));
    ASSERT_TRUE(eventually([&] { return collect_tabs().tabs[0].url.starts_with(site.base_url() + "/next"); }));
}

// Two tabs have a page and one is blank. Losing the host makes the first two dormant in a single
// change event, while the blank one, with no page to bring back, stays as it is.
TEST_F(BrowserTabs, HostDestroyedTurnsLiveTabsDormantAndActivationWakesThem) {
    add(site.base_url() + "/1", "embed-d1");
    add(site.base_url() + "/2", "embed-d2");
    add(" ", "embed-blank");
    int before = count(kTabsChangedEvent);
    on_host_destroyed();
    // Read without waiting: the event must have reached the subscriber by the time
    // on_host_destroyed() returns.
    EXPECT_EQ(count(kTabsChangedEvent), before + 1);
    auto tabs = collect_tabs().tabs;
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_TRUE(tabs[0].dormant && tabs[1].dormant);
    EXPECT_FALSE(tabs[2].dormant);
    EXPECT_FALSE(view_alive("embed-d1"));

    ASSERT_TRUE(activate_tab("embed-d1"));
    EXPECT_TRUE(view_alive("embed-d1"));
    EXPECT_FALSE(collect_tabs().tabs[0].dormant);
    // Also asked without waiting, so activate_tab() must not return before the new page is at the
    // tab's old URL.
    auto v = cdp_evaluate("embed-d1", "location.pathname");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, "/1");
}

TEST_F(BrowserTabs, AKilledRouteLeavesItsTabsDormant) {
    // The test kills the browser process, so it must not be one that other tests go on using.
    own_browser();
    add(site.base_url() + "/k", "embed-k");
    auto pid = Routes::instance().pid({RouteKind::Direct});
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    // The death is noticed in the background, hence the wait. The tab must stay in the list as
    // dormant, not vanish from it.
    ASSERT_TRUE(eventually([&] {
        auto tabs = collect_tabs().tabs;
        return tabs.size() == 1 && tabs[0].dormant;
    }));
    auto woken = activate_tab("embed-k");
    ASSERT_TRUE(woken) << woken.error();
    auto v = cdp_evaluate("embed-k", "location.pathname");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, "/k");
}

// The browser's zygotes: every page process is forked by one of them.
std::vector<pid_t> zygotes_of(pid_t browser) {
    std::vector<pid_t> out;
    std::error_code ec;
    // With the error_code forms, a failure to read /proc ends the loop instead of throwing.
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::end(it); it.increment(ec)) {
        std::ifstream in(it->path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find("--type=zygote") == std::string::npos) continue;
        // Entries such as "self" are not numbers and give 0, which the next line rejects. The
        // browser leads its own process group, so its pid doubles as the group id; a process that
        // has just ended gives -1 and does not match.
        const auto pid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
        if (pid > 0 && ::getpgid(pid) == browser) out.push_back(pid);
    }
    return out;
}

TEST_F(BrowserTabs, APageWhoseProcessNeverCameIsReplacedOnce) {
    own_browser();  // its zygotes are stopped, and no page process of another test may be at hand
    add(site.base_url() + "/warm", "embed-warm");
    auto browser = Routes::instance().pid({RouteKind::Direct});
    ASSERT_TRUE(browser);
    auto zygotes = zygotes_of(*browser);
    ASSERT_FALSE(zygotes.empty());
    const auto pipe = Routes::instance().pipe({RouteKind::Direct});
    auto blank_pages = [pipe] {
        auto pages = list_page_targets(pipe);
        return pages ? std::count_if(pages->begin(), pages->end(), [](const PageTarget& p) { return p.url == "about:blank"; }) : -1;
    };
    const auto blank_before = blank_pages();
    // The set-up given up sooner than the product's 15 s: the tab that replaces it still has five.
    auto settings = Routes::instance().settings();
    settings.page_setup_limit = std::chrono::seconds(5);
    Routes::instance().configure(settings);
    // No page process can start until a page's first set-up has given up. The browser may hold a
    // spare process made ahead: the tab that gets it answers at once, the next one cannot.
    const std::vector<std::string> late = {"embed-late-0", "embed-late-1", "embed-late-2"};
    std::atomic<int> failed_index = -1;
    for (auto z : zygotes) ::kill(z, SIGSTOP);
    std::thread release([&] {
        (void)eventually([&] {
            for (int i = 0; i < static_cast<int>(late.size()); ++i)
                if (auto state = find_cdp_state(late[i]); state && state->cdp_status.kind == CdpStatus::Kind::Failed) failed_index = i;
            return failed_index >= 0;
        }, std::chrono::seconds(60));
        for (auto z : zygotes) ::kill(z, SIGCONT);
    });
    for (std::size_t i = 0; i < late.size() && failed_index < 0; ++i) add(site.base_url() + "/" + late[i], late[i]);
    release.join();
    ASSERT_GE(failed_index, 0) << "no tab's set-up waited for a page process";
    const auto& replaced = late[failed_index];
    ASSERT_TRUE(eventually([&] {
        auto path = cdp_evaluate(replaced, "location.pathname");
        return path && *path == "/" + replaced;
    }));
    // The page given up on is closed, not left behind blank: the browser lists it until its close
    // is through, which on a busy machine can come after the new page has loaded.
    EXPECT_TRUE(eventually([&] { return blank_pages() == blank_before; })) << blank_pages() << " blank pages, " << blank_before << " before";
}

// The TCP sockets in LISTEN state that the processes hold: inodes from each one's descriptors,
// states from its own network namespace's tables.
std::vector<std::string> listening_sockets(const std::vector<pid_t>& pids) {
    std::vector<std::string> out;
    for (pid_t pid : pids) {
        std::set<std::string> inodes;
        std::error_code ec;
        const auto fd_dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
        for (auto it = std::filesystem::directory_iterator(fd_dir, ec); !ec && it != std::filesystem::end(it); it.increment(ec)) {
            // Has its own error code, so a descriptor closed during the reading is passed over
            // without ending the walk through the directory.
            std::error_code link_ec;
            auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
            // The link reads like socket:[12345], 14 characters: skipping 8 and taking 14 - 9 = 5
            // leaves the inode 12345.
            if (!link_ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
        }
        for (const char* table : {"tcp", "tcp6"}) {
            std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "net" / table);
            std::string line;
            std::getline(in, line);  // the header
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
                // 0A is the kernel's code for LISTEN. The table covers the whole network
                // namespace, so the inode decides whether the socket belongs to this process.
                if (state == "0A" && inodes.contains(inode)) out.push_back(fmt::format("pid {} {} {}", pid, table, local));
            }
        }
    }
    return out;
}

// The browser and every process of its group (its zygotes, renderers and helpers).
std::vector<pid_t> group_of(pid_t browser) {
    std::vector<pid_t> out;
    std::error_code ec;
    // Unlike zygotes_of(), this takes every member of the group, including the browser itself.
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::end(it); it.increment(ec)) {
        const auto pid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
        if (pid > 0 && ::getpgid(pid) == browser) out.push_back(pid);
    }
    return out;
}

TEST_F(BrowserTabs, NoProcessOfTheBrowsersListensWithTabsOpen) {
    // The reading finds a listener where there is one: this process's own.
    const auto before = listening_sockets({::getpid()}).size();  // the test site's
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port. The constructor already binds and listens, so the
    // socket counts without any accept.
    boost::asio::ip::tcp::acceptor own(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_EQ(listening_sockets({::getpid()}).size(), before + 1);
    own.close();

    add(site.base_url() + "/l1", "embed-l1");
    // Forces the second route, so that two browsers run: embed-l1 is served by the direct one and
    // embed-l2 by the proxied one.
    auto proxied = add_tab({.url = site.base_url() + "/l2", .forceChildLabel = "embed-l2", .forceProxy = true});
    ASSERT_TRUE(proxied) << proxied.error();
    ASSERT_TRUE(eventually([&] { return cdp_evaluate("embed-l2", "location.pathname").value_or("") == "/l2"; }));
    for (auto route : {Route{RouteKind::Direct}, Route{RouteKind::Proxy}}) {
        auto browser = Routes::instance().pid(route);
        ASSERT_TRUE(browser) << route_name(route);
        auto pids = group_of(*browser);
        // An empty list of processes would pass the next check without testing anything, so more
        // than the browser itself must have been found.
        EXPECT_GT(pids.size(), 1u) << route_name(route);
        EXPECT_EQ(listening_sockets(pids), std::vector<std::string>()) << route_name(route);
    }
}

// The deep text has 200,000 brackets, well below 1 MiB, so it tests depth alone; the 1,100,000
// letters exceed the 1,048,576 bytes of 1 MiB and test size alone.
TEST_F(BrowserTabs, DeepOrHugeBindingCallsFromAPageAreDroppedAndTheTabLivesOn) {
    add(site.base_url() + "/deep", "embed-deep");
    ASSERT_TRUE(eventually([&] { return cdp_evaluate("embed-deep", "location.pathname").value_or("") == "/deep"; }));
    // Returns a copy of the records, or an empty list while the tab has no state.
    auto recorded = [] {
        auto state = find_cdp_state("embed-deep");
        return state ? state->recording : std::deque<nlohmann::json>();
    };
    // Each binding gets a call nested 100,000 deep and one over 1 MiB, then a sound record.
    auto sent = cdp_evaluate("embed-deep",
                             "(function(){var deep='['.repeat(100000)+']'.repeat(100000);"
                             "window.__tarnlexEmbedCall('{\"cmd\":\"x\",\"args\":'+deep+'}');"
                             "window.__tarnlexEmbedCall('{\"cmd\":\"x\",\"args\":\"'+'a'.repeat(1100000)+'\"}');"
                             "window.__tarnlexRec(deep);window.__tarnlexRec('\"'+'a'.repeat(1100000)+'\"');"
                             "window.__tarnlexRec('{\"t\":\"ok\"}');return 1;})()");
    ASSERT_TRUE(sent) << sent.error();
    // The sound record was sent last, so the wait ends when it is the newest one kept. Had a bad
    // one been kept, the loop below would meet an array or a string where it expects objects.
    ASSERT_TRUE(eventually([&] {
        auto r = recorded();
        return !r.empty() && r.back() == nlohmann::json::parse(R"({"t":"ok"})");
    }));
    // Only records of a sane shape were kept (the recorder's own notes of the load among them).
    for (const auto& r : recorded()) EXPECT_TRUE(r.is_object()) << r.type_name();
    auto v = cdp_evaluate("embed-deep", "1+1");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, 2);
}

// The page is closed through the browser and not with close_tab(), so the registry has to notice
// the loss by itself. The tab added last, embed-p2, was active, and the label must pass to the one
// that remains.
TEST_F(BrowserTabs, AClosedPageIsPrunedAndTheActiveLabelMoves) {
    add(site.base_url() + "/p1", "embed-p1");
    add(site.base_url() + "/p2", "embed-p2");
    auto address = cdp_connect("embed-p2");
    ASSERT_TRUE(address);
    // The browser may end the page's session before it answers the close: that end is its answer.
    auto closed = cdp_read_reply(*address, "Page.close", nullptr, std::chrono::seconds(15));
    ASSERT_TRUE(closed || closed.error() == "CDP ws 已关闭，未拿到响应") << closed.error();
    ASSERT_TRUE(eventually([&] { return labels() == std::vector<std::string>{"embed-p1"}; }));
    EXPECT_EQ(collect_tabs().active, "embed-p1");
}

}  // namespace
}  // namespace tarnlex::browser
