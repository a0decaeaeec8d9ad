// The JSON-RPC face of the server: version negotiation, the per-request rules, the methods the
// server leaves at their defaults, resources through the bridge, overlapping calls.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/text.h"
#include "mcp_server/protocol.h"
#include "mcp_server/scripted_bridge.h"

namespace tarnlex::mcp_server {
namespace {

using nlohmann::json;
using testing::answer_to;
using testing::ScriptedBridge;

// Checks an McpSession by its JSON-RPC replies, over a three-tool catalogue and a host bridge that
// the test scripts. A request goes as JSON text through answer_to, which runs the session on an
// event loop of its own until the reply is there; what the session passes on to the host ends in
// the bridge's list of calls. The session keeps the agreed version and the peer's info between
// messages, so table cases build a new one. Later tests swap in a bridge that can answer without
// waiting and one that holds its calls, so that several overlap on a shared loop.
std::shared_ptr<const Catalogue> id_catalogue() {
    auto catalogue = std::make_shared<Catalogue>();
    catalogue->add({"get_session", "取会话", &id_only_record(), {}});
    catalogue->add({"recent_projects", "最近项目", &limit_only_record(), {}});
    catalogue->add({"add_memory", "加记忆", &no_args_record(), {}});
    return catalogue;
}

// The bridge must stay declared before the session: members are initialized in that order, and the
// session's server is built from the bridge. Both share the one object, so a test can set `answer`
// or read `calls` at any point between requests.
struct Fixture {
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    McpSession session{std::make_shared<McpServer>("tarnlex", bridge, id_catalogue())};

    // A message without a reply fails the expectation and comes back as null JSON, so the caller's
    // key lookups give null and the rest of the test still runs.
    json ask(const std::string& text) {
        auto answer = answer_to(session, text);
        EXPECT_TRUE(answer.has_value()) << text;
        return answer.value_or(json());
    }
    // Null params mean that the message has no "params" key at all, which is how the tables below
    // write a bare request. The id is 7 throughout, so replies can be checked against that number.
    json request(const std::string& method, const json& params = nullptr) {
        json message = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}};
        if (!params.is_null()) message["params"] = params;
        return ask(core::dump_json(message));
    }
};

// Compared as a whole object, so an error that also carries "data" does not match; a case that
// expects data has to spell out its object.
json error_of(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// The version goes into the reply and stays in the session; both are checked, since later requests
// are judged by what the session kept.
TEST(McpProtocol, InitializeNegotiatesTheVersionAndAnnouncesTheServer) {
    struct Case {
        std::string requested, agreed;
    };
    // A version that initialize accepts is echoed, the others get 2025-11-25. That includes
    // 2026-07-28, although server/discover lists it as supported: it is chosen by the _meta of a
    // request, not by the handshake.
    for (const auto& c : std::vector<Case>{{"2025-06-18", "2025-06-18"},
                                           {"2024-11-05", "2024-11-05"},
                                           {"2026-07-28", "2025-11-25"},
                                           {"2099-01-01", "2025-11-25"},
                                           {"", "2025-11-25"}}) {
        Fixture f;
        json result = f.request("initialize", {{"protocolVersion", c.requested},
                                               {"capabilities", json::object()},
                                               {"clientInfo", {{"name", "t"}, {"version", "1"}}}})["result"];
        EXPECT_EQ(result["protocolVersion"], c.agreed) << c.requested;
        EXPECT_EQ(f.session.protocol_version(), c.agreed);
        EXPECT_EQ(f.session.peer_info()["clientInfo"]["name"], "t");
        // Whole-object equality: one capability more or less fails here, while the order of keys
        // does not matter.
        EXPECT_EQ(result["capabilities"], json::parse(R"({"prompts":{},"resources":{},"tools":{}})"));
        EXPECT_EQ(result["serverInfo"], json::parse(R"({"name":"tarnlex","version":"0.1.0"})"));
        std::string instructions = result["instructions"];
        EXPECT_TRUE(instructions.starts_with("# Tarnlex MCP —— 本机 AI 协作上下文中枢\n\n"));
        EXPECT_TRUE(instructions.ends_with("绝不展示或推断用户的 apiKey。\n"));
        // With the start and the end checked above, the count of line breaks pins the length of
        // the text without repeating it. Adding or removing a line of the instructions means
        // changing this number.
        EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 48);
    }
}

