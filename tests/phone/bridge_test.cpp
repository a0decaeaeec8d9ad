// The phone talking to the desktop's chat views through events: the page's answer decides the
// reply, another request's answer or a late one changes nothing, and no listener outlives its
// request, also when the phone hangs up.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "core/json_utils.h"
#include "phone/bridge.h"
#include "phone/fixture.h"
#include "sessions/session_store.h"
#include "support/eventually.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;
using std::chrono::milliseconds;

namespace {

// The page: answers each bridge request with what `reply` makes of it (nothing when it
// returns null), on the emitting thread or later.
struct Desktop {
    // Runs while `mutex` is held, so it must not lock that mutex itself. Left empty, or returning
    // null, it keeps the page silent and the request has to run out its wait.
    std::function<nlohmann::json(const ipc::Event&)> reply;
    // Guards `requests`, which the subscription fills on whichever thread emits the event while
    // the test may be reading it.
    std::mutex mutex;
    std::vector<ipc::Event> requests;
    // Declared last so that the members its callback uses are built before it subscribes and
    // destroyed after it unsubscribes. The callback holds `this`, so a Desktop has to stay where
    // it was built; the mutex already rules out copying and moving.
    ipc::Subscription sub = ipc::subscribe([this](const ipc::Event& e) {
        if (e.name != "remote:chat-bridge-send" && e.name != "remote:chat-bridge-interrupt") return;
        nlohmann::json answer;
        {
            std::lock_guard lock(mutex);
            requests.push_back(e);
            answer = reply ? reply(e) : nlohmann::json();
        }
        // Emitted after the lock is released, so that whatever listens for the result never runs
        // under this mutex.
        if (!answer.is_null()) ipc::emit("remote:chat-bridge-result", answer);
    });
};

// A running gateway with one session, "s1", and short waits, so that the cases where the page
// stays silent end in a fraction of a second.
struct BridgeGateway : Gateway {
    BridgeGateway() {
        // Both waits have to be set before `start`, which takes them over; changing them later
        // needs a stop and a new start.
        state.services.bridge_prompt_wait = milliseconds(300);
        state.services.bridge_interrupt_wait = milliseconds(200);
        sessions::CreateSessionInput input;
        input.id = "s1";
        input.title = "t";
        EXPECT_TRUE(sessions::create_session_row(*db, input).has_value());
        start(std::nullopt, std::string("legacy"));
    }
    Reply post(const std::string& path, const std::string& body = {}) {
        Headers h = bearer("legacy");
        // Requests without a body, such as interrupt and activate, go out without a content type.
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return call("POST", "/api/v1/sessions/" + path, h, body);
    }
    // The newest audit row as one string. COALESCE keeps a NULL detail ("-") apart from an empty
    // one: "session_prompt|error||s1" means the detail was stored as "". The target has no such
    // fallback, so a NULL there would turn the whole result NULL.
    std::string last_audit() {
        return scalar("SELECT action || '|' || status || '|' || COALESCE(detail, '-') || '|' || target FROM remote_audit_log ORDER BY id DESC LIMIT 1");
    }
};

// Builds the page's answer by copying `reqId` from the request into `req_id`, which ties the
// answer to its request. `detail` is present even when it is null; a case that needs the key
// missing has to erase it.
nlohmann::json ack(const ipc::Event& e, bool ok, nlohmann::json detail = nullptr) {
    return {{"req_id", e.payload["reqId"]}, {"ok", ok}, {"detail", detail}};
}

TEST(PhoneBridge, AnswersFollowThePage) {
    struct Case {
        std::string what, path, body;
        std::function<nlohmann::json(const ipc::Event&)> reply;
        int status;
        std::string answer, audit;
    };
    // A missing or null detail gives the fixed refusal text, while an empty string is passed on as
    // it is. An answer with a foreign id or without `ok` counts as no answer: the wait runs out
    // and the reply is 502. Acknowledgements are also accepted as an array in field order or as
    // JSON text, and the prompt body may be an array too.
    for (const Case& c : std::vector<Case>{
             {"ok", "s1/prompt", R"({"text":"  hi  "})", [](const ipc::Event& e) { return ack(e, true, "ignored"); }, 200,
              R"({"delivered":true,"session_id":"s1"})", "session_prompt|ok|-|s1"},
             {"declined without detail", "s1/prompt", R"({"text":"hi"})", [](const ipc::Event& e) {
                  nlohmann::json a = ack(e, false);
                  a.erase("detail");
                  return a;
              },
              502, R"({"error":"桌面端没能处理这条请求"})", "session_prompt|error|桌面端没能处理这条请求|s1"},
             {"declined with null", "s1/prompt", R"({"text":"hi"})", [](const ipc::Event& e) { return ack(e, false); }, 502,
              R"({"error":"桌面端没能处理这条请求"})", "session_prompt|error|桌面端没能处理这条请求|s1"},
             {"empty detail", "s1/prompt", R"({"text":"hi"})", [](const ipc::Event& e) { return ack(e, false, ""); }, 502,
              R"({"error":""})", "session_prompt|error||s1"},
             {"awaiting confirmation", "s1/prompt", R"({"text":"rm -rf /"})",
              [](const ipc::Event& e) { return ack(e, false, "等待桌面端确认"); }, 502, R"({"error":"等待桌面端确认"})",
              "session_prompt|error|等待桌面端确认|s1"},
             {"array ack", "s1/interrupt", "", [](const ipc::Event& e) { return nlohmann::json::array({e.payload["reqId"], true}); }, 200,
              R"({"interrupted":true,"session_id":"s1"})", "session_interrupt|ok|-|s1"},
             {"ack as text", "s1/prompt", R"(["hi", false])",
              [](const ipc::Event& e) { return nlohmann::json(core::dump_json(ack(e, true))); }, 200,
              R"({"delivered":true,"session_id":"s1"})", "session_prompt|ok|-|s1"},
             {"another request's id", "s1/prompt", R"({"text":"hi"})",
              [](const ipc::Event&) { return nlohmann::json{{"req_id", "other"}, {"ok", true}}; }, 502,
              R"({"error":"桌面端没有响应（窗口可能已关闭）"})", "session_prompt|error|桌面端没有响应（窗口可能已关闭）|s1"},
             {"no ok", "s1/interrupt", "", [](const ipc::Event& e) { return nlohmann::json{{"req_id", e.payload["reqId"]}}; }, 502,
              R"({"error":"桌面端没有响应（窗口可能已关闭）"})", "session_interrupt|error|桌面端没有响应（窗口可能已关闭）|s1"},
             {"blank text", "s1/prompt", R"({"text":" \n "})", nullptr, 400, R"({"error":"text 不能为空"})", "session_prompt|error|empty text|s1"},
             {"unknown session", "nope/prompt", R"({"text":"hi"})", nullptr, 404, R"({"error":"session not found"})",
              "session_prompt|error|session not found|nope"},
             {"unknown session interrupt", "nope/interrupt", "", nullptr, 404, R"({"error":"session not found"})",
              "session_interrupt|error|session not found|nope"},
             {"activate", "s1/activate", "", nullptr, 200, R"({"action":"activate-requested","session_id":"s1"})",
              "activate_session|ok|-|s1"},
             {"activate unknown", "nope/activate", "", nullptr, 404, R"({"error":"session not found"})",
              "activate_session|error|session not found|nope"},
         }) {
        // A fresh gateway and page for each case, so that the newest audit row and the recorded
        // requests belong to this case alone.
        BridgeGateway g;
        Desktop desktop;
        desktop.reply = c.reply;
        auto r = g.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.answer) << c.what;
        EXPECT_EQ(g.last_audit(), c.audit) << c.what;
        // Checked once, without polling: the listener has to be gone by the time the phone has its
        // reply.
        EXPECT_EQ(bridge_listeners(), 0u) << c.what;
        // Blank text and unknown sessions are refused before the page is asked.
        if (c.status == 404 || c.status == 400) {
            EXPECT_TRUE(desktop.requests.empty()) << c.what;
        }
    }
}

