// The /mcp service on the wire: the Host and Origin checks of both routes, sessions opened by initialize and named by the
// header, the token a session belongs to, JSON or an event stream by Accept, deletion, idle
// sessions, GET streams with their keep-alive, the caller's scope carried to the tools, and the
// official client library over the whole road.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "http/client.h"
#include "mcp_host/fixture.h"
#include "mcp_host/mcp_service.h"
#include "mcp_server/catalogue.h"
#include "mcp_server/endpoint_proof.h"
#include "secrets/digest.h"
#include "support/npm_tools.h"
#include "support/raw_http.h"
#include "support/paths.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using tarnlex::testing::RawHttpClient;
using tarnlex::testing::RawReply;
using testing::HostFixture;

// The token handed to serve_routes, for which ping reports the scope "full". SessionsOnTheWire
// also searches reply bodies for this exact text, so it must not be a string that could turn up in
// a reply by chance.
constexpr std::string_view kInstall = "install-token-for-mcp-service-tests-0123456";
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})";

// A catalogue whose tool `ping` forwards to the host's ping, which answers the caller's scope, and
// whose `needs_id` takes an id the host knows no tool for.
std::shared_ptr<const mcp_server::Catalogue> ping_catalogue() {
    // Built through a pointer to a mutable catalogue because add changes it; the return converts
    // to a pointer to const, so the service sees it as read-only.
    auto catalogue = std::make_shared<mcp_server::Catalogue>();
    // Added first yet listed second: tools/list gives needs_id before ping, which is why the tests
    // look for ping at index 1.
    catalogue->add({"ping", "回显调用方的作用域", &mcp_server::no_args_record(), {}});
    catalogue->add({"needs_id", "要一个 id", &mcp_server::id_only_record(), {}});
    return catalogue;
}

// Members are initialised in the order they stand, and each uses earlier ones: the service needs
// host, now and keep_alive, and port needs the service. keep_alive is a member so that a test can
// set it by designated initialiser before the service is built. The clock lambda holds `this`, so
// a fixture has to stay where it was made.
struct ServiceFixture {
    HostFixture host{};
    // Stands still until a test adds to it, so idle time is tested without sleeping.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::chrono::milliseconds keep_alive = limits::kMcpStreamKeepAlive;
    std::shared_ptr<McpService> service =
        std::make_shared<McpService>(host.state, "tarnlex", ping_catalogue(), [this] { return now; }, keep_alive);
    std::uint16_t port = host.serve_routes(std::string(kInstall), service);

    // An empty session leaves the Mcp-Session-Id header out altogether, which initialize and the
    // "no session header" case rely on. The default Accept names both forms, and the service then
    // answers initialize with plain JSON.
    RawReply post(const std::string& token, const std::string& body, const std::string& session = "",
                  const std::string& accept = "application/json, text/event-stream") {
        Headers headers = {{"Content-Type", "application/json"}, {"Accept", accept}, {"Authorization", "Bearer " + token}};
        if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
        return send("POST", headers, body);
    }
    // Each request gets a client of its own, so nothing carries over between calls by connection:
    // a session is found again by its header alone.
    RawReply send(const std::string& method, const Headers& headers, const std::string& body = "") {
        RawHttpClient client(port);
        auto reply = client.request(method, "/mcp", headers, body);
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value. A failed request is recorded here and the caller goes on with an empty reply.
        EXPECT_TRUE(reply);
        return reply.value_or(RawReply{});
    }
    std::string open(const std::string& token) {
        auto reply = post(token, kInit);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.headers["mcp-session-id"];
    }
};

std::string call_ping(int id) {
    return core::dump_json(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "ping"}}}});
}

