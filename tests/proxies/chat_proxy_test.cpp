// The Anthropic-chat proxy end to end: Messages requests in over loopback, a Chat Completions
// stub upstream; whole and streamed answers, every failure ending, and who may spend the key.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "core/json_utils.h"
#include "http/client.h"
#include "proxies/anthropic_chat/proxy.h"
#include "proxies/anthropic_chat/stream.h"
#include "support/http_stub.h"
#include "support/ports.h"

namespace tarnlex::proxies::anthropic_chat {
namespace {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-profile-key-0123456789";

// A proxy on a free port (the offset is chosen to reach it), so tests run side by side.
struct ChatProxyOnFreePort {
    // Must come before proxy, whose initialiser reads it.
    std::uint16_t port = tarnlex::testing::free_loopback_port();
    // The cast wraps for ports below 15900: port 10000 gives 59636, and adding 15900 modulo 65536
    // leads back to 10000.
    AnthropicChatProxy proxy{static_cast<std::uint16_t>(port - 15900)};
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Sends the configured key unless the caller passes other headers; an empty list sends no key
    // at all. A transport failure is recorded as a test failure and gives an empty response, so
    // the caller's own checks still run.
    http::Response post(const std::string& path, const std::string& body, http::Headers headers = {{"x-api-key", kKey}}) const {
        http::Request req;
        req.method = "POST";
        req.url = url(path);
        req.body = body;
        req.headers = std::move(headers);
        req.headers.emplace_back("Content-Type", "application/json");
        auto res = http::send(req);
        EXPECT_TRUE(res) << res.error().message;
        return res ? *res : http::Response{};
    }
};

json as_json(std::string_view text) { return core::parse_json_or_throw(text); }

std::string error_message(const http::Response& res) {
    const json body = core::parse_json(res.body);
    // A body that is not a JSON object is returned with a marker, so a failed comparison shows
    // what really came back.
    return body.is_object() ? body["error"].value("message", "") : "<not json> " + res.body;
}

// The usage numbers are traced through the conversion: 5 prompt tokens must come out as
// input_tokens and 2 completion tokens as output_tokens.
const std::string kChatAnswer =
    R"({"id":"chatcmpl-9","choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"Hello!"}}],"usage":{"prompt_tokens":5,"completion_tokens":2}})";

TEST(ChatProxy, WholeAnswersAndWhatGoesUpstream) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, kChatAnswer, {{"Content-Type", "application/json"}}}; });
    ChatProxyOnFreePort p;
    // The trailing slash and the spaces around the model are deliberate: the checks below expect
    // both to be gone.
    ASSERT_EQ(p.proxy.configure_and_start(stub.base_url() + "/", " gpt-4o ", kKey).value(), p.port);

    const auto res = p.post("/v1/messages?beta=true", R"({"model":"claude-x","stream":false,"max_tokens":64,"messages":[{"role":"user","content":"Hi"}]})");
    ASSERT_EQ(res.status, 200) << res.body;
    const json message = as_json(res.body);
    // The caller gets back the model name it asked for, although the upstream was sent "gpt-4o".
    EXPECT_EQ(message["model"], "claude-x");
    EXPECT_EQ(message["content"], as_json(R"([{"type":"text","text":"Hello!"}])"));
    EXPECT_EQ(message["usage"], as_json(R"({"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":0})"));

    const auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    // "/v1" is added to a base address that lacks it, and the caller's "?beta=true" is not passed
    // on.
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].headers.at("authorization"), std::string("Bearer ") + kKey);
    // An exact text comparison works because nlohmann::json writes object keys in sorted order:
    // max_tokens, messages, model, stream.
    EXPECT_EQ(seen[0].body, R"({"max_tokens":64,"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4o","stream":false})");

    // A streaming request the upstream answers with one JSON document is replayed as a stream.
    const auto replayed = p.post("/v1/messages", R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"Hi"}]})");
    ASSERT_EQ(replayed.status, 200);
    // The second request upstream still asks for a stream; it is the stub that answers with a
    // plain document.
    EXPECT_EQ(core::parse_json(stub.requests()[1].body)["stream"], true);
    const json converted = as_json(res.body);
    EXPECT_TRUE(replayed.body.starts_with("event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_"));
    EXPECT_NE(replayed.body.find(R"("delta":{"text":"Hello!","type":"text_delta"})"), std::string::npos);
    EXPECT_TRUE(replayed.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));

    // Eight characters of system text are counted as two tokens.
    EXPECT_EQ(p.post("/v1/messages/count_tokens", R"({"system":"12345678"})").body, R"({"input_tokens":2})");
    const auto status = p.proxy.status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.upstream, stub.base_url() + "/v1");
    EXPECT_EQ(status.model, "gpt-4o");
}