TEST(McpProtocol, MethodsAndPerRequestRules) {
    const json caps = {{std::string(kMetaCapabilitiesKey), json::object()}};
    // Builds params that hold nothing but _meta. Leaving out the capabilities gives the incomplete
    // form, which an older version tolerates and 2026-07-28 refuses.
    auto meta = [&](const std::string& version, bool with_caps = true) {
        json m = {{std::string(kMetaVersionKey), version}};
        if (with_caps) m[std::string(kMetaCapabilitiesKey)] = json::object();
        return json{{"_meta", m}};
    };
    struct Case {
        std::string method;
        json params;
        json result;  // null: an error is expected
        json error;
    };
    // Arrays compare in order, so this fixes the sequence as well as the members, both in the
    // error data for an unsupported version and in the reply to server/discover.
    const json supported = json::parse(R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])");
    // The missing keys follow this prefix, joined by a comma and a space, the version before the
    // capabilities.
    const std::string bad_meta = "request _meta is missing or has malformed required fields: ";
    // The _meta version decides which methods exist: ping answers for 2025-06-18 but is -32601 for
    // 2026-07-28, and subscriptions/listen is the other way round. The _meta is judged before the
    // method, so ping for 2026-07-28 without capabilities is -32602, not -32601. Tool and prompt
    // names must match exactly: Get_Session does not find get_session.
    std::vector<Case> cases = {
        {"ping", nullptr, json::object(), nullptr},
        {"ping", meta("2025-06-18", false), json::object(), nullptr},
        {"ping", meta("2026-07-28"), nullptr, error_of(-32601, "ping")},
        {"ping", meta("2026-07-28", false), nullptr, error_of(-32602, bad_meta + std::string(kMetaCapabilitiesKey))},
        {"tools/list", meta("2099-01-01"), nullptr,
         {{"code", -32022},
          {"message", "Unsupported protocol version"},
          {"data", {{"requested", "2099-01-01"}, {"supported", supported}}}}},
        {"server/discover", nullptr, nullptr,
         error_of(-32602, bad_meta + std::string(kMetaVersionKey) + ", " + std::string(kMetaCapabilitiesKey))},
        {"completion/complete", {{"ref", {{"type", "ref/prompt"}, {"name", "resume-last"}}}},
         json::parse(R"({"completion":{"values":[]}})"), nullptr},
        {"logging/setLevel", {{"level", "info"}}, nullptr, error_of(-32601, "logging/setLevel")},
        {"resources/templates/list", nullptr, json::parse(R"({"resourceTemplates":[]})"), nullptr},
        {"resources/subscribe", {{"uri", "tarnlex://dashboard"}}, nullptr, error_of(-32601, "resources/subscribe")},
        {"resources/unsubscribe", meta("2026-07-28"), nullptr, error_of(-32601, "resources/unsubscribe")},
        {"subscriptions/listen", nullptr, nullptr, error_of(-32601, "subscriptions/listen")},
        {"subscriptions/listen", meta("2026-07-28"), json::object(), nullptr},
        {"tasks/get", nullptr, nullptr, error_of(-32601, "tasks/get")},
        {"tasks/cancel", nullptr, nullptr, error_of(-32601, "tasks/cancel")},
        {"no/such", nullptr, nullptr, error_of(-32601, "no/such")},
        {"prompts/get", {{"name", "resume_last"}}, nullptr, error_of(-32602, "未知 prompt: resume_last")},
        {"tools/call", {{"name", "Get_Session"}, {"arguments", {{"id", "s1"}}}}, nullptr,
         error_of(-32602, "tool not found")},
        {"tools/call", {{"name", "get_session"}}, nullptr,
         error_of(-32602, "failed to deserialize parameters: missing field `id`")},
    };
    for (const auto& c : cases) {
        // A new session for each row, so the version or state of one request cannot change the
        // answer to the next.
        Fixture f;
        json answer = f.request(c.method, c.params);
        SCOPED_TRACE(c.method + " " + core::dump_json(c.params));
        EXPECT_EQ(answer["id"], 7);
        // Should the wrong kind of reply come, the looked-up key is absent and reads as null, so
        // the comparison fails and prints what was expected.
        if (c.result.is_null()) EXPECT_EQ(answer["error"], c.error);
        else EXPECT_EQ(answer["result"], c.result);
    }

    // The reply to server/discover holds the long instructions, so it is checked by parts here
    // instead of as a whole in the table.
    Fixture f;
    json discover = f.request("server/discover", meta("2026-07-28"))["result"];
    EXPECT_EQ(discover["supportedVersions"], supported);
    EXPECT_EQ(discover["serverInfo"]["name"], "tarnlex");
    EXPECT_TRUE(discover.contains("instructions"));
    EXPECT_TRUE(f.bridge->calls.empty()) << "nothing of these reaches the host";
    (void)caps;
}

