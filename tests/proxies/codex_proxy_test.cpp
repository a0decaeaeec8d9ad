// The Codex proxy: Responses requests translated to Chat Completions, answers translated back as
// one object or as numbered Responses events (live or replayed), and every failure ending.
#include <gtest/gtest.h>

#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/json_utils.h"
#include "core/text.h"
#include "http/client.h"
#include "proxies/codex/proxy.h"
#include "proxies/codex/stream.h"
#include "proxies/codex/translate.h"
#include "proxies/sse_events.h"
#include "support/eventually.h"
#include "support/http_stub.h"
#include "support/ports.h"

namespace tarnlex::proxies::codex {
namespace {

using nlohmann::json;
using proxies::sse_test::events_of;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

json as_json(std::string_view text) { return core::parse_json_or_throw(text); }


std::vector<std::string> types_of(const std::vector<std::pair<std::string, json>>& events) {
    std::vector<std::string> out;
    for (const auto& [type, data] : events) out.push_back(type);
    return out;
}

// No event lines here: the upstream speaks Chat Completions, whose stream is made of data lines
// alone.
std::string sse(const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) out += "data: " + p + "\n\n";
    return out;
}

// The comparison is on the whole body, so a field that is not carried over, such as store or the
// reasoning effort, would fail its row if it slipped through.
TEST(CodexTranslate, RequestsBecomeChatCompletions) {
    struct Case {
        const char* what;
        const char* request;
        const char* body;  // what goes upstream
    };
    // What the rows fix beyond their names: developer messages become system ones; image parts and
    // reasoning items are dropped; a call without arguments gets "{}"; a flat tool is wrapped in a
    // "function" object while one already wrapped goes through as it is; max_output_tokens turns
    // into max_tokens; stream_options is added only in the row that streams, so that the upstream
    // reports its token counts there too.
    const Case cases[] = {
        {"instructions, a developer message, joined parts, a call and its output",
         R"({"model":"m","stream":true,"instructions":"Be brief.","input":[
              {"type":"message","role":"developer","content":"Rules."},
              {"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"},{"type":"input_image"}]},
              {"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},
              {"type":"function_call_output","call_id":"c1","output":"file"},
              {"type":"reasoning","summary":[]}],"reasoning":{"effort":"high"}})",
         R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"system","content":"Rules."},{"role":"user","content":"ab"},
              {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}}]},
              {"role":"tool","tool_call_id":"c1","content":"file"}],"stream":true,"stream_options":{"include_usage":true}})"},
        {"two calls in a row stay apart; an object output is sent as its JSON; the id stands in for call_id",
         R"({"stream":false,"input":[{"type":"function_call","id":"x","name":"a"},{"type":"function_call","call_id":"y","name":"b","arguments":"{}"},
              {"type":"function_call_output","call_id":"y","output":{"ok":true}}]})",
         R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"x","type":"function","function":{"name":"a","arguments":"{}"}}]},
              {"role":"assistant","content":null,"tool_calls":[{"id":"y","type":"function","function":{"name":"b","arguments":"{}"}}]},
              {"role":"tool","tool_call_id":"y","content":"{\"ok\":true}"}],"stream":false})"},
        {"tools of both shapes, others dropped; tool choice; copied fields",
         R"({"stream":false,"input":"hi","tools":[{"type":"function","name":"f","parameters":{"type":"object"}},{"type":"web_search"},
              {"type":"function","function":{"name":"g"}},{"description":"no name"}],
              "tool_choice":{"type":"function","name":"f"},"max_output_tokens":512,"temperature":0.5,"top_p":1,"parallel_tool_calls":false,"store":true})",
         R"({"messages":[{"role":"user","content":"hi"}],"stream":false,"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}},
              {"type":"function","function":{"name":"g"}}],"tool_choice":{"type":"function","function":{"name":"f"}},
              "max_tokens":512,"temperature":0.5,"top_p":1,"parallel_tool_calls":false})"},
        {"only foreign tools: no tools key; other tool choices as given",
         R"({"stream":false,"tools":[{"type":"web_search"}],"tool_choice":"required"})",
         R"({"messages":[],"stream":false,"tool_choice":"required"})"},
    };
    for (const auto& c : cases) {
        const json request = as_json(c.request);
        const json* stream = request.contains("stream") ? &request["stream"] : nullptr;
        EXPECT_EQ(chat_request_body(request, stream && stream->get<bool>()), as_json(c.body)) << c.what;
    }
}