TEST(PhoneBridge, RequestPayloads) {
    BridgeGateway g;
    Desktop desktop;
    desktop.reply = [](const ipc::Event& e) { return ack(e, true); };
    ASSERT_EQ(g.post("s1/prompt", R"({"text":" a ","extra":1})").status, 200);
    ASSERT_EQ(g.post("s1/prompt", R"({"text":"b","append_newline":false})").status, 200);
    ASSERT_EQ(g.post("s1/interrupt").status, 200);
    ASSERT_EQ(g.post("s1/activate").status, 200);
    // Two prompts and one interrupt. Activation goes out as a different event, which Desktop does
    // not record.
    ASSERT_EQ(desktop.requests.size(), 3u);
    auto id = [&](int i) { return desktop.requests[i].payload["reqId"].get<std::string>(); };
    EXPECT_EQ(id(0).size(), 36u);
    EXPECT_NE(id(0), id(1));
    // Comparing the dumped text also pins the key set: `extra` is dropped, the spaces around "a"
    // survive, and `submit` is true when `append_newline` is left out.
    EXPECT_EQ(core::dump_json(desktop.requests[0].payload),
              fmt::format(R"({{"reqId":"{}","sessionId":"s1","submit":true,"text":" a "}})", id(0)));
    EXPECT_EQ(desktop.requests[1].payload["submit"], false);
    EXPECT_EQ(core::dump_json(desktop.requests[2].payload), fmt::format(R"({{"reqId":"{}","sessionId":"s1"}})", id(2)));
    auto activations = g.events("remote:activate-session");
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].payload, "s1");
    struct Bad {
        std::string body, text;
    };
    // The session exists, so each 422 comes from the body alone, and its text is plain rather than
    // a JSON error object. The array form takes at most two elements, hence the refusal of the
    // third.
    for (const Bad& b : std::vector<Bad>{
             {R"({"append_newline":true})", "Failed to deserialize the JSON body into the target type: missing field `text`"},
             {R"({"text":5})", "Failed to deserialize the JSON body into the target type: invalid type: number, expected a string for `text`"},
             {R"(["a", true, 3])", "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct SessionPromptInput with 2 elements"},
             {R"({"text":"a","text":"b"})", "Failed to deserialize the JSON body into the target type: duplicate field `text`"},
         }) {
        auto r = g.post("s1/prompt", b.body);
        EXPECT_EQ(r.status, 422) << b.body;
        EXPECT_EQ(r.body, b.text);
    }
    // Still the three from before: a body that fails to parse never reaches the page.
    EXPECT_EQ(desktop.requests.size(), 3u);
}

