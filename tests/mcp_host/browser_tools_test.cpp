// The browser tools before any page: the scope refusal, argument reading in table order, the
// label forms, the browser not yet installed, the tab gate over the browser's own registry and
// the sharing rules.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "browser/errors.h"
#include "browser/fake_surfaces.h"
#include "browser/tabs.h"
#include "ipc/events.h"
#include "mcp_host/answer_probe.h"
#include "mcp_host/browser_tools.h"
#include "mcp_host/fixture.h"
#include "mcp_host/host_call.h"
#include "mcp_host/page_script.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using testing::HostFixture;

// Sends browser tool calls through host_call and checks the outcome against the tab registry, the
// failure ring and the activity events meant for the page. The base fixture collects AI-activity
// payloads in a vector, so a test can show that a call was announced or that a refused one stayed
// silent. The derived fixture adds fake tab surfaces and a scripted page, which lets an open get
// as far as waiting for its tab while a probe catches the answer. The registry and the ring are
// reached through free functions and not held by the fixture, so tests use labels of their own and
// measure from a baseline.
class BrowserTools : public ::testing::Test {
protected:
    void SetUp() override {
        install_browser_side();
        // Other events the host emits are dropped here, so the exact counts on activity_ depend on
        // AI activity alone.
        events_ = ipc::subscribe([this](const ipc::Event& event) {
            if (event.name == kAiActivityEvent) activity_.push_back(event.payload);
        });
    }
    // The browser side is set through free functions and would outlive this fixture, so it is
    // cleared for the next test.
    void TearDown() override { set_browser_side(nullptr); }

    // With the defaults the call carries no session and no token scope, so each test passes just
    // the one it is about.
    ToolOutcome run(std::string tool, json args, std::optional<std::string> caller = std::nullopt, TokenScope scope = std::nullopt) {
        RpcReq call{std::move(tool), std::move(args), "test", std::move(caller)};
        return host_call(*host_.state, call, scope, "test");
    }

    HostFixture host_;
    ipc::Subscription events_;
    std::vector<json> activity_;
};

TEST_F(BrowserTools, AllFortyTwoAreArmsAndAScopedTokenIsRefusedOnEach) {
    auto arms = browser_tool_arms();
    ASSERT_EQ(arms.size(), 42u);
    // The ring may already hold failures from earlier tests in this process, so growth is measured
    // from here.
    const auto before = browser::recent_failures().size();
    for (const auto& [name, arm] : arms) {
        ASSERT_TRUE(name.starts_with("browser_"));
        // One set of arguments serves all arms. Some lack what they need, such as a selector for
        // browser_click, which without a scope answers "error"; getting "denied" instead shows
        // that the scope is judged before arguments are read.
        auto outcome = run(std::string(name), {{"label", "embed-x"}, {"url", "file:///etc/passwd"}}, std::nullopt,
                           std::set<std::string>{"remote:h1"});
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error().kind, "denied") << name;
    }
    // Each refusal is kept in the browser's failure ring with its kind.
    auto ring = browser::recent_failures();
    // The min allows for a ring that keeps 50 entries: with 0 before, at least 42 are expected;
    // with 20 before, 62 is cut to 50.
    ASSERT_GE(ring.size(), std::min<std::size_t>(before + 42, 50));
    EXPECT_EQ(ring.back().kind, "denied");
    EXPECT_TRUE(activity_.empty()) << "a refused call tells the page nothing";
}