TEST(CodexTranslate, AnswersBecomeResponsesObjects) {
    // The second call lacks id, name and arguments, and the second choice must have no effect, as
    // only the first is translated.
    const json answer = as_json(R"({"model":"qwen","choices":[{"message":{"content":"Hi","tool_calls":[
        {"id":"call_1","function":{"name":"shell","arguments":"{\"a\":1}"}},{"function":{}}]}},{"message":{"content":"ignored"}}],
        "usage":{"prompt_tokens":7,"completion_tokens":3}})");
    const json response = chat_to_response(answer, "asked", "resp_1", 1700000000);
    EXPECT_EQ(response["id"], "resp_1");
    EXPECT_EQ(response["created_at"], 1700000000);
    EXPECT_EQ(response["status"], "completed");
    // The model the upstream names wins over the one asked for; "asked" shows up only in the next
    // answer, which names none.
    EXPECT_EQ(response["model"], "qwen");
    // No total was reported, so it is the sum, 7 + 3 = 10.
    EXPECT_EQ(response["usage"], as_json(R"({"input_tokens":7,"input_tokens_details":{"cached_tokens":0},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":10})"));
    // One message and two calls: the call without id or name still takes its place, with "" and
    // "{}" filled in.
    ASSERT_EQ(response["output"].size(), 3u);
    EXPECT_EQ(response["output"][0]["content"], as_json(R"([{"type":"output_text","text":"Hi","annotations":[]}])"));
    EXPECT_TRUE(response["output"][0]["id"].get<std::string>().starts_with("msg_"));
    EXPECT_EQ(response["output"][1]["call_id"], "call_1");
    EXPECT_EQ(response["output"][1]["arguments"], "{\"a\":1}");
    EXPECT_TRUE(response["output"][1]["id"].get<std::string>().starts_with("fc_"));
    EXPECT_EQ(response["output"][2]["arguments"], "{}");
    EXPECT_EQ(response["output"][2]["call_id"], "");
    // The prefix "fc_" and 32 more characters, 35 in all; the id is made up during translation, so
    // only its shape can be checked.
    EXPECT_EQ(response["output"][1]["id"].get<std::string>().size(), 3u + 32u);

    // With no choices the result is still a full response object, with empty output and zeroed
    // usage.
    const json bare = chat_to_response(as_json(R"({"choices":[]})"), "asked", "resp_2", 1);
    EXPECT_EQ(bare["model"], "asked");
    EXPECT_EQ(bare["output"], json::array());
    EXPECT_EQ(bare["usage"], as_json(R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"));
    // The reported total of 9 is kept although 2 + 3 is 5: a sum is worked out only when the
    // upstream gives none.
    const json reported = as_json(R"({"prompt_tokens":2,"completion_tokens":3,"total_tokens":9,"prompt_tokens_details":{"cached_tokens":1},
        "completion_tokens_details":{"reasoning_tokens":2}})");
    EXPECT_EQ(map_usage(&reported), as_json(R"({"input_tokens":2,"input_tokens_details":{"cached_tokens":1},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":9})"));

    // Reasoning first as a reasoning item; a choice cut at the length limit is incomplete.
    const json cut = chat_to_response(as_json(R"({"choices":[{"finish_reason":"length","message":{"content":"Hal","reasoning_content":"Plan"}}]})"),
                                      "asked", "resp_3", 1);
    EXPECT_EQ(cut["status"], "incomplete");
    EXPECT_EQ(cut["incomplete_details"], as_json(R"({"reason":"max_output_tokens"})"));
    ASSERT_EQ(cut["output"].size(), 2u);
    EXPECT_EQ(cut["output"][0]["type"], "reasoning");
    EXPECT_EQ(cut["output"][0]["summary"], as_json(R"([{"type":"summary_text","text":"Plan"}])"));
    EXPECT_EQ(cut["output"][1]["status"], "incomplete");
    // The replay takes its last event from the response's status, so a cut answer does not end in
    // response.completed.
    EXPECT_EQ(events_of(stream_state_events(cut)).back().first, "response.incomplete");
}