TEST(McpService, SessionsOnTheWire) {
    ServiceFixture f;
    const std::string install(kInstall);
    auto init = f.post(install, kInit);
    ASSERT_EQ(init.status, 200) << init.body;
    EXPECT_EQ(init.headers["content-type"], "application/json");
    json answer = core::parse_json(init.body);
    EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(answer["result"]["serverInfo"]["name"], "tarnlex");
    const std::string session = init.headers["mcp-session-id"];
    ASSERT_EQ(session.size(), 36u);
    EXPECT_EQ(f.service->sessions(), 1u);

    auto tools = f.post(install, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session);
    EXPECT_EQ(core::parse_json(tools.body)["result"]["tools"][1]["name"], "ping");

    // Only an event stream accepted: the answer comes as one event.
    auto streamed = f.post(install, call_ping(3), session, "text/event-stream");
    EXPECT_EQ(streamed.headers["content-type"], "text/event-stream");
    // Must come before the substr below, which throws when the body is shorter than 21 characters.
    // The prefix is 21 long: "event: message" and its newline make 15, "data: " makes 6. What
    // follows is the JSON answer and the newlines that close the event.
    ASSERT_TRUE(streamed.body.starts_with("event: message\ndata: ")) << streamed.body;
    json result = core::parse_json(streamed.body.substr(21))["result"];
    EXPECT_EQ(result["isError"], false);
    // The tool's answer is JSON carried as text inside the JSON-RPC result, hence the second
    // parse.
    json data = core::parse_json(result["content"][0]["text"].get<std::string>());
    EXPECT_EQ(data["scope"], "full");
    EXPECT_EQ(f.host.audit_rows().back().source, "streamable-http");

    // An empty body_part matches any body, because find of an empty string returns 0; the
    // notification case uses this and so checks its status alone.
    struct Case {
        std::string what;
        RawReply reply;
        int status;
        std::string body_part;
    };
    Headers bare = {{"Authorization", "Bearer " + install}};
    // The requests are sent while this list is being built, in the order written, and the session
    // is still open for all of them. The loop below only compares replies already received.
    const std::vector<Case> cases = {
        {"no session header", f.post(install, call_ping(4)), 400, "Mcp-Session-Id header is required"},
        {"unknown session", f.post(install, call_ping(4), "no-such-session"), 404, "Session not found"},
        {"another token", f.post("wrong", call_ping(4), session), 401, "无效 token"},
        {"unsupported protocol header",
         f.send("POST", {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer " + install},
                         {"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2099-01-01"}}, call_ping(4)),
         400, "Unsupported protocol version: 2099-01-01"},
        {"not JSON", f.post(install, "{", session), 400, "Parse error"},
        {"nothing acceptable", f.post(install, call_ping(4), session, "text/html"), 406, "Not Acceptable"},
        {"no content type", f.send("POST", bare, call_ping(4)), 415, "Unsupported Media Type"},
        {"a notification", f.post(install, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session), 202, ""},
        {"GET without the stream accepted", f.send("GET", {{"Authorization", "Bearer " + install}, {"Mcp-Session-Id", session}}),
         406, "Not Acceptable"},
        {"GET of an unknown session",
         f.send("GET", {{"Authorization", "Bearer " + install}, {"Mcp-Session-Id", "gone"}, {"Accept", "text/event-stream"}}),
         404, "Session not found"},
        {"PUT", f.send("PUT", bare), 405, "Method Not Allowed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
        EXPECT_NE(c.reply.body.find(c.body_part), std::string::npos) << c.what << ": " << c.reply.body;
        // No refusal may repeat the caller's token in its text.
        EXPECT_EQ(c.reply.body.find(install), std::string::npos);
    }

    Headers named = {{"Authorization", "Bearer " + install}, {"Mcp-Session-Id", session}};
    EXPECT_EQ(f.send("DELETE", named).status, 200);
    // The same request again finds no session, so deletion takes effect at once and a repeat is
    // answered like any unknown id.
    EXPECT_EQ(f.send("DELETE", named).status, 404);
    EXPECT_EQ(f.service->sessions(), 0u);
}

// Every route answers only programs of this machine: a browser's call (it always carries an Origin,
// whatever page made it) and a name of another site resolved to loopback are refused before the
// token is looked at, and before the proof of a challenge is given.
TEST(McpService, HostNamesOfThisMachineOnlyAndNoBrowserOnAnyRoute) {
    ServiceFixture f;
    struct Route {
        std::string method, path, body;
    };
    const std::vector<Route> routes = {{"POST", "/mcp", kInit},
                                       {"POST", "/mcp-rpc", R"({"tool":"ping","args":{}})"},
                                       {"GET", std::string(mcp_server::kHelloPath), ""},
                                       {"GET", "/mcp-rpc/health", ""}};
    // Writes the request by hand so that a case decides the Host and Origin lines entirely, a
    // missing Host included. One set of headers serves all four routes: token, challenge and
    // content type are always sent, so an admitted request gets 200 wherever it goes. Each entry
    // in `lines` must end with its own line break, as Authorization follows directly.
    auto raw = [&](const Route& route, const std::string& lines) {
        RawHttpClient client(f.port);
        client.write(route.method + " " + route.path + " HTTP/1.1\r\n" + lines + "Authorization: Bearer " + std::string(kInstall) +
                     "\r\n" + std::string(mcp_server::kChallengeHeader) + ": " + std::string(64, 'a') +
                     "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
                     std::to_string(route.body.size()) + "\r\n\r\n" + route.body);
        return client.read_reply().value_or(RawReply{});
    };
    struct Case {
        std::string lines;
        int status;
        std::string body;  // empty: admitted, the route's own answer
    };
    // The host is judged as a whole name: localhost.evil.example and 127.0.0.1.nip.io begin like
    // loopback and are still refused, while capitals, a trailing dot and the short form 127.1 are
    // admitted. The ports written here are not taken from f.port, so admission doesn't depend on
    // them. An Origin is refused whatever it holds, even a loopback address or null.
    const std::vector<Case> cases = {
        {"", 400, "Bad Request: missing Host header"},
        {"Host: evil.example\r\n", 403, "Forbidden: Host header is not allowed"},
        {"Host: localhost.evil.example:47800\r\n", 403, "Forbidden: Host header is not allowed"},
        {"Host: 127.0.0.1.nip.io:47800\r\n", 403, "Forbidden: Host header is not allowed"},
        {"Host: 10.0.0.7:47800\r\n", 403, "Forbidden: Host header is not allowed"},
        {"Host: LOCALHOST.:47800\r\n", 200, ""},
        {"Host: 127.1:47800\r\n", 200, ""},
        {"Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n", 403, "Forbidden: Origin header is not allowed"},
        {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:47800\r\n", 403, "Forbidden: Origin header is not allowed"},
        {"Host: localhost:47800\r\nOrigin: null\r\n", 403, "Forbidden: Origin header is not allowed"},
        {"Host: localhost:47800\r\n", 200, ""},
        {"Host: 127.0.0.1\r\n", 200, ""},
        {"Host: [::1]:47800\r\n", 200, ""},
    };
    // Four routes by thirteen cases, 52 requests in all; a refusal must have the same status and
    // exact body on each route.
    for (const auto& route : routes)
        for (const auto& c : cases) {
            auto reply = raw(route, c.lines);
            EXPECT_EQ(reply.status, c.status) << route.path << " " << c.lines << reply.body;
            if (!c.body.empty()) {
                EXPECT_EQ(reply.body, c.body) << route.path;
            }
        }
}

TEST(McpService, ATunnelTokensSessionKeepsItsScopeAndIdleSessionsEnd) {
    ServiceFixture f;
    // The row holds the token's SHA-256 while the client presents the token itself, so the service
    // has to hash what it receives to find the scope.
    f.host.exec("INSERT INTO mcp_tokens (id, name, token_hash, scope_workspace_ids, revoked) VALUES ('s', 's', ?1, ?2, 0)",
                {secrets::sha256_hex("tok-scoped"), R"(["remote:devbox"])"});
    const std::string scoped = f.open("tok-scoped");
    auto reply = f.post("tok-scoped", call_ping(2), scoped);
    json text = core::parse_json(core::parse_json(reply.body)["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(text["scope"], json::parse(R"({"limited_to":["remote:devbox"]})"));
    // A session answers only to the token that opened it: even the install token, whose own scope
    // is full, gets 401 here.
    EXPECT_EQ(f.post(std::string(kInstall), call_ping(3), scoped).status, 401) << "the install token is another token";

    const std::string idle = f.open(std::string(kInstall));
    // Both sessions were last used at 0 s. At 299 s the scoped one is still alive, and the call
    // renews it. Two seconds later the other has been idle for 301 s and is gone, while the scoped
    // one has been idle for just 2 s.
    f.now += std::chrono::seconds(299);
    EXPECT_EQ(f.post("tok-scoped", call_ping(4), scoped).status, 200);
    f.now += std::chrono::seconds(2);
    EXPECT_EQ(f.post(std::string(kInstall), call_ping(5), idle).status, 404) << "idle for 301 s";
    EXPECT_EQ(f.post("tok-scoped", call_ping(6), scoped).status, 200);
    // The expired session has left the count too, not merely been refused.
    EXPECT_EQ(f.service->sessions(), 1u);
}

// What a GET stream delivered, as the client read it.
class StreamReader {
public:
    // Opens the stream in a thread of its own; it reads until the server ends the body or the
    // wanted number of keep-alive comments has come.
    StreamReader(std::uint16_t port, const std::string& session, int keep_alives_wanted)
        : thread_([this, port, session, keep_alives_wanted] {
              http::Request request{.method = "GET", .url = fmt::format("http://127.0.0.1:{}/mcp", port)};
              request.headers = {{"Authorization", "Bearer " + std::string(kInstall)},
                                 {"Accept", "text/event-stream"},
                                 {"Mcp-Session-Id", session}};
              http::StreamHandlers handlers;
              handlers.on_head = [this](long status, const http::Headers& headers) {
                  std::lock_guard guard(lock_);
                  status_ = status;
                  for (const auto& [name, value] : headers)
                      if (name == "content-type") content_type_ = value;
                  changed_.notify_all();
                  return true;
              };
              handlers.on_body = [this, keep_alives_wanted](std::string_view bytes) {
                  std::lock_guard guard(lock_);
                  body_ += bytes;
                  changed_.notify_all();
                  // Counts afresh over the whole body, since a comment may arrive split between
                  // two chunks and would be missed by looking at each chunk alone.
                  std::size_t count = 0;
                  for (auto at = body_.find(": keep-alive"); at != std::string::npos; at = body_.find(": keep-alive", at + 1))
                      ++count;
                  // Returning false stops the transfer from the client's side. With three wanted,
                  // the second comment gives 2 < 3 and reading goes on; the third gives 3 < 3 and
                  // it stops.
                  return count < static_cast<std::size_t>(keep_alives_wanted);
              };
              auto result = http::stream(request, std::chrono::seconds(10), handlers);
              // Taken only after stream has returned: the handlers lock the same mutex on this
              // thread, so holding it across the call would deadlock.
              std::lock_guard guard(lock_);
              ended_by_server_ = result.has_value();
              // Set however the request ended, so a waiter wakes even when no head ever came;
              // wait_for_head then returns 0.
              done_ = true;
              changed_.notify_all();
          }) {}
    // Blocks until the stream is over. A reader that wants more comments than will come is
    // released only by the server ending the body or by the request failing.
    ~StreamReader() { thread_.join(); }

    long wait_for_head() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return status_ != 0 || done_; });
        return status_;
    }
    // Waits for the end; true when the server ended the body (not the reader).
    bool wait_for_end() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return done_; });
        return ended_by_server_;
    }
    std::string body() {
        std::lock_guard guard(lock_);
        return body_;
    }
    std::string content_type() {
        std::lock_guard guard(lock_);
        return content_type_;
    }

