// The browser tools as an agent reaches them through the host call, on headless Chromium: a
// scripted front-end answers the open request with a tab under the asked label; the tab is
// driven, read, captured, kept to its owner until shared, and closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "browser/devtools.h"
#include "browser/page.h"
#include "browser/tab_fixture.h"
#include "ipc/events.h"
#include "mcp_host/browser_tools.h"
#include "mcp_host/host_call.h"
#include "startup/app_state.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

using Json = nlohmann::json;

// Go counts its clicks in window.clicked and the input starts as abc, so the test can tell one
// click from two and replaced text from appended text.
constexpr const char* kAgentPage = R"(<html><head><title>Agent page</title></head><body style="margin:0">
<h1>Heading</h1><input id=name value=abc><button id=go style="width:120px;height:40px" onclick="window.clicked=(window.clicked||0)+1">Go</button>
</body></html>)";

// Plays the front-end for the host call. browser_open makes the host publish an event with a label
// it has chosen, and the subscription answers by adding a tab under that label. The other tools
// then find the tab by its label. The callback fills activity_ and front_end_ under mu_, while
// tests go in through run and ok.
class AgentBrowserTools : public testing::TabsTest {
protected:
    void SetUp() override {
        TabsTest::SetUp();
        if (IsSkipped()) return;
        mcp_host::install_browser_side();
        set_screenshot_root(cache_.path());
        // The front-end's part: a tab under the label the host chose, for its owner.
        events_ = ipc::subscribe([this](const ipc::Event& event) {
            std::lock_guard lock(mu_);
            if (event.name == mcp_host::kAiActivityEvent) activity_.push_back(event.payload);
            if (event.name != mcp_host::kOpenDetachedEvent) return;
            const auto& p = event.payload;
            AddTabRequest request{.url = p["url"].get<std::string>(),
                                  .forceChildLabel = p["childLabel"].get<std::string>()};
            // Both fields can be null in the payload. Reading null as a string or a bool would
            // throw, so the type is checked first.
            if (p["ownerSessionId"].is_string()) request.ownerSessionId = p["ownerSessionId"].get<std::string>();
            if (p["forceProxy"].is_boolean()) request.forceProxy = p["forceProxy"].get<bool>();
            // add_tab runs on another thread so that the callback can return and free mu_ without
            // waiting for the tab. The request is copied in, since the local one ends with the
            // callback.
            front_end_.emplace_back([request] {
                // The front-end opens the host window again once the last tab closed it.
                if (auto host = std::dynamic_pointer_cast<testing::FakeSurfaces>(tab_surfaces())) host->host = true;
                (void)add_tab(request);
            });
        });
    }
    void TearDown() override {
        // The order matters: the subscription ends first, so no thread is added while the list is
        // joined, and the threads finish their add_tab before the browser side and the tabs are
        // taken away.
        events_ = {};
        for (auto& t : front_end_) t.join();
        mcp_host::set_browser_side(nullptr);
        TabsTest::TearDown();
    }

    // caller is the session the call comes from; nullopt makes a call without a session.
    mcp_host::ToolOutcome run(std::string tool, Json args, std::optional<std::string> caller = std::nullopt) {
        mcp_host::RpcReq call{std::move(tool), std::move(args), "test", std::move(caller)};
        return mcp_host::host_call(state_, call, std::nullopt, "test");
    }
    Json ok(std::string tool, Json args, std::optional<std::string> caller = std::nullopt) {
        // tool is copied and not moved, because the failure message below still needs it. A failed
        // call is reported and gives a null Json, so the test goes on.
        auto outcome = run(tool, std::move(args), std::move(caller));
        EXPECT_TRUE(outcome) << tool << ": " << (outcome ? "" : outcome.error().message);
        return outcome ? *outcome : Json();
    }
    std::vector<Json> activity() {
        // Hands out a copy, so a test can go through it while the callback adds more.
        std::lock_guard lock(mu_);
        return activity_;
    }

    testing::HttpStub site{[](const testing::StubRequest&) {
        return testing::StubResponse{200, kAgentPage, {{"Content-Type", "text/html"}}};
    }};
    testing::TempDir cache_;
    startup::AppState state_;
    std::mutex mu_;
    std::vector<Json> activity_;
    std::vector<std::thread> front_end_;
    ipc::Subscription events_;
};