// Shows the order a caller has to keep: opening, feed until it stops returning More, then closing.
// The sequence numbers run on through all three, which is why their output is joined before it is
// checked.
TEST(CodexStream, TextDeltasAreNumberedInOrderAndClosed) {
    CodexStreamTranslator t("resp_x", 5, "m");
    std::string out = t.opening();
    // The usage comes in a chunk with no choices, and a delta follows [DONE]; that "late" text
    // must not reach the output.
    const std::string upstream = sse({R"({"choices":[{"delta":{"role":"assistant","content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"}}]})",
                                      R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})", "[DONE]", R"({"choices":[{"delta":{"content":"late"}}]})"});
    // In pieces of three bytes: lines and characters cut anywhere.
    CodexStreamTranslator::Feed ending = CodexStreamTranslator::Feed::More;
    for (std::size_t i = 0; i < upstream.size() && ending == CodexStreamTranslator::Feed::More; i += 3)
        ending = t.feed(std::string_view(upstream).substr(i, 3), out);
    ASSERT_EQ(ending, CodexStreamTranslator::Feed::Done);
    out += t.closing();
    const auto events = events_of(out);
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                                          "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
                                                          "response.output_text.done", "response.content_part.done", "response.output_item.done",
                                                          "response.completed"}));
    // Numbered 0 to 9 without a gap, across the calls that produced them.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].second["sequence_number"], i);
    EXPECT_EQ(events[0].second["response"]["status"], "in_progress");
    EXPECT_EQ(events[5].second["delta"], "lo");
    EXPECT_EQ(events[6].second["text"], "Hello");
    const json& done = events[9].second["response"];
    EXPECT_EQ(done["output"][0]["content"][0]["text"], "Hello");
    EXPECT_EQ(done["usage"], as_json(R"({"input_tokens":4,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":6})"));
    // A client ties deltas to the finished item by this id, so it must be the same in the deltas
    // and in the final output.
    EXPECT_EQ(events[4].second["item_id"], done["output"][0]["id"]);
}

TEST(CodexStream, ALongTextIsRepeatedWholeInEveryClosingEvent) {
    // Deltas with characters to escape and multi-byte ones, far more than one block of the kept
    // text and one slice of the closing: every closing event carries the whole text.
    CodexStreamTranslator t("resp_x", 5, "m");
    std::string out = t.opening();
    std::string whole;
    // A piece is 64 bytes plus the digits of i, so 12000 of them make 768000 + 48890 = 816890
    // bytes, a little above the 786432 checked below. Taking three bytes off the sentence would
    // already fall short.
    for (int i = 0; i < 12000; ++i) {
        const std::string piece = "part " + std::to_string(i) + " \"quoted\" \\ 狐狸\n\ttabbed and more words to fill the line ";
        whole += piece;
        json chunk;
        chunk["choices"] = json::array({json{{"delta", json{{"content", piece}}}}});
        ASSERT_EQ(t.feed(sse({chunk.dump()}), out), CodexStreamTranslator::Feed::More);
    }
    // Guards the test's own premise: with less text the closing checks could pass without crossing
    // the border of a block or slice.
    ASSERT_GT(whole.size(), 3u * 256 * 1024);
    ASSERT_EQ(t.feed(sse({"[DONE]"}), out), CodexStreamTranslator::Feed::Done);
    std::size_t pieces = 0;
    std::string closing;
    // This form of closing hands its output to a callback in pieces; returning true asks for the
    // next one.
    t.closing([&](std::string_view piece) {
        ++pieces;
        closing += piece;
        return true;
    });
    // The closing has four events with the text in each, so more than 12 pieces means more than
    // three per event on average.
    EXPECT_GT(pieces, 4u * 3);
    const auto events = events_of(closing);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].second["text"], whole);
    EXPECT_EQ(events[1].second["part"]["text"], whole);
    EXPECT_EQ(events[2].second["item"]["content"][0]["text"], whole);
    EXPECT_EQ(events[3].second["response"]["output"][0]["content"][0]["text"], whole);
}