TEST(PhoneBridge, ConcurrentLateAndDoubleAnswers) {
    BridgeGateway g;
    // The waits are taken at start.
    g.state.services.bridge_prompt_wait = std::chrono::seconds(30);
    (void)stop_remote_server(g.state);
    // The constructor already started the server with the 300 ms wait, so only this restart brings
    // in the 30 s that keep both prompts waiting until the test answers.
    g.start(std::nullopt, std::string("legacy"));
    Desktop desktop;  // answers nothing by itself: the test answers
    // `post` blocks until its reply arrives, so each prompt needs a thread of its own while this
    // one plays the page.
    auto first = std::async(std::launch::async, [&] { return g.post("s1/prompt", R"({"text":"one"})"); });
    auto second = std::async(std::launch::async, [&] { return g.post("s1/prompt", R"({"text":"two"})"); });
    // Both requests must be recorded and both listeners in place before anything is emitted, or an
    // id would be missing below or an answer could find nobody waiting.
    ASSERT_TRUE(tarnlex::testing::eventually([&] {
        std::lock_guard lock(desktop.mutex);
        return desktop.requests.size() == 2 && bridge_listeners() == 2;
    }));
    std::string one, two;
    {
        std::lock_guard lock(desktop.mutex);
        // The two threads may arrive in either order, so the ids are matched by text and not by
        // position.
        for (const auto& e : desktop.requests) (e.payload["text"] == "one" ? one : two) = e.payload["reqId"].get<std::string>();
    }
    // The second is declined first; then the first is acknowledged twice, the second time to no effect.
    ipc::emit("remote:chat-bridge-result", {{"req_id", two}, {"ok", false}, {"detail", "no chat view"}});
    ipc::emit("remote:chat-bridge-result", {{"req_id", one}, {"ok", true}});
    // Had this one counted, the first phone would get an error reading "late" instead of its
    // delivery.
    ipc::emit("remote:chat-bridge-result", {{"req_id", one}, {"ok", false}, {"detail", "late"}});
    EXPECT_EQ(first.get().body, R"({"delivered":true,"session_id":"s1"})");
    EXPECT_EQ(second.get().body, R"({"error":"no chat view"})");
    EXPECT_EQ(bridge_listeners(), 0u);
}

TEST(PhoneBridge, HangUpRemovesTheListener) {
    BridgeGateway g;
    g.state.services.bridge_prompt_wait = std::chrono::seconds(60);
    (void)stop_remote_server(g.state);
    g.start(std::nullopt, std::string("legacy"));
    Desktop desktop;
    {
        namespace asio = boost::asio;
        // A bare socket instead of `post`, which would stay for the reply. Leaving this block
        // destroys the socket and closes the connection, and that is the hang-up.
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), g.port()});
        const std::string body = R"({"text":"hi"})";
        const std::string req = "POST /api/v1/sessions/s1/prompt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer legacy\r\n"
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(socket, asio::buffer(req));
        // Shows that the request is really waiting before the socket closes; without it the final
        // check for zero could pass before a listener ever existed.
        ASSERT_TRUE(tarnlex::testing::eventually([&] { return bridge_listeners() == 1; }));
    }
    // The phone is gone: the wait ends long before its 60 s, and its listener with it.
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return bridge_listeners() == 0; }));
}

}  // namespace