private:
    // Guards the status, content type, body and both flags, which the reading thread writes and
    // the test thread reads.
    std::mutex lock_;
    std::condition_variable changed_;
    long status_ = 0;
    std::string content_type_, body_;
    bool done_ = false, ended_by_server_ = false;
    // Declared last so that the mutex, the condition and the fields exist before the thread starts
    // using them.
    std::thread thread_;
};

TEST(McpService, EventStreamsKeepAliveUntilTheirSessionEnds) {
    ServiceFixture f{.keep_alive = std::chrono::milliseconds(5)};
    const std::string session = f.open(std::string(kInstall));
    {
        // The client closes after three comments; the session lives on.
        StreamReader reader(f.port, session, 3);
        ASSERT_EQ(reader.wait_for_head(), 200);
        EXPECT_EQ(reader.content_type(), "text/event-stream");
        // False because the reader stopped by itself at the third comment.
        EXPECT_FALSE(reader.wait_for_end());
        EXPECT_TRUE(reader.body().starts_with("retry: 3000\n\n: keep-alive\n\n")) << reader.body();
    }
    EXPECT_EQ(f.post(std::string(kInstall), call_ping(2), session).status, 200);

    struct Case {
        std::string what;
        std::function<void()> end;
    };
    const Headers named = {{"Authorization", "Bearer " + std::string(kInstall)}, {"Mcp-Session-Id", session}};
    // The order matters: both cases use the one session, and the second deletes it. In the first,
    // the inner reader takes one comment and is joined before the outer stream is checked.
    for (const auto& c : std::vector<Case>{
             {"a second stream of the session replaces it", [&] { StreamReader(f.port, session, 1).wait_for_end(); }},
             {"the session deleted", [&] { EXPECT_EQ(f.send("DELETE", named).status, 200); }},
         }) {
        // A million comments at 5 ms apiece would take 5000 s, so this reader won't reach its
        // count and a clean end must come from the server.
        StreamReader reader(f.port, session, 1'000'000);
        // Waiting for the head makes sure this stream is open before c.end() acts; otherwise it
        // might open after the second stream and be the one that replaces.
        ASSERT_EQ(reader.wait_for_head(), 200) << c.what;
        c.end();
        EXPECT_TRUE(reader.wait_for_end()) << c.what << ": the server ends the body";
    }
}