TEST_F(BrowserTools, ArgumentsAreReadInTableOrderBeforeTheLabel) {
    struct Case {
        std::string tool;
        json args;
        std::string kind, message;
    };
    // Expected when arguments and label pass but there is no main window. The browser_list_windows
    // row spells out its own text, which lacks the part in brackets.
    const std::string not_ready = "Tarnlex 主窗口未就绪（此能力仅在 App 运行时可用）";
    // Rows with several faults show which one is met first: browser_click with an unknown label
    // and no selector reports the selector, not the label. A value of the wrong type counts as
    // missing, so x given as "1" yields the same message as no x at all.
    const std::vector<Case> cases = {
        {"browser_click", json::object(), "error", "缺少 label 参数"},
        {"browser_click", {{"label", 5}, {"selector", "#a"}}, "error", "缺少 label 参数"},
        {"browser_click", {{"label", "embed-none"}}, "error", "缺少 selector 参数"},
        {"browser_type", {{"label", "embed-none"}, {"selector", "#a"}}, "error", "缺少 text 参数"},
        {"browser_click_at", {{"label", "embed-none"}, {"x", "1"}, {"y", 2}}, "error", "缺少 x 参数"},
        {"browser_tap", {{"label", "embed-none"}, {"x", 1.5}}, "error", "缺少 y 参数"},
        {"browser_upload", {{"label", "embed-none"}, {"selector", "#f"}, {"files", "/etc/passwd"}}, "error", "缺少 files 参数（绝对路径数组）"},
        {"browser_upload_by_click", {{"label", "embed-none"}}, "error", "缺少 clickSelector 参数（触发上传的按钮/元素选择器）"},
        {"browser_paste_file", {{"label", "embed-none"}, {"files", json::array()}}, "error", "缺少 selector 参数（投放目标区域选择器）"},
        {"browser_set_cookies", {{"label", "embed-none"}, {"cookies", nullptr}}, "error", "缺少 cookies 参数（数组）"},
        {"browser_storage_set", {{"label", "embed-none"}}, "error", "缺少 items 参数（对象）"},
        {"browser_extract", {{"label", "embed-none"}}, "error", "缺少 fields 参数（[{name,selector,attr?}]）"},
        {"browser_assert", {{"label", "embed-none"}}, "error", "缺少 assertions 参数（[{type,selector?,expected?}]）"},
        {"browser_network_mock", {{"label", "embed-none"}}, "error", "缺少 rules 参数（[{urlPattern,action,...}]）"},
        {"browser_share", {{"label", "embed-none"}}, "error", "缺少 target 参数（目标会话 id 或 \"all\"）"},
        {"browser_open", {{"url", 3}}, "error", "缺少 url 参数"},
        {"browser_open", {{"url", "   "}}, "error", "无效地址: URL/路径为空"},
        // Items null is given; only a missing key is refused. The label check comes next.
        {"browser_storage_set", {{"label", "embed-none"}, {"items", nullptr}}, "error", not_ready},
        {"browser_files_nothing", {{"label", "embed-none"}}, "notfound", "未知工具 browser_files_nothing"},
        // Optional arguments are read after the label check.
        {"browser_wait_for", {{"label", "Embed-x"}}, "error", "只能操作预览窗 extbrowser-* 或嵌入面板 embed-*，收到 label: Embed-x"},
        {"browser_screenshot", {{"label", "window-main"}, {"full_page", "true"}}, "error",
         "只能操作预览窗 extbrowser-* 或嵌入面板 embed-*，收到 label: window-main"},
        {"browser_click", {{"label", "extbrowser-1"}, {"selector", "#a"}}, "error", not_ready},
        {"browser_list_windows", json::object(), "error", "Tarnlex 主窗口未就绪"},
        {"browser_open", {{"url", "https://example.com"}}, "error", not_ready},
    };
    for (const auto& c : cases) {
        auto outcome = run(c.tool, c.args, "A");
        ASSERT_FALSE(outcome) << c.tool << " " << c.args.dump();
        EXPECT_EQ(outcome.error().kind, c.kind) << c.tool << " " << c.args.dump();
        // The kind cannot show the order, since all rows but one expect "error"; the message names
        // the argument that stopped the call.
        EXPECT_EQ(outcome.error().message, c.message) << c.tool << " " << c.args.dump();
    }
    // The presets need neither a label nor the browser.
    auto presets = run("browser_device_presets", nullptr);
    ASSERT_TRUE(presets) << presets.error().message;
    ASSERT_EQ((*presets)["presets"].size(), 7u);
    // Compared as a whole object, so a missing or extra key fails too. 2.625 is 21/8 and exact in
    // binary, so plain equality holds for the ratio.
    EXPECT_EQ((*presets)["presets"][3], (json{{"id", "pixel8"}, {"label", "Pixel 8"}, {"width", 412}, {"height", 915}, {"dpr", 2.625}, {"mobile", true}}));
}

TEST_F(BrowserTools, TheGateReadsTheRegistryAndADeniedCallTellsThePageNothing) {
    // Puts a tab owned by session A into the registry without opening one, which is all the gate
    // needs to decide.
    browser::register_tab_entry("embed-gate-owned", std::string("A"));
    auto denied = run("browser_click", {{"label", "embed-gate-owned"}, {"selector", "#a"}}, "B");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, "denied");
    EXPECT_EQ(denied.error().message,
              "面板 embed-gate-owned 属于其他会话且未共享给当前会话——默认不跨会话共用内置浏览器；如需共用，请让面板归属会话调 "
              "browser_share(label, 目标会话id 或 \"all\")");
    EXPECT_TRUE(activity_.empty());
    auto owner = run("browser_click", {{"label", "embed-gate-owned"}, {"selector", "#a"}}, "A");
    ASSERT_FALSE(owner);
    // The owner gets past the gate but still fails, because this fixture sets no tab surfaces;
    // what matters is that the failure is not a denial.
    EXPECT_NE(owner.error().kind, "denied");
    // One event after two calls: the refused call added none, and the owner's was announced
    // although it failed as well.
    ASSERT_EQ(activity_.size(), 1u);
    EXPECT_EQ(activity_[0], (json{{"kind", "act"}, {"childLabel", "embed-gate-owned"}, {"tool", "browser_click"}}));
    // Registers the label again without an owner, so that session A's claim does not stay behind
    // in the shared registry.
    browser::register_tab_entry("embed-gate-owned", std::nullopt);
}

