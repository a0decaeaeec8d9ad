// One DevTools request against a scripted peer: what a reader skips, where it stops.
#include <gtest/gtest.h>

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/cdp_peer.h"
#include "browser/limits.h"

namespace tarnlex::browser {
namespace {

using testing::CdpPeer;
using testing::PeerScript;

constexpr std::chrono::milliseconds kLimit{15'000};

TEST(BrowserChannel, ReplyAfterEventsWithinTheReadLimit) {
    struct Case {
        int events;
        bool ok;
    };
    for (auto c : std::vector<Case>{{0, true}, {79, true}, {80, false}}) {
        CdpPeer peer(testing::events_then_reply(c.events, R"({"v":7})"));
        auto r = cdp_read_reply(peer.address(), "Page.enable", nullptr, kLimit);
        if (c.ok) {
            ASSERT_TRUE(r) << c.events << ": " << r.error();
            EXPECT_EQ((*r)["v"], 7);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "读了 80 条 CDP 消息仍未匹配 Page.enable 的响应");
        }
    }
}

TEST(BrowserChannel, RequestFrameIsIdMethodParams) {
    CdpPeer peer(testing::events_then_reply(0, "{}"));
    ASSERT_TRUE(cdp_read_reply(peer.address(), "Runtime.evaluate", {{"expression", "1+1"}}, kLimit));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"}})");
}

TEST(BrowserChannel, FailuresOfThePeerEachHaveTheirText) {
    struct Case {
        std::string name;
        PeerScript script;
        std::string error;  // empty: success with a null result
    };
    std::vector<Case> cases = {
        {"binary frame skipped", {{{true, "\x01\x02"}, {false, R"({"id":1})"}}}, ""},
        {"invalid json", {{{false, "{not json"}, {false, R"({"id":1,"result":{}})"}}}, "解析 CDP 响应失败: "},
        {"other ids skipped", {{{false, R"({"id":2,"result":{}})"}, {false, R"({"id":"1"})"}, {false, R"({"id":1})"}}}, ""},
        {"error member", {{{false, R"({"id":1,"error":{"code":-32000,"message":"No"}})"}}},
         R"(CDP 命令 Page.navigate 出错: {"code":-32000,"message":"No"})"},
        {"closed before reply", {{{false, R"({"method":"x"})"}}}, "CDP ws 已关闭，未拿到响应"},
    };
    for (auto& c : cases) {
        CdpPeer peer(c.script);
        auto r = cdp_read_reply(peer.address(), "Page.navigate", nullptr, kLimit);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_TRUE(r->is_null()) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        }
    }
}

TEST(BrowserChannel, SilenceEndsAtTheLimitWithTheTimeoutText) {
    CdpPeer peer(PeerScript{{}, false});
    auto r = cdp_read_reply(peer.address(), "Page.captureScreenshot", nullptr, std::chrono::milliseconds(1000));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("[timeout] CDP Page.captureScreenshot 超时（1s 未收到响应）")) << r.error();
}

TEST(BrowserChannel, ARowOfRequestsIsSentAtOnceAndAnsweredInItsOwnOrder) {
    struct Case {
        std::string name;
        PeerScript script;
        std::string error;  // empty: both results, in request order
    };
    std::vector<Case> cases = {
        {"replies out of order around an event",
         {{{false, R"({"id":2,"result":{"b":2}})"},
           {false, R"({"method":"Page.loadEventFired"})"},
           {false, R"({"id":3,"result":{"title":"T"}})"},
           {false, R"({"id":1,"result":{"a":1}})"}},
          false},
         ""},
        {"an error reply names its request", {{{false, R"({"id":1})"}, {false, R"({"id":2,"error":{"code":-1}})"}}, false},
         R"(CDP 命令 Page.navigate 出错: {"code":-1})"},
        {"a time-out names the request still waiting", {{{false, R"({"id":1})"}}, false}, "[timeout] CDP Page.navigate 超时（未收到响应）"},
    };
    for (auto& c : cases) {
        CdpPeer peer(c.script);
        auto conv = CdpConversation::open(peer.address(), Clock::now() + kLimit);
        ASSERT_TRUE(conv) << conv.error();
        std::vector<std::string> events;
        nlohmann::json posted_reply;
        // A request posted from an event handler in the middle of the row gets its own reply.
        (*conv)->on_event([&](const std::string& method, const nlohmann::json&) {
            events.push_back(method);
            (*conv)->post("Runtime.evaluate", {{"expression", "document.title"}}, [&](const nlohmann::json& m) { posted_reply = m; });
        });
        const CdpConversation::Request row[] = {{"Page.enable", nlohmann::json::object()}, {"Page.navigate", {{"url", "about:blank"}}}};
        // The peer stays open (closing on the unread second request would reset the connection).
        auto r = (*conv)->call_all(row, Clock::now() + std::chrono::milliseconds(c.error.starts_with("[timeout]") ? 500 : 15'000));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(nlohmann::json(*r), nlohmann::json::parse(R"([{"a":1},{"b":2}])")) << c.name;
            EXPECT_EQ(events, std::vector<std::string>{"Page.loadEventFired"});
            EXPECT_EQ(posted_reply, nlohmann::json::parse(R"({"id":3,"result":{"title":"T"}})"));
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(BrowserChannel, OnlyLoopbackSocketsAreOpened) {
    auto r = cdp_read_reply("ws://example.com:80/devtools/page/x", "Page.enable", nullptr, kLimit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("连 CDP ws 失败: ")) << r.error();
}

TEST(BrowserChannel, EvaluationValues) {
    EXPECT_EQ(*evaluation_value(nlohmann::json::parse(R"({"result":{"type":"number","value":2}})")), 2);
    EXPECT_TRUE(evaluation_value(nlohmann::json::parse(R"({"result":{"type":"undefined"}})"))->is_null());
    auto thrown = evaluation_value(nlohmann::json::parse(R"({"result":{},"exceptionDetails":{"text":"Uncaught"}})"));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), R"(页面求值异常: {"text":"Uncaught"})");
}

}  // namespace
}  // namespace tarnlex::browser