// One session takes the whole series, which also shows that a refused message does not end it: the
// ping at the end still gets its result.
TEST(McpProtocol, MessagesThatAreNotRequests) {
    Fixture f;
    EXPECT_EQ(f.ask("{not json")["error"], error_of(-32700, "Parse error"));
    EXPECT_EQ(f.ask("{not json")["id"], nullptr);
    // A batch is refused as a whole with one error, even though the single element inside would be
    // a good ping.
    EXPECT_EQ(f.ask(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])")["error"]["code"], -32600);
    // Once the text parses to an object with an id, the error carries that id (3, 4 or "a"), so
    // the client can match it. Only the parse error has none to give.
    EXPECT_EQ(f.ask(R"({"id":3,"method":"ping"})"), error_reply(3, -32600, "Invalid Request"));
    EXPECT_EQ(f.ask(R"({"jsonrpc":"2.0","id":4,"method":5})"), error_reply(4, -32600, "Invalid Request"));
    // Params must be an object; positional params in an array are -32602, not the -32600 of a
    // malformed envelope.
    EXPECT_EQ(f.ask(R"({"jsonrpc":"2.0","id":"a","method":"ping","params":[1]})"),
              error_reply("a", -32602, "Invalid params"));
    // Notifications and responses are not answered; the session reads on.
    EXPECT_FALSE(answer_to(f.session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_FALSE(answer_to(f.session, R"({"jsonrpc":"2.0","id":9,"result":{}})"));
    EXPECT_EQ(f.ask(R"({"jsonrpc":"2.0","id":"x","method":"ping"})")["result"], json::object());
}

TEST(McpProtocol, ResourcesGoThroughTheBridge) {
    Fixture f;
    // Plays the host for listing and reading. The listing offers four entries of which two
    // survive: the one without a name and the one that is no object are dropped. Inside a kept
    // entry, the unknown key "extra" and the mimeType that is not a string are left out.
    f.bridge->answer = [](const std::string& method, const json& params) -> BridgeOutcome {
        if (method == "__list_tarnlex_resources")
            return json{{"ok", true},
                        {"data",
                         {{"resources",
                           {{{"uri", "tarnlex://dashboard"}, {"name", "Dashboard 总览"}, {"description", "d"}, {"extra", 1}},
                            {{"uri", "tarnlex://no-name"}},
                            "not an object",
                            {{"uri", "tarnlex://x"}, {"name", "X"}, {"mimeType", 5}}}}}}};
        // A reply without uri, text or mimeType: the session fills in the uri that was asked for
        // and an empty text, and leaves mimeType out.
        if (params["uri"] == "tarnlex://bare") return json{{"ok", true}, {"data", json::object()}};
        // A failure the host reports gets its kind in brackets before the text; a bridge that
        // could not reach the host, as in the next line, gives its text alone. Both become -32603.
        if (params["uri"] == "tarnlex://gone") return json{{"ok", false}, {"kind", "notfound"}, {"error", "没有 E"}};
        if (params["uri"] == "tarnlex://broken") return std::unexpected(std::string("连接主应用失败"));
        return json{{"ok", true}, {"data", {{"uri", "tarnlex://dashboard"}, {"mimeType", "text/markdown"}, {"text", "# 总览"}}}};
    };
    EXPECT_EQ(f.request("resources/list")["result"],
              json::parse(R"({"resources":[{"uri":"tarnlex://dashboard","name":"Dashboard 总览","description":"d"},
                                           {"uri":"tarnlex://x","name":"X"}]})"));
    EXPECT_EQ(f.bridge->calls.at(0).first, "__list_tarnlex_resources");
    EXPECT_EQ(f.bridge->calls.at(0).second, json::object());
    EXPECT_EQ(f.request("resources/read", {{"uri", "tarnlex://dashboard"}})["result"],
              json::parse(R"({"contents":[{"uri":"tarnlex://dashboard","mimeType":"text/markdown","text":"# 总览"}]})"));
    EXPECT_EQ(f.request("resources/read", {{"uri", "tarnlex://bare"}})["result"],
              json::parse(R"({"contents":[{"uri":"tarnlex://bare","text":""}]})"));
    EXPECT_EQ(f.request("resources/read", {{"uri", "tarnlex://gone"}})["error"], error_of(-32603, "[notfound] 没有 E"));
    EXPECT_EQ(f.request("resources/read", {{"uri", "tarnlex://broken"}})["error"], error_of(-32603, "连接主应用失败"));

    // A "resources" that is no array and a reply without data both count as an empty list, not as
    // an error.
    for (const auto& data : {json{{"ok", true}, {"data", {{"resources", "x"}}}}, json{{"ok", true}}}) {
        // The lambda refers to the loop's `data`, so it is good for this iteration only and is
        // replaced in the next.
        f.bridge->answer = [&](const std::string&, const json&) { return BridgeOutcome(data); };
        EXPECT_EQ(f.request("resources/list")["result"], json::parse(R"({"resources":[]})"));
    }
}

// The catalogue adds get_session, recent_projects, add_memory; the listing comes sorted, so
// add_memory is at 0, get_session at 1 and recent_projects at 2.
TEST(McpProtocol, ToolsAreListedByNameAndCalledWithTheirParams) {
    Fixture f;
    json tools = f.request("tools/list")["result"]["tools"];
    // Stops the test here when the count is wrong, before the fixed indexes below are used.
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]["name"], "add_memory");
    EXPECT_EQ(tools[2]["name"], "recent_projects");
    EXPECT_EQ(tools[1]["inputSchema"]["required"], json::array({"id"}));

    f.bridge->answer = [](const std::string&, const json&) { return BridgeOutcome(json{{"ok", true}, {"data", {{"n", 1}}}}); };
    json result = f.request("tools/call", {{"name", "get_session"}, {"arguments", {{"id", "s1"}, {"extra", {1, 2}}}}});
    // The data object becomes one text item, printed as JSON with an indent of two spaces.
    EXPECT_EQ(result["result"], json::parse(R"({"content":[{"type":"text","text":"{\n  \"n\": 1\n}"}],"isError":false})"));
    EXPECT_EQ(f.bridge->calls.back().first, "get_session");
    EXPECT_EQ(f.bridge->calls.back().second, json::parse(R"({"id":"s1"})")) << "the extra key is not sent";
    // An explicit null is kept as a key with null, not dropped.
    f.request("tools/call", {{"name", "recent_projects"}, {"arguments", {{"limit", nullptr}}}});
    EXPECT_EQ(f.bridge->calls.back().second, json::parse(R"({"limit":null})"));
    // A tool whose record has no arguments sends an empty object, whatever the client passed.
    f.request("tools/call", {{"name", "add_memory"}, {"arguments", {{"anything", true}}}});
    EXPECT_EQ(f.bridge->calls.back().second, json::object());
}

// A bridge that answers its calls at once too, when told to.
struct AtOnceBridge : ScriptedBridge {
    // Switched off, the same bridge declines, and the call has to go through call(); that lets one
    // test compare both paths over one script.
    bool at_once = true;
    int answered_at_once = 0;
    // Uses the same `answer` as call() but does not add to `calls`, so that list shows only what
    // took the waiting path. An empty optional tells the session that it has to wait.
    std::optional<ToolResult> call_at_once(const std::string& method, const json& params) override {
        if (!at_once) return std::nullopt;
        ++answered_at_once;
        return render_outcome(answer(method, params));
    }
};

// A tools/call answered at once is the very line the waiting path sends, whatever the bridge
// says; messages that are no such call wait for handle().
TEST(McpProtocol, ACallAnsweredAtOnceIsTheLineTheWaitingPathSends) {
    struct Case {
        std::string what;
        BridgeOutcome outcome;
        std::string message;
    };
    const std::string call_of_get_session = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_session","arguments":{"id":"s1"}}})";
    // The last three rows fail before the host is needed: no such tool, an id that is a number,
    // and text that does not parse. They too must have an answer at once, since the error is
    // already known.
    const std::vector<Case> cases = {
        {"data with quotes, lines, controls and text past ASCII",
         json{{"ok", true}, {"data", {{"title", "a \"b\"\n\tc\x01 会话 😀"}, {"n", 1.5}, {"list", json::array({1, nullptr, false})}}}},
         call_of_get_session},
        {"data of invalid UTF-8", json{{"ok", true}, {"data", {{"title", "bad \xff\xfe end"}}}}, call_of_get_session},
        {"a failure with its kind", json{{"ok", false}, {"kind", "notfound"}, {"error", "会话 s1 不存在"}}, call_of_get_session},
        {"a failure of invalid UTF-8", json{{"ok", false}, {"error", "bad \xc3"}}, call_of_get_session},
        {"no way to the application", std::unexpected(std::string("连接失败")), call_of_get_session},
        {"a text id", json{{"ok", true}, {"data", json::array()}},
         R"({"jsonrpc":"2.0","id":"req-\"1\"","method":"tools/call","params":{"name":"get_session","arguments":{"id":"s1"}}})"},
        {"an unknown tool", json{{"ok", true}}, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})"},
        {"arguments that do not decode", json{{"ok", true}},
         R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_session","arguments":{"id":5}}})"},
        {"no JSON", json{{"ok", true}}, "{not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bridge = std::make_shared<AtOnceBridge>();
        bridge->answer = [&](const std::string&, const json&) { return c.outcome; };
        McpSession session(std::make_shared<McpServer>("tarnlex", bridge, id_catalogue()));
        const auto at_once = session.answer_at_once(core::parse_json_scanned(c.message));
        // The order matters: the first answer is taken with the switch on, and only then is it
        // turned off, so a call in the second run is forced through call().
        bridge->at_once = false;
        const auto waited = answer_to(session, c.message);
        ASSERT_TRUE(at_once.has_value());
        ASSERT_TRUE(waited.has_value());
        // Compares the serialized lines character by character, so a difference in key order,
        // escaping or spacing counts, not just one in meaning.
        EXPECT_EQ(*at_once, reply_line(*waited));
        // The rows with bytes such as \xff\xfe put invalid UTF-8 into the host's data; the line
        // sent out must be valid all the same.
        EXPECT_TRUE(core::is_valid_utf8(*at_once));
        // One for a call that reaches the bridge; a second would mean the host was asked twice for
        // one message.
        EXPECT_LE(bridge->answered_at_once, 1);
    }
    // What must wait, or is no request, is left to handle().
    auto bridge = std::make_shared<AtOnceBridge>();
    McpSession session(std::make_shared<McpServer>("tarnlex", bridge, id_catalogue()));
    // The first message below is a good call and waits only because the bridge now declines it.
    // The others are another method, a notification without id, a wrong jsonrpc, a call without a
    // name, and an unsupported _meta version.
    bridge->at_once = false;
    for (const char* message : {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_session","arguments":{"id":"s1"}}})",
                                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                                R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_session","arguments":{"id":"s1"}}})",
                                R"({"jsonrpc":"1.0","id":1,"method":"tools/call","params":{"name":"get_session","arguments":{"id":"s1"}}})",
                                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"id":"s1"}}})",
                                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_session","_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}}})"})
        EXPECT_FALSE(session.answer_at_once(core::parse_json_scanned(message))) << message;
    // Declining has no side effect: answer_at_once must not start the waiting call itself, or
    // handle() would then send it a second time.
    EXPECT_TRUE(bridge->calls.empty());
}