TEST(McpService, TheOfficialClientOverStreamableHttp) {
    auto sdk = tarnlex::testing::ensure_npm_packages("npm-mcp-sdk", {"@modelcontextprotocol/sdk@1"});
    // Packages that can't be had for a stated reason skip the test; a failed installation without
    // one fails it on the next line.
    if (!sdk.skip_reason.empty()) GTEST_SKIP() << sdk.skip_reason;
    ASSERT_TRUE(sdk.ok) << sdk.failure;
    ServiceFixture f;
    auto cmd = core::hidden_command("node");
    // The script receives the SDK's directory, the service's URL and the token, and prints its
    // findings as one JSON object on stdout.
    cmd.args = {(::tarnlex::testing::fixtures_dir() / "mcp_host" / "http_client.mjs").string(),
                (tarnlex::testing::npm_prefix_dir("npm-mcp-sdk") / "lib" / "node_modules" / "@modelcontextprotocol" / "sdk")
                    .string(),
                fmt::format("http://localhost:{}/mcp", f.port), std::string(kInstall)};
    auto out = core::run_hidden(cmd, std::chrono::seconds(120));
    ASSERT_TRUE(out) << out.error().message;
    // Checked before parsing, so a script that failed shows its own output instead of a JSON
    // error.
    ASSERT_EQ(out->exit_code, 0) << out->stdout_data << out->stderr_data;
    json report = core::parse_json(out->stdout_data);
    EXPECT_EQ(report["server"], json::parse(R"({"name":"tarnlex","version":"0.1.0"})"));
    EXPECT_EQ(report["protocol"], "2025-11-25");
    EXPECT_EQ(report["tools"], json::parse(R"(["needs_id","ping"])"));
    EXPECT_EQ(report["ping"]["isError"], false);
    EXPECT_EQ(core::parse_json(report["ping"]["text"].get<std::string>())["scope"], "full");
    // Two kinds of failure stay apart: an id the host doesn't know comes back as a tool result
    // with isError set, while an id of the wrong type, the integer 7, is a JSON-RPC error with
    // code -32602.
    EXPECT_EQ(report["envelopeError"], json::parse(R"({"isError":true,"text":"[notfound] 未知工具 needs_id"})"));
    EXPECT_EQ(report["decodeError"],
              "-32602 MCP error -32602: failed to deserialize parameters: invalid type: integer `7`, expected a string");
    EXPECT_EQ(report["unknownTool"], "-32602 MCP error -32602: tool not found");
    EXPECT_EQ(report["prompts"], 8);
    EXPECT_EQ(report["terminated"], nullptr);
    EXPECT_TRUE(report["afterDelete"].get<std::string>().starts_with("404 ")) << report["afterDelete"];
    EXPECT_EQ(f.service->sessions(), 0u);
    for (const auto& row : f.host.audit_rows()) EXPECT_EQ(row.source, "streamable-http");
}

}  // namespace
}  // namespace tarnlex::mcp_host