// Wrong credentials get 401, while a foreign Host or an Origin header gets 403 even with the right
// key.
TEST(ChatProxy, OnlyTheKeyHolderOnThisMachineSpendsTheKey) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, kChatAnswer, {}}; });
    ChatProxyOnFreePort p;
    ASSERT_TRUE(p.proxy.configure_and_start(stub.base_url(), "m", kKey));
    const std::string body = R"({"stream":false,"messages":[]})";
    const std::string port = std::to_string(p.port);
    struct Case {
        const char* what;
        http::Headers headers;
        int status;
    };
    // The wrong keys are near misses: one digit changed, a prefix, and one character too many. A
    // comparison that looked at just part of the key would let one of them through.
    const std::vector<Case> cases = {
        {"x-api-key", {{"x-api-key", kKey}}, 200},
        {"bearer", {{"Authorization", std::string("Bearer ") + kKey}}, 200},
        {"no key", {}, 401},
        {"wrong key", {{"x-api-key", "sk-profile-key-0123456788"}}, 401},
        {"prefix of the key", {{"x-api-key", "sk-profile"}}, 401},
        {"key with more", {{"Authorization", std::string("Bearer ") + kKey + "x"}}, 401},
        {"rebound host", {{"x-api-key", kKey}, {"Host", "attacker.example:" + port}}, 403},
        {"page", {{"x-api-key", kKey}, {"Origin", "http://localhost:3000"}}, 403},
    };
    // Counts the requests that may go upstream, so the check after the loop proves that the
    // refused ones did not reach the stub.
    std::size_t allowed = 0;
    for (const auto& c : cases) {
        const auto res = p.post("/v1/messages", body, c.headers);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        if (c.status == 401) {
            EXPECT_EQ(error_message(res), "协议转换代理拒绝了请求：API 密钥与当前档案不符") << c.what;
        }
        if (c.status == 200) ++allowed;
    }
    EXPECT_EQ(stub.requests().size(), allowed);
}

// With an empty configured key the proxy passes on what the caller sent. Authorization wins over
// x-api-key and goes through unchanged, whatever its scheme; x-api-key alone is turned into a
// Bearer value, and an empty one counts as absent.
TEST(ChatProxy, WithoutAConfiguredKeyTheCallersOwnGoesUpstream) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, kChatAnswer, {}}; });
    ChatProxyOnFreePort p;
    ASSERT_TRUE(p.proxy.configure_and_start(stub.base_url(), "m", ""));
    const std::string body = R"({"stream":false,"messages":[]})";
    struct Case {
        http::Headers headers;
        std::string upstream;  // "-" for none
    };
    const std::vector<Case> cases = {
        {{{"Authorization", "Bearer user-token"}, {"x-api-key", "ignored"}}, "Bearer user-token"},
        {{{"Authorization", "Basic dXNlcg=="}}, "Basic dXNlcg=="},
        {{{"x-api-key", "user-key"}}, "Bearer user-key"},
        {{{"x-api-key", ""}}, "-"},
        {{}, "-"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(p.post("/v1/messages", body, cases[i].headers).status, 200);
        // Every case is answered with 200 after exactly one upstream request, so the request of
        // case i is at index i.
        const auto seen = stub.requests().at(i);
        EXPECT_EQ(seen.headers.contains("authorization") ? seen.headers.at("authorization") : "-", cases[i].upstream) << i;
    }
}