// A new client waits for initialize only; the catalogue is made once, when a request first needs it.
TEST(McpProtocol, TheCatalogueIsMadeAtItsFirstUse) {
    // Counts runs of the factory, which is passed in place of a finished catalogue. It is captured
    // by reference and therefore declared before the session.
    int made = 0;
    McpSession session(std::make_shared<McpServer>("tarnlex", std::make_shared<ScriptedBridge>(), [&made] {
        ++made;
        return id_catalogue();
    }));
    auto ask = [&](const char* method) { return answer_to(session, core::dump_json(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}})); };
    ask("initialize");
    ask("ping");
    EXPECT_EQ(made, 0);
    EXPECT_EQ((*ask("tools/list"))["result"]["tools"].size(), 3u);
    ask("tools/list");
    EXPECT_EQ(made, 1);
}

// The data is a plain string, so the tool's text is that string as JSON, with its quotes: id "c"
// gives "\"answer c\"".
BridgeOutcome answer_of(const std::string& id) { return json{{"ok", true}, {"data", "answer " + id}}; }

// A bridge whose calls wait until the test releases them, in any order.
struct HeldBridge : McpHostBridge {
    explicit HeldBridge(boost::asio::io_context& io) : io(io) {}
    boost::asio::io_context& io;
    // Keyed by the id argument, so ids in flight must differ: a second call with the same id would
    // take the first one's place, and the test could no longer release the first.
    std::map<std::string, std::shared_ptr<boost::asio::steady_timer>> held;