// Output indexes follow first appearance: the call comes before any text, so it takes 0 and the
// message 1.
TEST(CodexStream, ToolCallsTakeOutputIndexesInOrderOfAppearance) {
    CodexStreamTranslator t("resp_x", 5, "m");
    std::string out = t.opening();
    // Only the first fragment carries the id and name; later ones are matched by the call's index,
    // and the three argument pieces join to {"cmd":"ls"}.
    ASSERT_EQ(t.feed(sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"shell","arguments":"{\"c"}}]}}]})",
                          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"md\":"}}]}}]})",
                          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]}}]})",
                          R"({"choices":[{"delta":{"content":"Done."}}]})", "[DONE]"}),
                     out),
              CodexStreamTranslator::Feed::Done);
    out += t.closing();
    const auto events = events_of(out);
    // The closing events do not follow the indexes: the message's done events come first, then the
    // call's. The final output list is ordered by index again.
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                                          "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                                                          "response.function_call_arguments.delta", "response.output_item.added",
                                                          "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                                                          "response.content_part.done", "response.output_item.done",
                                                          "response.function_call_arguments.done", "response.output_item.done", "response.completed"}));
    EXPECT_EQ(events[2].second["output_index"], 0);
    EXPECT_EQ(events[2].second["item"]["call_id"], "call_1");
    EXPECT_EQ(events[6].second["output_index"], 1);
    EXPECT_EQ(events[12].second["arguments"], "{\"cmd\":\"ls\"}");
    const json& output = events.back().second["response"]["output"];
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0]["type"], "function_call");
    EXPECT_EQ(output[1]["type"], "message");
    EXPECT_EQ(events.back().second["response"]["usage"], as_json(R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"));
}

// A finished object goes out as the event sequence of a live stream, with the whole text in a
// single delta, so a client that asked for a stream needs no second way of reading.
TEST(CodexStream, ReplayOfAWholeObject) {
    const json response = chat_to_response(as_json(R"({"choices":[{"message":{"content":"All of it","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})"),
                                           "m", "resp_r", 9);
    const auto events = events_of(stream_state_events(response));
    // Unlike the live streams above, one item is opened and closed before the next begins.
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                                          "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                                                          "response.content_part.done", "response.output_item.done", "response.output_item.added",
                                                          "response.function_call_arguments.delta", "response.function_call_arguments.done",
                                                          "response.output_item.done", "response.completed"}));
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].second["sequence_number"], i);
    EXPECT_EQ(events[4].second["delta"], "All of it");
    EXPECT_EQ(events[8].second["output_index"], 1);
    EXPECT_EQ(events.back().second["response"]["output"], response["output"]);
    // An empty object still yields a readable opening, with "resp_0" in place of the missing id.
    EXPECT_EQ(events_of(stream_state_events(json::object()))[0].second["response"]["id"], "resp_0");
}

// The Codex proxy on a free port (the offset is chosen to reach it), so tests run side by side.
struct CodexProxyOnFreePort {
    // Must be declared before proxy, whose initializer reads it: members are initialized in
    // declaration order.
    std::uint16_t port = tarnlex::testing::free_loopback_port();
    // The proxy listens on 15700 plus the offset. For a port below that the difference is negative
    // and the cast wraps: 10000 gives 59836, and 15700 + 59836 is 10000 again in 16 bits.
    CodexChatProxy proxy{static_cast<std::uint16_t>(port - 15700)};

    http::Response post(const std::string& body, http::Headers headers = {}) const {
        http::Request req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/responses";
        req.body = body;
        req.headers = std::move(headers);
        req.headers.emplace_back("Content-Type", "application/json");
        auto res = http::send(req);
        EXPECT_TRUE(res) << res.error().message;
        // A failed request is already recorded as a test failure; the empty Response lets the
        // caller's own checks still run.
        return res ? *res : http::Response{};
    }
};

