// DevTools requests against a scripted peer at the far end of a browser pipe: what a reader
// skips, where it stops, and what a hostile or broken browser cannot do to us.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/cdp_peer.h"
#include "browser/limits.h"
#include "core/json_utils.h"
#include "support/eventually.h"

namespace tarnlex::browser {
namespace {

using testing::CdpPeer;
using testing::PeerScript;

// A ceiling, not a wait: a read ends as soon as its reply comes, so only a run in which no reply
// comes spends the whole 15 seconds.
constexpr std::chrono::milliseconds kLimit{15'000};
const std::string kSession = CdpPeer::kSession;

// "page-1" is an id made up for these tests. The peer gives its session to whatever target asks,
// but the attach test below spells this id out, so the two must change together.
CdpTarget page_of(const CdpPeer& peer) { return CdpTarget{peer.pipe(), "page-1"}; }

TEST(BrowserChannel, ReplyAfterEventsWithinTheReadLimit) {
    struct Case {
        int events;
        bool ok;
    };
    // The reply itself counts toward the limit: after 79 events it is the 80th message and is
    // still read, after 80 events it would be the 81st and the reader has already given up. The
    // answer to the attach is not part of the count.
    for (auto c : std::vector<Case>{{0, true}, {79, true}, {80, false}}) {
        CdpPeer peer(testing::events_then_reply(c.events, R"({"v":7})"));
        auto r = cdp_read_reply(page_of(peer), "Page.enable", nullptr, kLimit);
        if (c.ok) {
            ASSERT_TRUE(r) << c.events << ": " << r.error();
            EXPECT_EQ((*r)["v"], 7);
        } else {
            ASSERT_FALSE(r);
            // The limit stands here as text and in the table as 79 and 80, so a changed limit has
            // to be changed in both places.
            EXPECT_EQ(r.error(), "读了 80 条 CDP 消息仍未匹配 Page.enable 的响应");
        }
    }
}

TEST(BrowserChannel, ARequestGoesInItsOwnSessionAndTheSessionIsLetGo) {
    auto script = testing::events_then_reply(0, "{}");
    // The peer has to go on reading after its reply, since the request that lets the session go
    // comes only then.
    script.close_after = false;
    CdpPeer peer(script);
    ASSERT_TRUE(cdp_read_reply(page_of(peer), "Runtime.evaluate", {{"expression", "1+1"}}, kLimit));
    // The peer may read the detach after the call has returned, hence the polling. Asserting the
    // count also keeps the indexing of requests[2] below in range.
    ASSERT_TRUE(testing::eventually([&] { return peer.requests().size() == 3; }));
    auto requests = peer.requests();
    auto attach = core::parse_json(requests[0]);
    EXPECT_EQ(attach["method"], "Target.attachToTarget");
    EXPECT_EQ(attach["params"], nlohmann::json::parse(R"({"targetId":"page-1","flatten":true})"));
    EXPECT_FALSE(attach.contains("sessionId"));
    // Ids run on from the attach to the command: an attach with id 1 is followed by a command with
    // id 2.
    const int id = attach["id"].get<int>() + 1;
    // Compared as text, so member order and the compact form are pinned as well as the values. The
    // doubled braces are fmt's escape for single ones.
    EXPECT_EQ(requests[1], fmt::format(R"({{"id":{},"method":"Runtime.evaluate","params":{{"expression":"1+1"}},"sessionId":"{}"}})", id, kSession));
    auto detach = core::parse_json(requests[2]);
    EXPECT_EQ(detach["method"], "Target.detachFromTarget");
    // The session to end is named inside params here, not in the top-level sessionId that the
    // command above carries.
    EXPECT_EQ(detach["params"]["sessionId"], kSession);
}

TEST(BrowserChannel, WhatThePeerSendsIsSortedOrSkippedNeverFatal) {
    struct Case {
        std::string name;
        std::vector<std::string> before;  // sent ahead of the reply {"id":$ID}
    };
    constexpr std::size_t kMax = 256 * 1024;  // the pipe's limit in this test
    // Used both closed and unclosed, so that well-formed nesting and nesting cut off halfway are
    // both tried.
    const std::string deep(100'000, '[');
    // The row "as long as a message may be" hits the limit exactly: 15 characters before the
    // padding and 2 after it make the 17 taken off, so 15 + 262127 + 2 = 262144 = kMax. The row
    // before it is one character over. Together they fix the limit as inclusive.
    std::vector<Case> cases = {
        {"not json", {"{not json", ""}},
        {"nested past the parser's limit", {deep + std::string(100'000, ']'), deep}},
        {"longer than a message may be", {std::string(kMax + 1, 'x')}},
        {"as long as a message may be", {R"({"id":0,"pad":")" + std::string(kMax - 17, 'x') + R"("})"}},
        {"other ids and ids that are not numbers", {R"({"id":999999,"result":{}})", R"({"id":"1"})"}},
        {"another session's events", {R"({"method":"Page.loadEventFired","sessionId":"other"})"}},
        {"an object without id or method, and not an object", {R"({"result":1})", "[1,2]", "7"}},
    };
    for (auto& c : cases) {
        PeerScript script;
        script.close_after = false;
        script.messages = std::move(c.before);
        // The real reply goes last, so a read that succeeds proves that everything ahead of it was
        // passed over.
        script.messages.push_back(R"({"id":$ID})");
        script.message_max = kMax;
        CdpPeer peer(std::move(script));
        auto r = cdp_read_reply(page_of(peer), "Page.navigate", nullptr, kLimit);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // The reply has neither result nor error. That counts as success with a null value.
        EXPECT_TRUE(r->is_null()) << c.name;
        // The peer keeps its ends open here, so a dead pipe could only mean that our side gave up
        // on the bad input.
        EXPECT_TRUE(peer.pipe()->alive()) << c.name;
    }
}

TEST(BrowserChannel, FailuresOfThePeerEachHaveTheirText) {
    struct Case {
        std::string name;
        PeerScript script;
        std::string error;
    };
    // The first two peers close after their messages, the default of PeerScript. The third stays
    // open, so the detach event alone has to end the wait, with the same text as a closed pipe.
    std::vector<Case> cases = {
        {"error member", {{R"({"id":$ID,"error":{"code":-32000,"message":"No"}})"}}, R"(CDP 命令 Page.navigate 出错: {"code":-32000,"message":"No"})"},
        {"closed before reply", {{R"({"method":"x","sessionId":"peer-session"})"}}, "CDP ws 已关闭，未拿到响应"},
        {"the page's session ended", {{R"({"method":"Target.detachedFromTarget","params":{"sessionId":"peer-session"}})"}, false},
         "CDP ws 已关闭，未拿到响应"},
    };
    for (auto& c : cases) {
        CdpPeer peer(c.script);
        auto r = cdp_read_reply(page_of(peer), "Page.navigate", nullptr, kLimit);
        ASSERT_FALSE(r) << c.name;
        // Only the beginning is compared; more text may follow it.
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
}

TEST(BrowserChannel, SilenceEndsAtTheLimitWithTheTimeoutText) {
    // No messages and an open pipe: nothing but the clock can end this read. The 1000 ms given
    // below appear as 1s in the text.
    CdpPeer peer(PeerScript{{}, false});
    auto r = cdp_read_reply(page_of(peer), "Page.captureScreenshot", nullptr, std::chrono::milliseconds(1000));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("[timeout] CDP Page.captureScreenshot 超时（1s 未收到响应）")) << r.error();
}

TEST(BrowserChannel, ARowOfRequestsIsSentAtOnceAndAnsweredInItsOwnOrder) {
    struct Case {
        std::string name;
        PeerScript script;
        std::string error;  // empty: both results, in request order
    };
    // $ID is Page.enable, $ID+1 Page.navigate and $ID+2 the request posted by the event handler.
    // In the first case the peer stays silent until it has read the second request, then sends
    // that one's reply and the event. The handler's post is the third request and releases the
    // last two replies, so Page.enable is answered last and yet comes first in the result.
    std::vector<Case> cases = {
        {"replies out of order around an event",
         {{},
          false,
          {{2, {R"({"id":$ID+1,"result":{"b":2}})", R"({"method":"Page.loadEventFired","sessionId":"peer-session"})"}},
           {3, {R"({"id":$ID+2,"result":{"title":"T"}})", R"({"id":$ID,"result":{"a":1}})"}}}},
         ""},
        // The second reply waits for its request: sent with the first, it could come before the
        // row's second request was written, and a reply to no request is dropped.
        {"an error reply names its request", {{R"({"id":$ID})"}, false, {{2, {R"({"id":$ID+1,"error":{"code":-1}})"}}}},
         R"(CDP 命令 Page.navigate 出错: {"code":-1})"},
        {"a time-out names the request still waiting", {{R"({"id":$ID})"}, false}, "[timeout] CDP Page.navigate 超时（未收到响应）"},
    };
    for (auto& c : cases) {
        CdpPeer peer(c.script);
        auto conv = CdpConversation::open(page_of(peer), Clock::now() + kLimit);
        ASSERT_TRUE(conv) << conv.error();
        std::vector<std::string> events;
        nlohmann::json posted_reply;
        // A request posted from an event handler in the middle of the row gets its own reply.
        (*conv)->on_event([&](const std::string& method, const nlohmann::json&) {
            events.push_back(method);
            (*conv)->post("Runtime.evaluate", {{"expression", "document.title"}}, [&](const nlohmann::json& m) { posted_reply = m; });
        });
        const CdpConversation::Request row[] = {{"Page.enable", nlohmann::json::object()}, {"Page.navigate", {{"url", "about:blank"}}}};
        // The time-out case has to sit through its whole limit, so it gets a short one; the others
        // end when their replies arrive.
        auto r = (*conv)->call_all(row, Clock::now() + std::chrono::milliseconds(c.error.starts_with("[timeout]") ? 500 : 15'000));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(nlohmann::json(*r), nlohmann::json::parse(R"([{"a":1},{"b":2}])")) << c.name;
            EXPECT_EQ(events, std::vector<std::string>{"Page.loadEventFired"});
            // The peer sends this reply ahead of the one to Page.enable, so the callback has run
            // by the time the row is complete. It is handed the whole message, not just the
            // result.
            ASSERT_TRUE(posted_reply.is_object());
            EXPECT_EQ(posted_reply["result"], nlohmann::json::parse(R"({"title":"T"})"));
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(BrowserChannel, ALetGoSessionEndsOnTheBrowsersWordOrAtTheDeadline) {
    // When the peer confirms, the deadline is 15 s, so finishing within the 10 s checked below
    // shows that the event ended the run. When it stays silent, the 300 ms deadline has to end it.
    for (bool browser_confirms : {true, false}) {
        PeerScript script{{}, false};
        if (browser_confirms) script.messages = {R"({"method":"Target.detachedFromTarget","params":{"sessionId":"peer-session"}})"};
        CdpPeer peer(script);
        auto conv = CdpConversation::open(page_of(peer), Clock::now() + kLimit);
        ASSERT_TRUE(conv) << conv.error();
        // The peer answers the first request after the attach: the let-go itself here.
        const auto start = Clock::now();
        (*conv)->finish(start + std::chrono::milliseconds(browser_confirms ? 15'000 : 300));
        (*conv)->run(nullptr);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << browser_confirms;
        auto last = core::parse_json(peer.requests().back());
        EXPECT_EQ(last["method"], "Target.detachFromTarget");
    }
}

TEST(BrowserChannel, EvaluationValues) {
    // A value is taken from result.value. An undefined result has no such member and becomes null,
    // while exceptionDetails makes the evaluation fail even though a result stands beside it.
    EXPECT_EQ(*evaluation_value(nlohmann::json::parse(R"({"result":{"type":"number","value":2}})")), 2);
    EXPECT_TRUE(evaluation_value(nlohmann::json::parse(R"({"result":{"type":"undefined"}})"))->is_null());
    auto thrown = evaluation_value(nlohmann::json::parse(R"({"result":{},"exceptionDetails":{"text":"Uncaught"}})"));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), R"(页面求值异常: {"text":"Uncaught"})");
}

}  // namespace
}  // namespace tarnlex::browser