// The browser is installed and the page takes the open request, but no tab ever comes (there is
// no Chromium here).
class BrowserOpen : public BrowserTools {
protected:
    // The base part runs first, and TearDown undoes the two steps in reverse order.
    void SetUp() override {
        BrowserTools::SetUp();
        browser::set_tab_surfaces(std::make_shared<tarnlex::testing::FakeSurfaces>());
    }
    void TearDown() override {
        browser::set_tab_surfaces(nullptr);
        BrowserTools::TearDown();
    }
    static RpcReq open_call(std::shared_ptr<const core::CancelSignal> abandoned) {
        return RpcReq{"browser_open", {{"url", "example.com"}, {"proxy", true}}, "test", std::string("A"), std::move(abandoned)};
    }
    // The one answer of an open whose tab never came, as the page and the registry saw it.
    void expect_opened_without_tab(const testing::AnswerProbe<ToolOutcome>& opened) {
        ASSERT_TRUE(opened.gone());
        // The wait can end by a cancel or by running out of looks; the count shows that the caller
        // was answered once, whichever it was.
        ASSERT_EQ(opened.count(), 1);
        const auto outcome = *opened.first();
        // A tab that never came is not an error: the outcome holds a value, and its note tells the
        // caller what was done.
        ASSERT_TRUE(outcome) << outcome.error().message;
        // The label is generated, so it is taken from the answer and then matched against the
        // page's request, the activity event and the registry entry.
        const auto label = (*outcome)["label"].get<std::string>();
        EXPECT_TRUE(label.starts_with("embed-ext-")) << label;
        EXPECT_EQ((*outcome)["url"], "https://example.com/");
        EXPECT_EQ((*outcome)["device"]["mode"], "desktop");
        EXPECT_TRUE((*outcome)["automation"].is_object());
        const auto note = (*outcome)["note"].get<std::string>();
        EXPECT_TRUE(note.starts_with("已在【会话浏览器】新开一个标签页")) << note;
        EXPECT_NE(note.find("画幅由后端自动判定"), std::string::npos) << note;
        EXPECT_EQ(page_.payloads(std::string(kOpenDetachedEvent)),
                  (std::vector<json>{{{"url", "https://example.com/"}, {"childLabel", label}, {"ownerSessionId", "A"}, {"forceProxy", true}}}));
        EXPECT_EQ(activity_, (std::vector<json>{{{"kind", "open"}, {"childLabel", label}, {"tool", "browser_open"}}}));
        // The owner is on record even though no tab appeared, so the gate already has something to
        // judge this label by.
        auto entry = browser::tab_owner(label);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->owner, "A");
    }

    testing::ScriptedPage page_;
};

TEST_F(BrowserOpen, ItsWaitForTheTabHoldsNoThread) {
    // This thread is the whole dispatch pool: the open hands it back while its wait goes on...
    testing::AnswerProbe<ToolOutcome> opened;
    auto hang_up = std::make_shared<core::CancelSignal>();
    // The looks are an hour apart, so they cannot run out during the test and only the cancel can
    // end this wait.
    open_tab(open_call(hang_up), opened.callback(), {40, std::chrono::hours(1)});
    // The page already has the request when open_tab returns; what is still pending is the wait
    // for the tab.
    ASSERT_EQ(page_.payloads(std::string(kOpenDetachedEvent)).size(), 1u);
    // ...and it serves the next call meanwhile.
    auto listed = run("browser_list_windows", json::object(), "A");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ((*listed)["windows"], json::array());
    EXPECT_EQ(opened.count(), 0);
    // The caller goes away: the wait ends now, with the answer of a tab that did not come.
    hang_up->cancel();
    expect_opened_without_tab(opened);
}

TEST_F(BrowserOpen, ATabThatNeverComesIsAnsweredOnceWhenTheLooksRunOut) {
    testing::AnswerProbe<ToolOutcome> opened;
    // With no signal to cancel, the three looks a millisecond apart are the only way for this wait
    // to end.
    open_tab(open_call(nullptr), opened.callback(), {3, std::chrono::milliseconds(1)});
    expect_opened_without_tab(opened);
}