    // The timer is set to the end of time and serves as a gate: only cancel() ends the wait. The
    // resulting error goes into `ec` instead of being thrown, so the coroutine goes on to its
    // answer. The map and the coroutine share the timer, so cancelling it after the call has ended
    // is harmless.
    boost::asio::awaitable<BridgeOutcome> call(std::string, json params) override {
        auto timer = std::make_shared<boost::asio::steady_timer>(io, boost::asio::steady_timer::time_point::max());
        std::string id = params["id"];
        held[id] = timer;
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return answer_of(id);
    }
};

TEST(McpProtocol, OverlappingCallsAnswerTheirOwnRequestsAndCancelledOnesStaySilent) {
    boost::asio::io_context io;
    auto bridge = std::make_shared<HeldBridge>(io);
    McpSession session(std::make_shared<McpServer>("tarnlex", bridge, id_catalogue()));
    std::vector<json> answers;
    auto send = [&](int id, const std::string& arg) {
        json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", {{"name", "get_session"}, {"arguments", {{"id", arg}}}}}};
        // Answers are collected in the order in which requests finish. An empty optional means
        // that the session sends nothing for this request.
        boost::asio::co_spawn(io, session.handle(message), [&](std::exception_ptr e, std::optional<json> answer) {
            ASSERT_FALSE(e);
            if (answer) answers.push_back(*answer);
        });
    };
    send(1, "a");
    send(2, "b");
    send(3, "c");
    send(4, "d");
    // poll() runs what is ready and returns; run() would block here, because the held timers do
    // not expire.
    io.poll();
    ASSERT_EQ(bridge->held.size(), 4u) << "all four calls are at the host at once";
    // Only queued here; it runs in the first poll of the loop below, well before "d" is released
    // in third place.
    boost::asio::co_spawn(io, session.handle_text(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})"),
                          boost::asio::detached);
    for (const char* id : {"c", "a", "d", "b"}) {
        bridge->held[id]->cancel();
        io.poll();
    }
    ASSERT_EQ(answers.size(), 3u);
    std::vector<std::pair<int, std::string>> got;
    for (const auto& a : answers) got.emplace_back(a["id"].get<int>(), a["result"]["content"][0]["text"].get<std::string>());
    // Released as c, a, d, b, answered as 3, 1, 2: the replies follow the release order, each with
    // the text of its own request, and the cancelled 4 is missing although its call was released
    // too.
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{3, "\"answer c\""}, {1, "\"answer a\""}, {2, "\"answer b\""}}));
}

}  // namespace
}  // namespace tarnlex::mcp_server