TEST(ChatProxy, FailuresBeforeAndFromTheUpstream) {
    std::string answer_body;
    int answer_status = 200;
    // Captures by reference, so the test changes the next answer by assigning to the two variables
    // before it posts.
    HttpStub stub([&](const StubRequest&) { return StubResponse{answer_status, answer_body, {}}; });
    ChatProxyOnFreePort p;
    // Starting without an upstream succeeds; the lack of one shows per request, as 503.
    ASSERT_TRUE(p.proxy.start());
    EXPECT_EQ(p.post("/v1/messages", "{}").status, 503);
    EXPECT_EQ(error_message(p.post("/v1/messages", "{}")), "协议转换代理未配置上游");
    EXPECT_EQ(stub.requests().size(), 0u);

    ASSERT_TRUE(p.proxy.configure_and_start(stub.base_url(), "m", kKey));
    const auto bad = p.post("/v1/messages", "{not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(error_message(bad).starts_with("请求体不是合法 JSON: ")) << bad.body;

    const std::string request = R"({"stream":false,"messages":[]})";
    answer_status = 429;
    answer_body = std::string(1000, 'e');
    const auto limited = p.post("/v1/messages", request);
    EXPECT_EQ(limited.status, 429);
    // The upstream's status is kept, but its body is shortened: of 1000 characters the first 800
    // remain, followed by an ellipsis.
    EXPECT_EQ(error_message(limited), "上游返回 429: " + std::string(800, 'e') + "…");

    answer_status = 200;
    answer_body = "<html>";
    const auto garbage = p.post("/v1/messages", request);
    // An upstream status of 200 does not help when the body cannot be converted, so the caller
    // sees 502.
    EXPECT_EQ(garbage.status, 502);
    EXPECT_TRUE(error_message(garbage).starts_with("上游响应不是合法 JSON: ")) << garbage.body;
    // The same for a streaming request answered without an event stream.
    EXPECT_EQ(p.post("/v1/messages", R"({"stream":true,"messages":[]})").status, 502);

    // Configures the running proxy anew, this time with a port where nothing listens, so the
    // connection itself fails.
    ASSERT_TRUE(p.proxy.configure_and_start("http://127.0.0.1:" + std::to_string(tarnlex::testing::free_loopback_port()), "m", kKey));
    const auto refused = p.post("/v1/messages", request);
    EXPECT_EQ(refused.status, 502);
    EXPECT_TRUE(error_message(refused).starts_with("上游请求失败: ")) << refused.body;

    // An empty address is accepted here and fails per request with 502, unlike the 503 of a proxy
    // that was never configured.
    ASSERT_TRUE(p.proxy.configure_and_start("", "m", kKey));
    EXPECT_EQ(p.post("/v1/messages", request).status, 502);
}

// Frames each payload as one server-sent event: a "data: " line closed by a blank line.
std::string sse(const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) out += "data: " + p + "\n\n";
    return out;
}

TEST(ChatProxy, LiveStreamWithInterleavedToolCalls) {
    // The arguments of both calls arrive in pieces, mixed with text and with each other, and later
    // pieces carry just the index. Index 0 gets {"file_ and then path":"/a"}, which join to
    // {"file_path":"/a"}; index 1 is cut after the key.
    const std::string upstream = sse({
        R"({"choices":[{"delta":{"role":"assistant","content":"Reading "}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"Read","arguments":"{\"file_"}}]}}]})",
        R"({"choices":[{"delta":{"content":"both."}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","function":{"name":"Read","arguments":"{\"file_path\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"path\":\"/a\"}"}},{"index":1,"function":{"arguments":":\"/b\"}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"completion_tokens":17}})",
        "[DONE]",
    });
    HttpStub stub([&](const StubRequest&) { return StubResponse{200, upstream, {{"Content-Type", "text/event-stream; charset=utf-8"}}}; });
    ChatProxyOnFreePort p;
    ASSERT_TRUE(p.proxy.configure_and_start(stub.base_url(), "m", kKey));

    http::Request req;
    req.method = "POST";
    req.url = p.url("/v1/messages");
    req.headers = {{"x-api-key", kKey}};
    req.body = R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"read a and b"}]})";
    http::Headers head;
    std::string body;
    http::StreamHandlers handlers{[&](long status, const http::Headers& h) {
                                      EXPECT_EQ(status, 200);
                                      head = h;
                                      return true;
                                  },
                                  [&](std::string_view bytes) {
                                      body.append(bytes);
                                      return true;
                                  }};
    ASSERT_TRUE(http::stream(req, 10s, handlers));
    auto header = [&](const std::string& name) {
        for (const auto& [k, v] : head)
            if (k == name) return v;
        // Names are compared exactly, so this finds only headers delivered in lower case; a
        // missing one gives an empty string.
        return std::string();
    };
    EXPECT_EQ(header("content-type"), "text/event-stream");
    EXPECT_EQ(header("cache-control"), "no-cache");

    // The same as the translator gives, with the message id the proxy chose.
    const auto id_at = body.find("\"id\":\"msg_");
    ASSERT_NE(id_at, std::string::npos);
    // Skips the six characters of "id":" and takes the id itself: "msg_" and 32 more characters.
    const std::string id = body.substr(id_at + 6, 36);
    EXPECT_EQ(id.size(), 36u);
    // Builds the expected stream with the same id and model, in the order opening, feed, closing.
    // Any other id would break the byte-for-byte comparison below.
    ChatStreamTranslator t(id, "claude-x");
    std::string expected = t.opening();
    EXPECT_EQ(t.feed(upstream, expected), ChatStreamTranslator::Feed::Done);
    expected += t.closing();
    EXPECT_EQ(body, expected);
    // Finding the whole argument text in a single partial_json shows that the pieces were joined
    // by call before they were sent.
    EXPECT_NE(body.find(R"("partial_json":"{\"file_path\":\"/a\"}")"), std::string::npos);
    EXPECT_NE(body.find(R"("partial_json":"{\"file_path\":\"/b\"}")"), std::string::npos);
    EXPECT_NE(body.find(R"("stop_reason":"tool_use")"), std::string::npos);
    EXPECT_NE(body.find(R"("output_tokens":17)"), std::string::npos);
}

// An upstream that answers the head and part of a body, then closes the connection.
class CutOffUpstream {
public:
    // Binding to port 0 lets the system choose a free one. The socket listens before the thread
    // starts, so base_url() is valid at once and an early connection waits in the queue.
    explicit CutOffUpstream(std::string sent) : sent_(std::move(sent)) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) return;
            boost::asio::streambuf request;
            // Waits for the end of the request's headers before it answers.
            boost::asio::read_until(socket, request, "\r\n\r\n", ec);
            // Promises far more bytes than are sent, so the close that follows counts as a broken
            // transfer and not as the end of the body.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000000\r\n\r\n";
            boost::asio::write(socket, boost::asio::buffer(head + sent_), ec);
            socket.close(ec);
        });
    }
    // The thread blocks in accept until someone connects, so a test that creates this object must
    // send it a request or the join does not return.
    ~CutOffUpstream() { thread_.join(); }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    std::string sent_;
    // The acceptor is built from this context, so the context has to be declared first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