TEST_F(BrowserOpen, ANoticeThePageCannotTakeFailsTheOpenWithItsCause) {
    // The text thrown here has to reach the caller: it is expected at the end of the error, behind
    // two prefixes that say which step failed.
    auto refusing = ipc::subscribe([](const ipc::Event& event) {
        if (event.name == kOpenDetachedEvent) throw std::runtime_error("窗口已关闭");
    });
    testing::AnswerProbe<ToolOutcome> opened;
    open_tab(open_call(nullptr), opened.callback(), {40, std::chrono::hours(1)});
    ASSERT_TRUE(opened.gone());
    ASSERT_EQ(opened.count(), 1);
    const auto outcome = *opened.first();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, "error");
    EXPECT_EQ(outcome.error().message, "打开浏览器标签页失败: 通知前端建独立浏览器窗失败: 窗口已关闭");
}

TEST_F(BrowserOpen, TheHostCallHandsItOverAsAToolThatFinishesLater) {
    // The name is in the table of tools that finish later and not in the plain one, so there is a
    // single way to run it.
    EXPECT_TRUE(async_tool_arms().contains("browser_open"));
    EXPECT_FALSE(tool_arms().contains("browser_open"));
    testing::AnswerProbe<ToolOutcome> opened;
    auto hang_up = std::make_shared<core::CancelSignal>();
    host_call_async(*host_.state, open_call(hang_up), std::nullopt, "test", opened.callback());
    // The waiting times are the host's own in this test, so the cancel spares it from sitting
    // through the real looks.
    hang_up->cancel();
    expect_opened_without_tab(opened);
    // Rows are counted, not just searched for, so auditing both the hand-over and the finish would
    // fail the test.
    std::size_t audited = 0;
    for (const auto& row : host_.audit_rows())
        if (row.tool == "browser_open") {
            ++audited;
            EXPECT_EQ(row.verdict, "ok");
        }
    EXPECT_EQ(audited, 1u);
}

TEST(BrowserSharing, OnlyTheOwnerWidensAndAllIsExact) {
    // No fixture is used: sharing works on the registry alone, without host, page or surfaces.
    browser::register_tab_entry("embed-share-t", std::string("A"));
    browser::register_tab_entry("embed-share-free", std::nullopt);
    struct Case {
        std::string label;
        std::optional<std::string> caller;
        std::string target;
        std::string error;  // empty: shared
    };
    // The rows build on one another. The refused tries must leave no trace, while A's two
    // successes add up to the list {"B", "ALL"} checked below. A tab without an owner may be
    // shared even by a call without a session.
    const std::vector<Case> cases = {
        {"embed-share-t", "B", "B", "[denied] 只有面板归属会话可设置共享: embed-share-t"},
        {"embed-share-t", std::nullopt, "B", "[denied] 只有面板归属会话可设置共享: embed-share-t"},
        {"embed-share-t", "A", "B", ""},
        {"embed-share-t", "A", "ALL", ""},  // not the word "all": a session named so
        {"embed-share-free", std::nullopt, "C", ""},
        {"embed-share-gone", "A", "B", "[notfound] 面板不存在或已关闭: embed-share-gone"},
    };
    for (const auto& c : cases) {
        auto shared = browser::share_tab(c.label, c.caller, c.target);
        EXPECT_EQ(shared ? std::string() : shared.error(), c.error) << c.label << " " << c.target;
    }
    auto entry = browser::tab_owner("embed-share-t");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->shared_with, (std::vector<std::string>{"B", "ALL"}));
    EXPECT_FALSE(entry->shared_with_everyone);
    // Copies the registry entry into the type the gate reads, so both are checked on the same
    // data: B is on the list, C is not, and a call without a session matches neither owner nor
    // list.
    TabOwnership view{entry->owner, {entry->shared_with.begin(), entry->shared_with.end()}, entry->shared_with_everyone};
    EXPECT_TRUE(tab_visible_to(view, std::string("B")));
    EXPECT_FALSE(tab_visible_to(view, std::string("C")));
    EXPECT_FALSE(tab_visible_to(view, std::nullopt));
    // Lower-case "all" sets the flag, whereas "ALL" in the table above merely added a name to the
    // list.
    ASSERT_TRUE(browser::share_tab("embed-share-t", std::string("A"), "all"));
    EXPECT_TRUE(browser::tab_owner("embed-share-t")->shared_with_everyone);
}

}  // namespace
}  // namespace tarnlex::mcp_host