// The message of an error answer typed as the OpenAI API types it for the status.
std::string error_message(const http::Response& res) {
    const json body = core::parse_json(res.body);
    const std::string type = res.status == 429 ? "requests" : res.status >= 500 ? "server_error" : "invalid_request_error";
    EXPECT_EQ(body.is_object() ? body["error"].value("type", "") : "", type) << res.body;
    // An answer that is not a JSON object comes back behind a marker, so the caller's comparison
    // fails and shows what arrived.
    return body.is_object() ? body["error"].value("message", "") : "<not json> " + res.body;
}

TEST(CodexProxy, WholeStreamedAndReplayedAnswers) {
    const std::string chat_answer = R"({"model":"qwen","choices":[{"message":{"content":"Hi"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";
    const std::string chat_stream = sse({R"({"choices":[{"delta":{"content":"Hi"}}]})", "[DONE]"});
    HttpStub stub([&](const StubRequest& r) {
        const json body = core::parse_json(r.body);
        // The stub streams only when asked to, and never for the model "whole": that name stands
        // for an upstream that answers a streaming request with one JSON object. The mixed case
        // and the charset in the event-stream type must not keep the proxy from recognizing it.
        if (body["stream"] == true && body["model"] != "whole")
            return StubResponse{200, chat_stream, {{"Content-Type", "Text/Event-Stream; charset=utf-8"}}};
        return StubResponse{200, chat_answer, {{"Content-Type", "application/json"}}};
    });
    CodexProxyOnFreePort p;
    // Before any start the port is known already and upstream is null. Both sides are ordered
    // JSON, so the order of the keys counts as well.
    EXPECT_EQ(to_json(p.proxy.status()), nlohmann::ordered_json::parse(R"({"running":false,"port":)" + std::to_string(p.port) + R"(,"upstream":null})"));
    // Surrounding blanks and trailing slashes are removed, so that appending /chat/completions
    // gives no double slash.
    ASSERT_EQ(p.proxy.configure_and_start(" " + stub.base_url() + "/v1// ").value(), p.port);
    EXPECT_EQ(p.proxy.status().upstream, stub.base_url() + "/v1");

    const auto whole = p.post(R"({"model":"asked","stream":false,"input":"hi"})", {{"Authorization", "Bearer sk-caller"}, {"X-Other", "no"}});
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(as_json(whole.body)["model"], "qwen");
    const auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    // The caller's Authorization is passed on to the upstream, while its X-Other is not; the
    // stub's header names are looked up in lower case.
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer sk-caller");
    EXPECT_EQ(seen[0].headers.count("x-other"), 0u);

    // Without "stream" the answer is one object, as with "stream": false.
    const auto unasked = p.post(R"({"model":"asked","input":"hi"})");
    ASSERT_EQ(unasked.status, 200) << unasked.body;
    EXPECT_EQ(as_json(unasked.body)["object"], "response");
    // The upstream gets an explicit false even when the caller left the key out.
    EXPECT_EQ(core::parse_json(stub.requests().back().body)["stream"], false);

    const auto live = p.post(R"({"model":"asked","stream":true,"input":"hi"})");
    ASSERT_EQ(live.status, 200);
    const auto live_events = events_of(live.body);
    EXPECT_EQ(live_events.back().first, "response.completed");
    EXPECT_EQ(live_events.back().second["response"]["output"][0]["content"][0]["text"], "Hi");

    const auto replayed = p.post(R"({"model":"whole","stream":true,"input":"hi"})");
    ASSERT_EQ(replayed.status, 200);
    const auto replay_events = events_of(replayed.body);
    EXPECT_EQ(replay_events.size(), 9u);
    EXPECT_EQ(replay_events.back().second["response"]["model"], "qwen");
}