TEST_F(AgentBrowserTools, AnAgentOpensDrivesReadsAndClosesItsOwnTab) {
    const auto url = site.base_url() + "/page";
    // The device asked for is the tab's from its first frame.
    auto phone = ok("browser_open", {{"url", url}, {"device", " Phone "}}, "C");
    // Spaces around the device and its capitals do not count: " Phone " selects iphone15pro, as "
    // PC " selects desktop further down.
    EXPECT_EQ(phone["device"]["mode"], "iphone15pro");
    EXPECT_NE(phone["note"].get<std::string>().find("已按 iPhone 15 Pro 的手机画幅打开。"), std::string::npos);
    loaded(phone["label"].get<std::string>(), url);  // the first tab also waits for Chromium to start
    ok("browser_close", {{"label", phone["label"]}}, "C");

    auto opened = ok("browser_open", {{"url", url}, {"device", " PC "}}, "A");
    const auto label = opened["label"].get<std::string>();
    ASSERT_TRUE(label.starts_with("embed-ext-"));
    EXPECT_EQ(opened["url"], url);
    EXPECT_EQ(opened["device"]["mode"], "desktop");
    EXPECT_NE(opened["note"].get<std::string>().find("已强制 PC 画幅打开"), std::string::npos);
    EXPECT_EQ(opened["automation"]["full"], true);
    loaded(label, url);
    ASSERT_EQ(tab_owner(label)->owner, "A");

    ok("browser_click", {{"label", label}, {"selector", "#go"}}, "A");
    ok("browser_type", {{"label", label}, {"selector", "#name"}, {"text", "typed"}}, "A");
    auto value = ok("browser_eval_result", {{"label", label}, {"expression", "[window.clicked, document.querySelector('#name').value]"}}, "A");
    // One click so far, and typed stands alone: browser_type replaced abc instead of adding to it.
    EXPECT_EQ(value["result"], (Json{{"ok", true}, {"value", {1, "typed"}}}));
    auto thrown = run("browser_eval_result", {{"label", label}, {"expression", "(()=>{throw new Error('boom')})()"}}, "A");
    // An exception in the page makes the call itself fail, with the page's message kept, rather
    // than returning a result with ok false.
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind, "error");
    EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);

    auto snap = ok("browser_snapshot", {{"label", label}}, "A");
    EXPECT_EQ(snap["snapshot"]["title"], "Agent page");
    EXPECT_EQ(snap["snapshot"]["headings"][0]["text"], "Heading");
    EXPECT_EQ(snap["device"]["mode"], "desktop");
    EXPECT_TRUE(snap.contains("viewport"));

    auto shot = ok("browser_screenshot", {{"label", label}, {"full_page", "true"}}, "A");
    EXPECT_EQ(shot["fullPage"], false) << "a text is no flag";
    std::ifstream png(shot["path"].get<std::string>(), std::ios::binary);
    char magic[4] = {};
    png.read(magic, 4);
    // A PNG file starts with one byte that is not text, followed by the letters PNG, so the check
    // skips the first.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");

    // Each call let through told the page which tool acts on the tab.
    auto seen = activity();
    EXPECT_NE(std::find(seen.begin(), seen.end(), Json{{"kind", "open"}, {"childLabel", label}, {"tool", "browser_open"}}), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), Json{{"kind", "act"}, {"childLabel", label}, {"tool", "browser_click"}}), seen.end());

    // Another session neither sees nor drives it until the owner shares it.
    const auto before = activity().size();
    auto denied = run("browser_click", {{"label", label}, {"selector", "#go"}}, "B");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, "denied");
    EXPECT_EQ(activity().size(), before) << "a refused call tells the page nothing";
    auto windows = [&](std::optional<std::string> caller) { return ok("browser_list_windows", Json::object(), caller)["windows"]; };
    EXPECT_EQ(windows("A"), Json::array({label}));
    EXPECT_EQ(windows("B"), Json::array());
    EXPECT_EQ(windows(std::nullopt), Json::array());
    // B tries to share the tab with itself; sharing is left to the owner, so this gains it
    // nothing.
    auto stolen = run("browser_share", {{"label", label}, {"target", "B"}}, "B");
    ASSERT_FALSE(stolen);
    EXPECT_EQ(stolen.error().message, "只有面板归属会话可设置共享: " + label);
    EXPECT_EQ(ok("browser_share", {{"label", label}, {"target", "B"}}, "A")["sharedWith"], "B");
    ok("browser_click", {{"label", label}, {"selector", "#go"}}, "B");
    EXPECT_EQ(windows("B"), Json::array({label}));
    // Sharing with B opens the tab to that one session, so C still sees nothing. The target all
    // then reaches even a call without a session.
    EXPECT_EQ(windows("C"), Json::array());
    ok("browser_share", {{"label", label}, {"target", "all"}}, "A");
    EXPECT_EQ(windows(std::nullopt), Json::array({label}));

    // The tab's developer tools, opened by the person, are neither listed nor driven for an agent.
    ASSERT_TRUE(toggle_tab_devtools(label));
    const auto devtools = devtools_front_end(label).value_or("");
    EXPECT_EQ(windows("A"), Json::array({label}));
    // A owns the inspected tab, but that gives it no right to the tool page.
    auto inspected = run("browser_eval", {{"label", devtools}, {"script", "location.search"}}, "A");
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().kind, "denied");
    EXPECT_EQ(inspected.error().message, "面板 " + devtools + " 是开发者工具页，不供 MCP 工具操作");

    auto closed = ok("browser_close", {{"label", label}}, "A");
    EXPECT_EQ(closed["ok"], true);
    // A closed tab and a label that never existed are answered alike, with notfound and not
    // denied, even for the former owner.
    for (const auto& gone : {label, std::string("embed-never-opened")}) {
        auto after = run("browser_click", {{"label", gone}, {"selector", "#go"}}, "A");
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().kind, "notfound");
        EXPECT_EQ(after.error().message, "预览目标不存在: " + gone + "（先用 browser_list_windows 拿 label）");
    }
    EXPECT_EQ(windows("A"), Json::array());
}

}  // namespace
}  // namespace tarnlex::browser
