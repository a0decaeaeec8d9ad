// The browser tools end to end: the official MCP client through the stdio bridge (as a session)
// and through /mcp (as no session, and with a scoped token), the application's endpoint, headless
// Chromium, and a scripted front-end that answers the open request with the tab.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "browser/chromium_fixture.h"
#include "browser/fake_surfaces.h"
#include "browser/keyboard.h"
#include "browser/page.h"
#include "browser/tabs.h"
#include "browser/views.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "ipc/events.h"
#include "mcp_host/answer_probe.h"
#include "mcp_host/browser_tools.h"
#include "mcp_host/host_call.h"
#include "mcp_host/tools_fixture.h"
#include "support/temp_dir.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/paths.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;

// The button counts its clicks in window.clicked and the input starts as "abc", so a test can read
// back from the page what a click and typed text did to it.
constexpr const char* kPage = R"(<html><head><title>Agent page</title></head><body style="margin:0">
<h1>Heading</h1><input id=name value=abc><button id=go style="width:120px;height:40px" onclick="window.clicked=(window.clicked||0)+1">Go</button>
</body></html>)";

// The tabs live in the test process, while the client is a new node process for each batch of
// calls. What one batch leaves for the next is what the application keeps, such as a tab and the
// session that owns it.
class BrowserEndToEnd : public tarnlex::testing::ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be looked at here
        // before anything is built on the browser.
        if (IsSkipped()) return;
        sdk_ = tarnlex::testing::ensure_npm_packages("npm-mcp-sdk", {"@modelcontextprotocol/sdk@1"});
        if (!sdk_.skip_reason.empty()) GTEST_SKIP() << sdk_.skip_reason;
        ASSERT_TRUE(sdk_.ok) << sdk_.failure;
        browser::set_tab_surfaces(std::make_shared<tarnlex::testing::FakeSurfaces>());
        browser::install_tab_handlers();
        browser::set_screenshot_root(f_.home.path());
        install_browser_side();
        // Each tab is added on a thread of its own, so the handler returns without waiting for it.
        // The request is copied into the thread because the event is only borrowed for the call,
        // and mu_ guards the list should events arrive on several threads.
        events_ = ipc::subscribe([this](const ipc::Event& event) {
            if (event.name != kOpenDetachedEvent) return;
            std::lock_guard lock(mu_);
            const auto& p = event.payload;
            browser::AddTabRequest request{.url = p["url"].get<std::string>(), .forceChildLabel = p["childLabel"].get<std::string>()};
            // The owner may be null, as for an open that names no session; the request's owner
            // then stays unset.
            if (p["ownerSessionId"].is_string()) request.ownerSessionId = p["ownerSessionId"].get<std::string>();
            front_end_.emplace_back([request] { (void)browser::add_tab(request); });
        });
        endpoint_file_ = f_.home.path() / "mcp-rpc.json";
        // The bridge learns the address, the token and the proof key from this file alone, so they
        // have to match what f_ serves.
        tarnlex::testing::write_file(endpoint_file_, json({{"url", fmt::format("http://127.0.0.1:{}/mcp-rpc", f_.port())},
                                                           {"token", std::string(testing::kToolsInstallToken)},
                                                      {"proofKey", std::string(testing::kTestProofKey)}})
                                                         .dump());
    }
    // The order matters: the subscription is dropped first so that no thread joins the list while
    // it is walked, then the threads end, then the tabs they added are closed, and only then are
    // the surfaces taken away. googletest also runs this after a skipped SetUp, when the list is
    // empty.
    void TearDown() override {
        events_ = {};
        for (auto& t : front_end_) t.join();
        for (const auto& t : browser::collect_tabs().tabs) (void)browser::close_tab(t.childLabel, false);
        set_browser_side(nullptr);
        browser::set_tab_surfaces(nullptr);
        ChromiumTest::TearDown();
    }

    // Each call's tool result ({isError, text}) or its protocol error ("code message").
    json run_client(std::vector<std::string> transport, const json& calls) {
        auto cmd = core::hidden_command("node");
        cmd.args = {(::tarnlex::testing::fixtures_dir() / "mcp_server" / "call_tools.mjs").string(),
                    (tarnlex::testing::npm_prefix_dir("npm-mcp-sdk") / "lib" / "node_modules" / "@modelcontextprotocol" / "sdk").string()};
        // The script takes its arguments by position: the SDK's folder, the transport's words
        // ("stdio", program, environment or "http", address, token), and the calls as one JSON
        // text at the end.
        for (auto& a : transport) cmd.args.push_back(std::move(a));
        cmd.args.push_back(calls.dump());
        auto out = core::run_hidden(cmd, std::chrono::seconds(180));
        EXPECT_TRUE(out) << out.error().message;
        // A client that could not be run gives a null value after the failure is recorded; one
        // that ran but exited with an error still has its output parsed.
        if (!out) return json();
        EXPECT_EQ(out->exit_code, 0) << out->stdout_data << out->stderr_data;
        return core::parse_json(out->stdout_data);
    }
    // Through the bridge, as the agent session A.
    json as_session(const json& calls) {
        // The environment travels as JSON text in an argument, for the client to start the bridge
        // with. Every batch names session A, so a later one still owns the tab an earlier one
        // opened.
        json env = {{"TARNLEX_RPC_ENDPOINT", endpoint_file_.string()}, {"TARNLEX_SESSION_ID", "A"}, {"PATH", std::getenv("PATH")}};
        return run_client({"stdio", (::tarnlex::testing::binary_dir() / "bin" / "tarnlex-mcp").string(), env.dump()}, calls);
    }
    // Through /mcp, which names no session.
    json over_http(const json& calls, const std::string& token = std::string(testing::kToolsInstallToken)) {
        return run_client({"http", fmt::format("http://127.0.0.1:{}/mcp", f_.port()), token}, calls);
    }
    // A tool's text is itself JSON and is parsed a second time here. Use it only on tool results:
    // a protocol error is a plain string, and looking up a key in it throws.
    static json data_of(const json& result) {
        EXPECT_EQ(result["isError"], false) << result;
        return core::parse_json(result["text"].get<std::string>());
    }

    tarnlex::testing::HttpStub site{[](const tarnlex::testing::StubRequest&) {
        return tarnlex::testing::StubResponse{200, kPage, {{"Content-Type", "text/html"}}};
    }};
    tarnlex::testing::NpmTools sdk_;
    testing::ToolsFixture f_;
    std::filesystem::path endpoint_file_;
    std::mutex mu_;
    std::vector<std::thread> front_end_;
    ipc::Subscription events_;
};