// Once a stream has begun, the failure can no longer be told by the status. Each ending must
// therefore keep the text already sent and close with an error event.
TEST(ChatProxy, EveryAbnormalEndingGivesAnErrorEvent) {
    const std::string text = R"({"choices":[{"delta":{"content":"partial"}}]})";
    struct Case {
        const char* what;
        std::string upstream;
        bool cut;
        std::string message_start;  // how the error event's message begins
    };
    const std::vector<Case> cases = {
        {"error object", sse({text, R"({"error":{"message":"quota exhausted"}})"}), false, "上游返回错误: quota exhausted"},
        {"no [DONE]", sse({text}), false, "上游流未以 [DONE] 结束"},
        {"cut off", sse({text}), true, "上游流中断: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the upstream the case needs is created; an unused CutOffUpstream would wait in its
        // destructor for a connection.
        std::optional<HttpStub> stub;
        std::optional<CutOffUpstream> cut;
        std::string base;
        if (c.cut) {
            cut.emplace(c.upstream);
            base = cut->base_url();
        } else {
            stub.emplace([&](const StubRequest&) { return StubResponse{200, c.upstream, {{"Content-Type", "text/event-stream"}}}; });
            base = stub->base_url();
        }
        ChatProxyOnFreePort p;
        ASSERT_TRUE(p.proxy.configure_and_start(base, "m", kKey));
        const auto res = p.post("/v1/messages", R"({"stream":true,"messages":[]})");
        ASSERT_EQ(res.status, 200);
        EXPECT_NE(res.body.find(R"("text":"partial")"), std::string::npos);
        // A message_stop would make the partial answer look complete to the client.
        EXPECT_EQ(res.body.find("message_stop"), std::string::npos) << res.body;
        const auto at = res.body.rfind("event: error\ndata: ");
        ASSERT_NE(at, std::string::npos) << res.body;
        // The marker is 19 characters long: 12 for "event: error", a line break, and 6 for "data:
        // ". Parsing everything from there to the end also shows that no further event follows.
        const json event = as_json(res.body.substr(at + 19));
        EXPECT_EQ(event["type"], "error");
        // Only the beginning is compared, because a broken transfer is reported with further
        // detail after it.
        EXPECT_TRUE(event["error"]["message"].get<std::string>().starts_with(c.message_start)) << event;
    }
}

// Stopping ends the listening but keeps the configuration, so a plain start() serves the same
// upstream on the same port.
TEST(ChatProxy, StopKeepsTheUpstreamAndAStartUsesIt) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, kChatAnswer, {}}; });
    ChatProxyOnFreePort p;
    ASSERT_TRUE(p.proxy.configure_and_start(stub.base_url() + "/compat/v1/", "m", kKey));
    ASSERT_TRUE(p.proxy.stop());
    EXPECT_FALSE(p.proxy.status().running);
    // The address already ends in "/v1/": the slash is dropped and no second "/v1" is added, which
    // gives "/compat/v1/chat/completions" as the target.
    EXPECT_EQ(p.proxy.current_upstream()->base_url, stub.base_url() + "/compat/v1");
    ASSERT_EQ(p.proxy.start().value(), p.port);
    EXPECT_EQ(p.post("/v1/messages", R"({"stream":false,"messages":[]})").status, 200);
    EXPECT_EQ(stub.requests().at(0).target, "/compat/v1/chat/completions");
}

}  // namespace
}  // namespace tarnlex::proxies::anthropic_chat