TEST(CodexProxy, FailuresBeforeAndFromTheUpstream) {
    // The stub reads these two by reference at every request, so the test changes the upstream's
    // answer between posts without starting another stub.
    std::string answer_body;
    int answer_status = 200;
    HttpStub stub([&](const StubRequest&) { return StubResponse{answer_status, answer_body, {}}; });
    CodexProxyOnFreePort p;
    // Starting works without an upstream; it is the request that is turned down, with 503.
    ASSERT_TRUE(p.proxy.start());
    const auto unconfigured = p.post("{}");
    EXPECT_EQ(unconfigured.status, 503);
    EXPECT_EQ(error_message(unconfigured), "Codex 代理未配置上游");

    // Configures the proxy while it is running: the same instance moves from no upstream to the
    // stub, and later to a port nobody listens on.
    ASSERT_TRUE(p.proxy.configure_and_start(stub.base_url()));
    const auto bad = p.post("{not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(error_message(bad).starts_with("请求体不是合法 JSON: ")) << bad.body;
    // Bad JSON is answered by the proxy itself, before anything is sent upstream.
    EXPECT_EQ(stub.requests().size(), 0u);

    answer_status = 429;
    // The upstream's error text is cut to 800 characters plus an ellipsis, so 200 of these 1000
    // are lost, while its status 429 is passed on.
    answer_body = std::string(1000, 'e');
    const auto limited = p.post(R"({"stream":false})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(error_message(limited), "上游返回 429: " + std::string(800, 'e') + "…");

    answer_status = 200;
    answer_body = "<html>";
    const auto garbage = p.post(R"({"stream":false})");
    EXPECT_EQ(garbage.status, 502);
    EXPECT_TRUE(error_message(garbage).starts_with("上游响应不是合法 JSON: ")) << garbage.body;

    ASSERT_TRUE(p.proxy.configure_and_start("http://127.0.0.1:" + std::to_string(tarnlex::testing::free_loopback_port())));
    const auto refused = p.post(R"({"stream":false})");
    EXPECT_EQ(refused.status, 502);
    EXPECT_TRUE(error_message(refused).starts_with("上游请求失败: ")) << refused.body;
}

// An upstream that answers one streamed request with the lines the test sends, when it sends
// them: the test sees what reaches the client while the upstream still holds its stream open.
class HeldUpstream {
public:
    ~HeldUpstream() {
        if (peer_ >= 0) ::close(peer_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

    // Takes the proxy's request and sends the head of an event stream that ends with the
    // connection; every wait on the connection is bounded.
    bool answer_head() {
        // Waits for the proxy to connect, so the client's request has to be under way in another
        // thread.
        peer_ = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (peer_ < 0) return false;
        // 30 seconds for a single recv or send: a proxy that stops reading or writing fails the
        // test rather than hanging it.
        const timeval bound{30, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(peer_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        std::string request;
        char piece[4096];
        std::size_t head_end = std::string::npos;
        // Reads until the head and the whole body are in. The head check comes first and
        // short-circuits, so body_length sees complete header lines. With the head ending at 100
        // and a length of 50, reading goes on until 154 bytes have come, 4 of them the blank
        // line's.
        while ((head_end = request.find("\r\n\r\n")) == std::string::npos || request.size() < head_end + 4 + body_length(request)) {
            const ssize_t n = ::recv(peer_, piece, sizeof piece, 0);
            if (n <= 0) return false;
            request.append(piece, static_cast<std::size_t>(n));
        }
        // With no Content-Length the body lasts until the connection closes, which lets the test
        // decide when the stream ends.
        return send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    }
    // False once the proxy has closed its end.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the test process. A send may also take only part of the bytes,
            // hence the loop.
            const ssize_t n = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void end() {
        ::close(peer_);
        // Keeps the destructor from closing the same number again, which by then might belong to
        // another descriptor.
        peer_ = -1;
    }

private:
    static std::size_t body_length(const std::string& request) {
        // Header names are case-insensitive; lowering ASCII letters keeps positions, so the offset
        // found in the copy fits the original.
        const auto at = core::ascii_lower(request).find("content-length:");
        // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
        // line's end. A request without the header counts as having no body.
        return at == std::string::npos ? 0 : std::stoul(request.substr(at + 15));
    }

    tarnlex::testing::LoopbackListener listener_;
    int peer_ = -1;
};

// A delta goes to the client as soon as its line came, while the upstream holds the rest back;
// a client that leaves mid-answer stops the proxy reading the upstream, whose connection closes.
TEST(CodexProxy, EachDeltaReachesTheClientAtOnceAndAClientThatLeavesEndsTheUpstreamRead) {
    const std::string delta = R"(data: {"choices":[{"delta":{"content":"Par"}}]})" "\n\n";
    for (const bool client_leaves : {false, true}) {
        HeldUpstream upstream;
        CodexProxyOnFreePort p;
        ASSERT_TRUE(p.proxy.configure_and_start(upstream.base_url()));
        std::mutex mutex;
        std::string received;
        // Matches only the translated event: in the upstream's own line an object follows "delta",
        // not a string.
        auto delta_seen = [&] {
            std::lock_guard lock(mutex);
            return received.find("\"delta\":\"Par\"") != std::string::npos;
        };
        // The client needs its own thread, as its request does not return until the answer ends,
        // while this thread plays the upstream.
        std::thread client([&] {
            http::Request req;
            req.method = "POST";
            req.url = "http://127.0.0.1:" + std::to_string(p.port) + "/v1/responses";
            req.body = R"({"stream":true,"input":"hi"})";
            req.headers = {{"Content-Type", "application/json"}};
            http::StreamHandlers keep{[](long status, const http::Headers&) { return status == 200; }, [&](std::string_view bytes) {
                                          std::lock_guard lock(mutex);
                                          received.append(bytes);
                                          // Returning false drops the connection; the leaving
                                          // client does so as soon as the first delta is in
                                          // received.
                                          return !client_leaves || received.find("\"delta\":\"Par\"") == std::string::npos;
                                      }};
            (void)http::stream(req, std::chrono::seconds(30), keep);
        });
        ASSERT_TRUE(upstream.answer_head()) << client_leaves;
        ASSERT_TRUE(upstream.send(delta)) << client_leaves;
        // Checked while the upstream has neither sent [DONE] nor closed, so a proxy that gathered
        // the whole answer first would fail here.
        EXPECT_TRUE(tarnlex::testing::eventually(delta_seen)) << client_leaves;
        if (client_leaves) {
            // Lines keep coming; the proxy's next writes find the client gone and it hangs up.
            bool open = true;
            // A write can still succeed after the other end has closed, so sending repeats until
            // one fails. The bound ends the loop if the proxy never hangs up.
            for (int i = 0; open && i < 1'000'000; ++i) open = upstream.send(delta);
            EXPECT_FALSE(open);
        } else {
            ASSERT_TRUE(upstream.send("data: [DONE]\n\n"));
            upstream.end();
        }
        client.join();
        if (!client_leaves) {
            EXPECT_EQ(events_of(received).back().first, "response.completed");
        }
    }
}

TEST(CodexProxy, EveryAbnormalEndingGivesResponseFailed) {
    struct Case {
        const char* what;
        // Raw bytes, not built by sse(), so that a row can leave out the final newline.
        std::string upstream;
        const char* message;
    };
    const std::string text = R"(data: {"choices":[{"delta":{"content":"Par"}}]})" "\n\n";
    // The last row does contain [DONE], but a line without its newline is not read, so it counts
    // as a stream without one.
    const Case cases[] = {
        {"an error object", text + R"(data: {"error":{"message":"overloaded"}})" "\n\n", "上游返回错误: overloaded"},
        {"no [DONE]", text, "上游流未以 [DONE] 结束"},
        {"a last line without its newline", text + "data: [DONE]", "上游流未以 [DONE] 结束"},
    };
    for (const auto& c : cases) {
        HttpStub stub([&](const StubRequest&) { return StubResponse{200, c.upstream, {{"Content-Type", "text/event-stream"}}}; });
        CodexProxyOnFreePort p;
        ASSERT_TRUE(p.proxy.configure_and_start(stub.base_url()));
        const auto res = p.post(R"({"stream":true,"input":"hi"})");
        // The failure is told inside the stream, so the HTTP status is still 200.
        ASSERT_EQ(res.status, 200) << c.what;
        const auto events = events_of(res.body);
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.back().first, "response.failed") << c.what;
        EXPECT_EQ(events.back().second["response"]["error"]["message"], c.message) << c.what;
        // response.failed must be the only ending: a client that saw response.completed as well
        // could take the partial text for a full answer.
        for (const auto& [type, data] : events) EXPECT_NE(type, "response.completed") << c.what;
    }
}

}  // namespace
}  // namespace tarnlex::proxies::codex