// Each result stands at the index of its call in the batch, so a call added in the middle shifts
// the checks after it.
TEST_F(BrowserEndToEnd, AnAgentDrivesItsTabThroughBothWaysIn) {
    const auto url = site.base_url() + "/page";
    auto first = as_session(json::array({
        {{"name", "browser_device_presets"}, {"arguments", json::object()}},
        {{"name", "browser_open"}, {"arguments", {{"url", url}, {"device", "pc"}}}},
        {{"name", "browser_click"}, {"arguments", {{"label", "embed-missing"}, {"selector", "#go"}}}},
    }));
    // Both counts are exact: adding or removing a tool or a preset means changing them here.
    EXPECT_EQ(first["tools"].size(), 75u);
    EXPECT_EQ(data_of(first["results"][0])["presets"].size(), 7u);
    const auto label = data_of(first["results"][1])["label"].get<std::string>();
    EXPECT_EQ(first["results"][2], (json{{"isError", true},
                                         {"text", "[notfound] 预览目标不存在: embed-missing（先用 browser_list_windows 拿 label）"}}));
    // The next batch clicks and types at once, so the page has to be in the tab before that client
    // starts.
    auto there = browser::wait_for(label, {.url_contains = url, .timeout_ms = tarnlex::testing::kPageWaitMs});
    ASSERT_TRUE(there) << there.error();
    ASSERT_TRUE(browser::wait_for(label, {.timeout_ms = tarnlex::testing::kPageWaitMs}));

    auto second = as_session(json::array({
        {{"name", "browser_click"}, {"arguments", {{"label", label}, {"selector", "#go"}}}},
        {{"name", "browser_type"}, {"arguments", {{"label", label}, {"selector", "#name"}, {"text", "typed"}}}},
        {{"name", "browser_eval_result"}, {"arguments", {{"label", label}, {"expression", "[window.clicked, document.querySelector('#name').value]"}}}},
        {{"name", "browser_eval_result"}, {"arguments", {{"label", label}, {"expression", "(()=>{throw new Error('boom')})()"}}}},
        {{"name", "browser_snapshot"}, {"arguments", {{"label", label}}}},
        {{"name", "browser_screenshot"}, {"arguments", {{"label", label}}}},
        {{"name", "browser_handle_dialog"}, {"arguments", {{"label", label}, {"accept", nullptr}}}},
    }));
    const json& r = second["results"];
    // The click and the typing are checked for success only; what they did shows in the next
    // result, where one click makes window.clicked 1 and "typed" has replaced "abc".
    data_of(r[0]);
    data_of(r[1]);
    EXPECT_EQ(data_of(r[2])["result"]["value"], json::parse(R"([1,"typed"])"));
    // An exception thrown in the page comes back as a failed tool result that carries its message,
    // not as a protocol error.
    EXPECT_EQ(r[3]["isError"], true);
    EXPECT_NE(r[3]["text"].get<std::string>().find("boom"), std::string::npos) << r[3];
    auto snapshot = data_of(r[4]);
    EXPECT_EQ(snapshot["snapshot"]["title"], "Agent page");
    EXPECT_LE(snapshot["snapshot"]["clickables"].size(), 60u);
    auto shot = data_of(r[5]);
    std::ifstream png(shot["path"].get<std::string>(), std::ios::binary);
    char magic[4] = {};
    png.read(magic, 4);
    // A PNG file starts with one byte that is not text, followed by the letters, hence the offset
    // of 1. If the file cannot be read, the zeros stay and the comparison fails.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    // A null where a boolean is required is refused while the arguments are read, so this is a
    // protocol error in the form "code message". The code appears twice because the message
    // repeats it.
    EXPECT_EQ(r[6], "-32602 MCP error -32602: failed to deserialize parameters: invalid type: null, expected a boolean");

    // /mcp names no session: the tab is not its own until shared with all.
    auto scoped = f_.scoped_token({"remote:h1"});
    auto outsider = over_http(json::array({
        {{"name", "browser_list_windows"}, {"arguments", json::object()}},
        {{"name", "browser_click"}, {"arguments", {{"label", label}, {"selector", "#go"}}}},
    }));
    // The same tab is hidden from the list and refused by label: knowing the label is not enough
    // to click in it.
    EXPECT_EQ(data_of(outsider["results"][0])["windows"], json::array());
    EXPECT_EQ(outsider["results"][1]["isError"], true);
    EXPECT_TRUE(outsider["results"][1]["text"].get<std::string>().starts_with("[denied] 面板 " + label + " 属于其他会话")) << outsider;
    // Sharing goes through session A, which owns the tab; the same listing over /mcp then shows
    // it.
    auto shared = as_session(json::array({{{"name", "browser_share"}, {"arguments", {{"label", label}, {"target", "all"}}}}}));
    EXPECT_EQ(data_of(shared["results"][0])["sharedWith"], "all");
    auto after = over_http(json::array({{{"name", "browser_list_windows"}, {"arguments", json::object()}}}));
    EXPECT_EQ(data_of(after["results"][0])["windows"], json::array({label}));
    auto limited = over_http(json::array({{{"name", "browser_list_windows"}, {"arguments", json::object()}}}), scoped);
    // The tab is shared with all by now, so this refusal comes from the token's scope and not from
    // the tab's owner.
    EXPECT_EQ(limited["results"][0]["isError"], true);
    EXPECT_TRUE(limited["results"][0]["text"].get<std::string>().starts_with("[denied] ")) << limited;
}

// browser_open in process, with a front-end that creates the tab it asks for.
class BrowserOpenFindsTheTab : public tarnlex::testing::ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        if (IsSkipped()) return;
        browser::set_tab_surfaces(std::make_shared<tarnlex::testing::FakeSurfaces>());
        browser::install_tab_handlers();
        events_ = ipc::subscribe([this](const ipc::Event& event) {
            if (event.name != kOpenDetachedEvent) return;
            browser::AddTabRequest request{.url = event.payload["url"].get<std::string>(),
                                           .forceChildLabel = event.payload["childLabel"].get<std::string>()};
            // There is room for one thread, so a test here may cause one open only: assigning over
            // a thread that has not been joined ends the process.
            front_end_ = std::thread([request] { (void)browser::add_tab(request); });
        });
    }
    void TearDown() override {
        events_ = {};
        // Joining a thread that was never started throws, which a skipped test or one without an
        // open would meet.
        if (front_end_.joinable()) front_end_.join();
        for (const auto& t : browser::collect_tabs().tabs) (void)browser::close_tab(t.childLabel, false);
        browser::set_tab_surfaces(nullptr);
        ChromiumTest::TearDown();
    }

    tarnlex::testing::HttpStub site{[](const tarnlex::testing::StubRequest&) {
        return tarnlex::testing::StubResponse{200, kPage, {{"Content-Type", "text/html"}}};
    }};
    std::thread front_end_;
    ipc::Subscription events_;
};

TEST_F(BrowserOpenFindsTheTab, TheLookThatFindsItAnswersOnce) {
    testing::AnswerProbe<ToolOutcome> opened;
    std::optional<bool> there_when_answered;
    // Looks far longer than the tab takes: the answer comes from the look that finds it.
    open_tab(RpcReq{"browser_open", {{"url", site.base_url() + "/page"}}, "test", std::string("A")},
             [&, give = opened.callback()](ToolOutcome outcome) mutable {
                 // Whether the tab exists is noted before the answer is passed on, because the
                 // test may go on as soon as the probe has it.
                 if (outcome) there_when_answered = browser::view_alive((*outcome)["label"].get<std::string>());
                 give(std::move(outcome));
             },
             {6000, std::chrono::milliseconds(10)});
    // 6000 looks 10 ms apart take about 60 seconds, so this wait outlasts even an open that never
    // finds its tab.
    ASSERT_TRUE(opened.gone(std::chrono::seconds(90)));
    ASSERT_EQ(opened.count(), 1);
    ASSERT_TRUE(*opened.first()) << opened.first()->error().message;
    // The optional stays empty when the open failed, so this fails for a missing answer as well as
    // for a tab that was not there yet.
    EXPECT_EQ(there_when_answered, true);
}

}  // namespace
}  // namespace tarnlex::mcp_host
