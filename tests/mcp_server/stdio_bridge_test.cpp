// The stdio executable against a stand-in for the application's private route: the official
// client library over stdio, the bridge's requests, and how it finds the application again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "mcp_server/endpoint_proof.h"
#include "mcp_server/limits.h"
#include "mcp_server/rpc_bridge.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tarnlex::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using tarnlex::testing::TempDir;

// Runs the bridge to the application against an HTTP stub, first as an RpcBridge object in this
// process, then as the tarnlex-mcp executable fed by raw lines or by a Node client. A test writes
// an endpoint file with address, token and proof key; the bridge reads it, sends a challenge to
// the hello path, checks the proof and only then posts the call with its token. The stub records
// its requests with their connection numbers, and the checks work on that record. The file has to
// be written after the stub is up, since it holds the stub's address.
const fs::path kBridge = ::tarnlex::testing::binary_dir() / "bin" / "tarnlex-mcp";

// The HTTP status and the "ok" in the body are independent: a refused token is a 401 that still
// carries a full envelope, and the bridge passes that envelope on.
StubResponse envelope(const json& value, int status = 200) { return {status, core::dump_json(value), {{"Content-Type", "application/json"}}}; }

// The default for both write_endpoint and proving, so a test that names no key gets a file and a
// stub that fit together.
constexpr std::string_view kRunKey = "proof-key-of-this-run";

// An empty proof_key leaves the key out of the file instead of writing an empty one. The "url"
// ends in /mcp-rpc, the target by which calls_of picks out the calls.
void write_endpoint(const fs::path& file, const std::string& base, const std::string& token,
                    std::string_view proof_key = kRunKey) {
    json content = {{"instance_id", nullptr}, {"mcpUrl", base + "/mcp"}, {"token", token}, {"url", base + "/mcp-rpc"}};
    if (!proof_key.empty()) content["proofKey"] = proof_key;
    tarnlex::testing::write_file(file, core::dump_json(content));
}

// A stand-in for the route that proves itself with this key, as the application's run does.
HttpStub::Handler proving(HttpStub::Handler calls, std::string key = std::string(kRunKey)) {
    // The handler owns its copies of the inner handler and the key, because the stub goes on
    // calling it after this function has returned.
    return [calls = std::move(calls), key = std::move(key)](const StubRequest& r) {
        if (r.target != kHelloPath) return calls(r);
        // The proof is computed over the challenge of this very request, so it is of no use for
        // another hello. A hello without a challenge gets 400 and no proof.
        const auto challenge = r.headers.find("x-tarnlex-challenge");
        if (challenge == r.headers.end()) return StubResponse{400, "no challenge", {}};
        return envelope({{"ok", true}, {"proof", endpoint_proof(key, challenge->second)}});
    };
}

// Leaves the hellos out and keeps the recorded order, which the tests rely on when they take the
// first or last call or walk through them one by one.
std::vector<StubRequest> calls_of(const HttpStub& stub) {
    std::vector<StubRequest> out;
    for (auto& r : stub.requests())
        if (r.target == "/mcp-rpc") out.push_back(std::move(r));
    return out;
}

// Every call came over a connection on which the endpoint had proved itself before, and no
// proof was asked on a connection that already had one.
void expect_proven_connections(const HttpStub& stub) {
    // Holds the numbers of the connections that have had their hello so far. The requests are
    // walked in recorded order, so a call that came before its hello is caught.
    std::set<int> proven;
    for (const auto& r : stub.requests()) {
        if (r.target == kHelloPath) {
            // The hello goes to a peer that has proved nothing yet, so it must not carry the
            // token.
            EXPECT_FALSE(r.headers.contains("authorization"));
            // insert() reports false for a number that is already in the set, which is how a
            // repeated proof on one connection shows.
            EXPECT_TRUE(proven.insert(r.connection).second) << "a second proof on connection " << r.connection;
        } else {
            EXPECT_TRUE(proven.contains(r.connection)) << "a call on unproven connection " << r.connection;
        }
    }
}

// Gives the call an event loop of its own and runs it dry, so the future is ready when get() is
// reached. Work that the bridge left pending after its answer would keep run() from returning.
BridgeOutcome call_once(RpcBridge& bridge, const std::string& method, json params) {
    boost::asio::io_context io;
    auto outcome = boost::asio::co_spawn(io, bridge.call(method, std::move(params)), boost::asio::use_future);
    io.run();
    return outcome.get();
}

TEST(RpcBridge, PostsTheCallWithTokenSourceAndSessionAndFollowsARebind) {
    TempDir dir;
    auto answer = [](const char* who) {
        return [who](const StubRequest&) { return envelope({{"ok", true}, {"data", who}}); };
    };
    // Held by pointer so that the first stub can be ended in the middle of the test, before the
    // second one takes over.
    auto first = std::make_unique<HttpStub>(proving(answer("first")));
    const fs::path file = dir / "mcp-rpc.json";
    write_endpoint(file, first->base_url(), "file-token");
    // No token is given, so the one from the file is used; the third value becomes the caller's
    // session id in the body.
    RpcBridge bridge({file, std::nullopt, "sess-1"});
    EXPECT_EQ(call_once(bridge, "get_session", {{"id", "s"}}), BridgeOutcome(json{{"ok", true}, {"data", "first"}}));
    // The endpoint proved itself first, on the connection the call then used.
    ASSERT_EQ(first->requests().size(), 2u);
    EXPECT_EQ(first->requests().at(0).target, kHelloPath);
    expect_proven_connections(*first);
    auto sent = calls_of(*first).at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/mcp-rpc");
    EXPECT_EQ(sent.headers["authorization"], "Bearer file-token");
    // Whole-body equality: beside the tool and its arguments, the bridge adds its own name as
    // source and the session id, and nothing else.
    EXPECT_EQ(core::parse_json(sent.body),
              json::parse(R"({"tool":"get_session","args":{"id":"s"},"source":"tarnlex-mcp","caller_session_id":"sess-1"})"));

    // The application re-bound to another port and rewrote its file: the bridge reads it again.
    EXPECT_EQ(call_once(bridge, "x", json::object()), BridgeOutcome(json{{"ok", true}, {"data", "first"}}));
    EXPECT_EQ(calls_of(*first).size(), 2u);
    expect_proven_connections(*first);

    // The application re-bound to another port with a new run's key and rewrote its file: the
    // bridge reads it again before the new connection, which proves itself once.
    first.reset();
    // With a new key as well as a new address, a bridge that took only one of the two from the
    // rewritten file would fail: the old key does not accept the new run's proof.
    HttpStub second(proving(answer("second"), "the next run's key"));
    write_endpoint(file, second.base_url(), "file-token", "the next run's key");
    EXPECT_EQ(call_once(bridge, "x", json::object()), BridgeOutcome(json{{"ok", true}, {"data", "second"}}));
    // The file is not touched between these two calls, so what the bridge took from the rewritten
    // file has to serve for both.
    EXPECT_EQ(call_once(bridge, "x", json::object()), BridgeOutcome(json{{"ok", true}, {"data", "second"}}));
    EXPECT_EQ(calls_of(second).size(), 2u);
    expect_proven_connections(second);
}

// Calls on one loop reuse the connections kept there: a burst proves the peer once, and calls that
// overlap each get a proven connection of their own.
TEST(RpcBridge, CallsOfOneLoopShareTheirProvenConnections) {
    TempDir dir;
    // Sends the tool's name back as data, so an answer that went to the wrong call shows up in the
    // comparison.
    HttpStub app(proving([](const StubRequest& r) { return envelope({{"ok", true}, {"data", core::parse_json(r.body)["tool"]}}); }));
    const fs::path file = dir / "mcp-rpc.json";
    write_endpoint(file, app.base_url(), "token");
    RpcBridge bridge({file, std::nullopt, std::nullopt});
    // One loop for the whole test, unlike call_once: connections are kept per loop, and a new loop
    // for each call would leave nothing to reuse.
    boost::asio::io_context io;
    // Counts the hellos so far by adding the comparison's true as 1.
    auto hellos = [&] {
        std::size_t n = 0;
        for (const auto& r : app.requests()) n += r.target == kHelloPath;
        return n;
    };
    for (int i = 0; i < 5; ++i) {
        auto answer = boost::asio::co_spawn(io, bridge.call("t" + std::to_string(i), json::object()), boost::asio::use_future);
        // run() leaves the loop stopped once it is out of work. Without restart() the next run()
        // would return at once, the call would never start, and get() would block.
        io.restart();
        io.run();
        EXPECT_EQ(answer.get(), BridgeOutcome(json{{"ok", true}, {"data", "t" + std::to_string(i)}}));
    }
    // Five calls, one after the other, over a single connection: the first proves it and the other
    // four find it free.
    EXPECT_EQ(hellos(), 1u);
    std::vector<std::future<BridgeOutcome>> overlapping;
    // The three are only queued here and start together in the run() below, so one kept connection
    // cannot serve them all at once.
    for (int i = 0; i < 3; ++i) overlapping.push_back(boost::asio::co_spawn(io, bridge.call("o" + std::to_string(i), json::object()), boost::asio::use_future));
    io.restart();
    io.run();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(overlapping[i].get(), BridgeOutcome(json{{"ok", true}, {"data", "o" + std::to_string(i)}}));
    // Five calls in turn and three overlapping ones. The hellos stay at three at most: one
    // connection is proven already, and the overlapping calls need no more than two beside it.
    EXPECT_EQ(calls_of(app).size(), 8u);
    EXPECT_LE(hellos(), 3u);
    expect_proven_connections(app);
}

// Overlapping calls beyond the bridge's places wait for one: the calls started together open
// only as many connections as there are places, the later ones going over connections the first
// ones gave back, and every call is answered.
TEST(RpcBridge, OverlappingCallsBeyondThePlacesWait) {
    TempDir dir;
    // Four calls more than there are places, derived from the limit so that the test follows when
    // the limit changes.
    constexpr std::size_t kCalls = limits::kBridgeCalls + 4;
    HttpStub app(proving([](const StubRequest& r) { return envelope({{"ok", true}, {"data", core::parse_json(r.body)["tool"]}}); }));
    const fs::path file = dir / "mcp-rpc.json";
    write_endpoint(file, app.base_url(), "token");
    RpcBridge bridge({file, std::nullopt, std::nullopt});
    boost::asio::io_context io;
    std::vector<std::future<BridgeOutcome>> answers;
    // All are queued before the loop runs, so they compete for the places from the start.
    for (std::size_t i = 0; i < kCalls; ++i)
        answers.push_back(boost::asio::co_spawn(io, bridge.call("c" + std::to_string(i), json::object()), boost::asio::use_future));
    io.run();
    for (std::size_t i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i].get(), BridgeOutcome(json{{"ok", true}, {"data", "c" + std::to_string(i)}}));
    std::set<int> connections;
    for (const auto& r : calls_of(app)) connections.insert(r.connection);
    // Exact in both directions: more connections would mean that the limit is not kept or that
    // returned connections are not reused, fewer that the places are not all used.
    EXPECT_EQ(connections.size(), limits::kBridgeCalls);
    expect_proven_connections(app);
}

// Whatever answers where the file points without this run's key never sees the token: it
// cannot prove itself (a squatter on a port the application left, or an older run).
TEST(RpcBridge, ATokenGoesOnlyToTheRunThatProvesItself) {
    TempDir dir;
    const fs::path file = dir / "mcp-rpc.json";
    // Answers any path, the hello included, with a good envelope. Had a call come through,
    // "leaked" would be its result.
    auto ok = [](const StubRequest&) { return envelope({{"ok", true}, {"data", "leaked"}}); };
    struct Case {
        const char* name;
        HttpStub::Handler handler;
    };
    // Four ways to fail the proof: the hello is answered like a call, the proof is made with
    // another key, the key is right but the challenge is a fixed one instead of the one just sent,
    // and the answer is ok but holds no proof. A status of 200 or an "ok" is thus not enough; the
    // proof has to fit both the key and the challenge.
    const Case cases[] = {
        {"no hello at all", ok},
        {"an older run's key", proving(ok, "an older run's key")},
        {"a replayed proof", [&](const StubRequest& r) {
             if (r.target == kHelloPath) return envelope({{"ok", true}, {"proof", endpoint_proof(kRunKey, std::string(64, '0'))}});
             return ok(r);
         }},
        {"a 200 without a proof", [&](const StubRequest&) { return envelope({{"ok", true}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpStub squatter(c.handler);
        // The file carries the right key and points to the stub, as it would if something else now
        // answered at the application's old address.
        write_endpoint(file, squatter.base_url(), "the-install-token");
        // A new bridge for each case, so no connection proven earlier can be reused.
        RpcBridge bridge({file, std::nullopt, std::nullopt});
        auto refused = call_once(bridge, "x", json::object());
        // The refusal comes as the error text of the outcome, not as an envelope, since no call
        // was made.
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("未能证明自己是本机的 Tarnlex"), std::string::npos) << refused.error();
        // Looks at the hellos too: the token may appear neither as a header nor inside a body.
        for (const auto& r : squatter.requests()) {
            EXPECT_FALSE(r.headers.contains("authorization")) << r.target;
            EXPECT_EQ(r.body.find("the-install-token"), std::string::npos);
        }
        EXPECT_TRUE(calls_of(squatter).empty());
    }

    // A file without a key (an older application) gets nothing sent at all.
    HttpStub app(proving(ok));
    // The stub could prove itself here, but without a key in the file the bridge has nothing to
    // check a proof against. It therefore stops before it connects, which is why not even a hello
    // is recorded.
    write_endpoint(file, app.base_url(), "the-install-token", "");
    RpcBridge bridge({file, std::nullopt, std::nullopt});
    auto keyless = call_once(bridge, "x", json::object());
    ASSERT_FALSE(keyless);
    EXPECT_NE(keyless.error().find("没有 proofKey"), std::string::npos) << keyless.error();
    EXPECT_TRUE(app.requests().empty());
}

// A refused token makes the bridge read the file again: the application may have a new one.
TEST(RpcBridge, ARefusedTokenReadsTheFileAgain) {
    TempDir dir;
    const fs::path file = dir / "mcp-rpc.json";
    // The stub accepts only "new", so the outcome tells which token the bridge sent.
    HttpStub app(proving([](const StubRequest& r) {
        if (r.headers.at("authorization") == "Bearer new") return envelope({{"ok", true}, {"data", "in"}});
        return envelope({{"ok", false}, {"kind", "auth"}, {"error", "无效 token"}, {"instance_id", nullptr}}, 401);
    }));
    write_endpoint(file, app.base_url(), "old");
    RpcBridge bridge({file, std::nullopt, std::nullopt});
    // The 401 carries an envelope, so the outcome has a value and its error is read from inside.
    // The call itself stays refused: the file still holds the old token at this point.
    EXPECT_EQ(call_once(bridge, "x", json::object())->at("error"), "无效 token");
    // Only the token changes; address and key stay the same. The same bridge object has to pick it
    // up, so it may not hold on to the token it read first.
    write_endpoint(file, app.base_url(), "new");
    EXPECT_EQ(call_once(bridge, "x", json::object()), BridgeOutcome(json{{"ok", true}, {"data", "in"}}));
}

TEST(RpcBridge, FailuresAreTextsForTheAgent) {
    TempDir dir;
    // Two kinds of refusal by token: "given" gets a 413 with plain text, any other token a 401
    // with an envelope.
    HttpStub refusing(proving([](const StubRequest& r) {
        if (r.headers.at("authorization") == "Bearer given") return StubResponse{413, "Payload Too Large", {}};
        return envelope({{"ok", false}, {"kind", "auth"}, {"error", "无效 token"}, {"instance_id", nullptr}}, 401);
    }));
    const fs::path file = dir / "mcp-rpc.json";
    write_endpoint(file, refusing.base_url(), "stale");

    // The file does not exist; the message must name the full path, so that the reader knows where
    // the bridge looked.
    RpcBridge missing({dir / "none.json", std::nullopt, std::nullopt});
    auto none = call_once(missing, "x", json::object());
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("读不到 Tarnlex 端点文件 " + (dir / "none.json").string()), std::string::npos) << none.error();

    RpcBridge stale({file, std::nullopt, std::nullopt});
    EXPECT_EQ(call_once(stale, "x", json::object())->at("error"), "无效 token") << "an envelope passes through";
    // Without a session id the key is left out of the body, not sent as null.
    EXPECT_FALSE(core::parse_json(calls_of(refusing).back().body).contains("caller_session_id"));

    // A token passed in wins over the one in the file. If "stale" from the file were used, the
    // stub would answer with the 401 envelope and there would be no error text.
    RpcBridge given({file, "given", std::nullopt});
    auto big = call_once(given, "x", json::object());
    ASSERT_FALSE(big);
    // A body that is no envelope becomes an error text: the status with its reason, then the body
    // after the colon, which here happens to be the same words.
    EXPECT_EQ(big.error(), "Tarnlex 应答 HTTP 413 Payload Too Large：Payload Too Large");
}

TEST(StdioBridge, ALineThatIsNotJsonRpcIsAnsweredAndTheBridgeReadsOn) {
    TempDir dir;
    auto cmd = core::hidden_command(kBridge.string());
    // Points to a file that does not exist, so whatever needs the host must fail, while ping,
    // which the server answers itself, still works.
    cmd.env["TARNLEX_RPC_ENDPOINT"] = (dir / "absent.json").string();
    // Four lines go in and three answers are expected: the empty line gets none. The input then
    // ends, and the executable is expected to leave by itself with exit code 0.
    cmd.stdin_data = "garbage\n\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/list\"}\n";
    auto out = core::run_hidden(cmd, 60s);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->stderr_data;
    std::vector<json> lines;
    std::istringstream in(out->stdout_data);
    for (std::string line; std::getline(in, line);) lines.push_back(core::parse_json(line));
    // Stops here on a wrong count, as the lines are taken by index below.
    ASSERT_EQ(lines.size(), 3u) << out->stdout_data;
    EXPECT_EQ(lines[0], json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));
    // Answers come as their requests complete; match them by id.
    std::map<int, json> by_id;
    // Starts at 1 because the first line is the parse error, whose null id could not be read as a
    // number.
    for (std::size_t i = 1; i < lines.size(); ++i) by_id[lines[i]["id"].get<int>()] = lines[i];
    EXPECT_EQ(by_id[1]["result"], json::object());
    EXPECT_EQ(by_id[2]["error"]["code"], -32603);
    EXPECT_NE(by_id[2]["error"]["message"].get<std::string>().find("Tarnlex 没在运行"), std::string::npos);
}

// The application's stand-in for the client library run: resources and their failures, and
// three slow reads of which the last is answered first.
class HeldHost {
public:
    // Runs for several requests at the same time: a held read blocks its own request while others,
    // among them the one that releases it, still come in.
    StubResponse operator()(const StubRequest& request) {
        json call = core::parse_json(request.body);
        // The listing has no uri among its arguments, so an empty default stands in for it.
        const std::string uri = call["args"].value("uri", "");
        if (call["tool"] == "__list_tarnlex_resources")
            return envelope({{"ok", true},
                             {"data", {{"resources", {{{"uri", "tarnlex://dashboard"}, {"name", "Dashboard 总览"}}}}}}});
        // The listing and this failure return before the lock is taken, so they are never held up
        // by the slow reads.
        if (uri == "tarnlex://gone") return envelope({{"ok", false}, {"kind", "notfound"}, {"error", "没有这个资源"}});
        // Guards released_. The wait below gives the lock up while it sleeps; otherwise the
        // releasing request could not get in to set the flag.
        std::unique_lock guard(lock_);
        // Three ways through: "release" sets the flag and wakes the waiting reads, slow-3 passes
        // straight on, and any other uri waits until the flag is set. All of them end in the same
        // answer, which repeats the uri so that texts can be matched to requests.
        if (uri == "tarnlex://release") {
            released_ = true;
            changed_.notify_all();
        } else if (uri != "tarnlex://slow-3") {
            // Bounded so a broken bridge fails the test instead of hanging it.
            changed_.wait_for(guard, 60s, [&] { return released_; });
        }
        return envelope({{"ok", true}, {"data", {{"uri", uri}, {"text", "text of " + uri}}}});
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Never set back, so after one release no later read waits; a second run needs a new object.
    bool released_ = false;
};

TEST(StdioBridge, TheOfficialClientOverStdio) {
    auto sdk = tarnlex::testing::ensure_npm_packages("npm-mcp-sdk", {"@modelcontextprotocol/sdk@1"});
    // Tells two cases apart: a reason to skip ends the test without a failure, whereas packages
    // that did not install for another cause fail it on the next line.
    if (!sdk.skip_reason.empty()) GTEST_SKIP() << sdk.skip_reason;
    ASSERT_TRUE(sdk.ok) << sdk.failure;
    TempDir dir;
    // Shared because the stub's handler has to be copyable, while this object holds a mutex and
    // cannot be copied.
    auto host = std::make_shared<HeldHost>();
    HttpStub stub(proving([host](const StubRequest& r) { return (*host)(r); }));
    write_endpoint(dir / "ep.json", stub.base_url(), "tok");

    auto cmd = core::hidden_command("node");
    // The script gets, in this order, the directory of the client library, the executable to
    // start, and as JSON the environment meant for it. The PATH is passed on along with the two
    // settings of the bridge.
    cmd.args = {(::tarnlex::testing::fixtures_dir() / "mcp_server" / "stdio_client.mjs").string(),
                (tarnlex::testing::npm_prefix_dir("npm-mcp-sdk") / "lib" / "node_modules" / "@modelcontextprotocol" / "sdk")
                    .string(),
                kBridge.string(),
                core::dump_json(json{{"TARNLEX_RPC_ENDPOINT", (dir / "ep.json").string()},
                                     {"TARNLEX_SESSION_ID", "agent-7"},
                                     {"PATH", std::getenv("PATH")}})};
    // Twice the 60 seconds for which the host holds a read, so a release that never comes shows as
    // a wrong report instead of a timeout here.
    auto out = core::run_hidden(cmd, 120s);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->exit_code, 0) << out->stdout_data << out->stderr_data;
    json report = core::parse_json(out->stdout_data);
    EXPECT_EQ(report["server"], json::parse(R"({"name":"tarnlex","version":"0.1.0"})"));
    EXPECT_EQ(report["instructions"], "# Tarnlex MCP —— 本机 AI 协作上下文中枢");
    EXPECT_EQ(report["prompts"].size(), 8u);
    EXPECT_EQ(report["prompt"], "请用 tarnlex 工具找跟「git」相关的 snippet：");
    EXPECT_EQ(report["resources"], json::parse(R"([{"uri":"tarnlex://dashboard","name":"Dashboard 总览"}])"));
    // The number in front is the code, followed by the client library's message, which repeats the
    // code in its own prefix; the server's text is only the last part.
    EXPECT_EQ(report["unknownTool"], "-32602 MCP error -32602: tool not found");
    EXPECT_EQ(report["hostFailure"], "-32603 MCP error -32603: [notfound] 没有这个资源");
    // The texts are listed in the order slow-1, slow-2, slow-3, while "order" tells which answer
    // came first. Together they show that the early answer to slow-3 did not end up with another
    // request.
    EXPECT_EQ(report["slowTexts"],
              json::parse(R"(["text of tarnlex://slow-1","text of tarnlex://slow-2","text of tarnlex://slow-3"])"));
    EXPECT_EQ(report["order"][0], "tarnlex://slow-3");
    expect_proven_connections(stub);
    for (const auto& request : calls_of(stub)) {
        json call = core::parse_json(request.body);
        EXPECT_EQ(request.headers.at("authorization"), "Bearer tok");
        EXPECT_EQ(call["source"], "tarnlex-mcp");
        // Comes from TARNLEX_SESSION_ID in the environment above, as the session id option does in
        // the tests of RpcBridge.
        EXPECT_EQ(call["caller_session_id"], "agent-7");
    }
}

// Every tool of the application's catalogue through the stdio executable: the params the host
// receives (host spellings, default limits, camel-case arguments ignored) and the decoder's
// messages, which never reach the host.
TEST(StdioBridge, EveryToolsParamsAsTheHostReceivesThem) {
    auto sdk = tarnlex::testing::ensure_npm_packages("npm-mcp-sdk", {"@modelcontextprotocol/sdk@1"});
    if (!sdk.skip_reason.empty()) GTEST_SKIP() << sdk.skip_reason;
    ASSERT_TRUE(sdk.ok) << sdk.failure;
    TempDir dir;
    // Accepts everything with the same answer, so nothing but the server's own decoder can refuse
    // a call in this test.
    HttpStub stub(proving([](const StubRequest&) { return envelope({{"ok", true}, {"data", {{"done", true}}}}); }));
    write_endpoint(dir / "ep.json", stub.base_url(), "tok");
    // A row with params is a call that must arrive at the host exactly so; a row with null params
    // must be refused with the given text. To cover a new tool, add a row: both loops below run
    // over the table.
    struct Case {
        std::string tool;
        json arguments;
        json params;  // null: refused by the decoder with `refused`
        std::string refused;
    };
    // The params are compared whole, so optional ones the client left out stand as null. Limits
    // fall back to a default when absent or null (list_sessions with null sends 20), while 0 and
    // 500 go through unchanged. Arguments are read in snake case only: page_size 5 arrives as
    // pageSize 5, but pageSize 5 is ignored and arrives as null. Where a required argument is
    // misspelt, it counts as missing. Ranges are tried at their edges: 4294967295 and 65535 pass,
    // 4294967296 and 65536 are refused.
    const std::vector<Case> cases = {
        {"recent_projects", json::object(), {{"limit", 10}}, ""},
        {"recent_projects", {{"limit", 0}}, {{"limit", 0}}, ""},
        {"list_sessions", {{"favorited", false}, {"projectPath", "/p"}, {"limit", nullptr}},
         {{"favorited", false}, {"limit", 20}, {"model", nullptr}, {"project_path", nullptr}}, ""},
        {"list_sessions", {{"limit", 500}}, {{"favorited", nullptr}, {"limit", 500}, {"model", nullptr}, {"project_path", nullptr}}, ""},
        {"get_session", {{"id", ""}}, {{"id", ""}}, ""},
        {"open_session", {{"id", "s"}}, {{"id", "s"}}, ""},
        {"read_session_transcript", {{"id", "a"}, {"pageSize", 5}, {"maxChars", 9}},
         {{"grep", nullptr}, {"id", "a"}, {"maxChars", nullptr}, {"page", nullptr}, {"pageSize", nullptr}}, ""},
        {"read_session_transcript", {{"id", "a"}, {"page", 2}, {"page_size", 5}, {"max_chars", 4294967295u}, {"grep", "x"}},
         {{"grep", "x"}, {"id", "a"}, {"maxChars", 4294967295u}, {"page", 2}, {"pageSize", 5}}, ""},
        {"resolve_session_ref", {{"ref", "anything"}}, {{"grep", nullptr}, {"maxChars", nullptr}, {"page", nullptr}, {"pageSize", nullptr}, {"ref", "anything"}}, ""},
        {"search_sessions", {{"query", ""}}, {{"limit", 20}, {"query", ""}}, ""},
        {"list_snippets", json::object(), {{"category", nullptr}, {"limit", 50}}, ""},
        {"get_snippet", {{"id", "sn"}}, {{"id", "sn"}}, ""},
        {"save_snippet", {{"title", "t"}, {"content", "c"}, {"isTemplate", true}},
         {{"category", nullptr}, {"content", "c"}, {"isTemplate", nullptr}, {"title", "t"}, {"variables", nullptr}}, ""},
        {"save_snippet", {{"title", ""}, {"content", "c"}, {"is_template", true}, {"variables", json::array()}},
         {{"category", nullptr}, {"content", "c"}, {"isTemplate", true}, {"title", ""}, {"variables", json::array()}}, ""},
        {"token_stats", {{"x", 1}}, json::object(), ""},
        {"dashboard_summary", json::object(), json::object(), ""},
        {"list_api_profiles", json::object(), json::object(), ""},
        {"switch_api_profile", {{"id", "p"}}, {{"id", "p"}}, ""},
        {"list_memories", {{"project_path", "/p"}, {"limit", 1000}}, {{"limit", 1000}, {"projectPath", "/p"}}, ""},
        {"list_memories", {{"project_path", "/p"}}, {{"limit", 20}, {"projectPath", "/p"}}, ""},
        {"add_memory", {{"project_path", "/p"}, {"title", "t"}, {"content", "c"}, {"category", nullptr}},
         {{"category", nullptr}, {"content", "c"}, {"projectPath", "/p"}, {"tags", nullptr}, {"title", "t"}}, ""},
        {"recall_project_experience", {{"path", "/p"}}, {{"depth", nullptr}, {"path", "/p"}, {"query", nullptr}}, ""},
        {"ask_project", {{"path", "/p"}, {"prompt", "q"}}, {{"path", "/p"}, {"prompt", "q"}, {"skip_permissions", nullptr}, {"timeoutSec", nullptr}}, ""},
        {"ask_project", {{"path", "/p"}, {"prompt", "q"}, {"timeout_sec", 3600}, {"skip_permissions", true}},
         {{"path", "/p"}, {"prompt", "q"}, {"skip_permissions", true}, {"timeoutSec", 3600}}, ""},
        {"ask_project", {{"path", "/p"}}, nullptr, "missing field `prompt`"},
        {"inspect_project", {{"path", "rel/x"}}, {{"path", "rel/x"}}, ""},
        {"inspect_project", json::object(), nullptr, "missing field `path`"},
        {"match_project_skills", {{"path", "/p"}, {"query", "q"}}, {{"limit", 5}, {"path", "/p"}, {"query", "q"}}, ""},
        {"match_project_skills", {{"path", "/p"}, {"query", "q"}, {"limit", 0}}, {{"limit", 0}, {"path", "/p"}, {"query", "q"}}, ""},
        {"read_project_skill", {{"path", "/p"}, {"name", "n"}, {"maxChars", 5}}, {{"maxChars", nullptr}, {"name", "n"}, {"path", "/p"}}, ""},
        {"list_project_dir", {{"path", "/p"}, {"depth", 9}}, {{"depth", 9}, {"path", "/p"}, {"sub", nullptr}}, ""},
        {"read_project_file", {{"path", "/p"}, {"file", "a"}, {"pageSize", 100}, {"max_chars", 7}},
         {{"file", "a"}, {"grep", nullptr}, {"maxChars", 7}, {"page", nullptr}, {"pageSize", nullptr}, {"path", "/p"}}, ""},
        {"read_project_file", {{"path", "/p"}, {"file", "a"}, {"page_size", "60"}}, nullptr, "invalid type: string \"60\", expected u32"},
        {"write_project_file", {{"path", "/p"}, {"file", "a"}, {"content", ""}}, {{"content", ""}, {"file", "a"}, {"path", "/p"}}, ""},
        {"write_project_file", {{"path", "/p"}, {"file", "a"}}, nullptr, "missing field `content`"},
        {"edit_project_file", {{"path", "/p"}, {"file", "a"}, {"old_text", "o"}, {"new_text", ""}, {"replaceAll", true}},
         {{"file", "a"}, {"newText", ""}, {"oldText", "o"}, {"path", "/p"}, {"replaceAll", false}}, ""},
        {"edit_project_file", {{"path", "/p"}, {"file", "a"}, {"old_text", "o"}, {"new_text", "n"}, {"replace_all", true}},
         {{"file", "a"}, {"newText", "n"}, {"oldText", "o"}, {"path", "/p"}, {"replaceAll", true}}, ""},
        // The replacement named the way an agent might guess is no replacement: refused, not a deletion.
        {"edit_project_file", {{"path", "/p"}, {"file", "a"}, {"old_text", "o"}, {"newText", "n"}}, nullptr, "missing field `new_text`"},
        {"edit_project_file", {{"path", "/p"}, {"file", "a"}, {"old_text", "o"}, {"new_text", nullptr}}, nullptr, "invalid type: null, expected a string"},
        {"edit_project_file", {{"path", "/p"}, {"file", "a"}, {"old_text", "o"}, {"new_text", "n"}, {"replace_all", "yes"}}, nullptr,
         "invalid type: string \"yes\", expected a boolean"},
        // Project tasks: every key sent, absent ones null; the id and port by their ranges.
        {"list_project_tasks", {{"project_path", ""}, {"projectPath", "/x"}}, {{"project_path", ""}}, ""},
        {"scan_project_tasks", {{"projectPath", "/p"}}, nullptr, "missing field `project_path`"},
        {"resolve_and_start_task", {{"project_path", "/p"}, {"intent", "后端"}},
         {{"command", nullptr}, {"intent", "后端"}, {"name", nullptr}, {"port_hint", nullptr}, {"project_path", "/p"}, {"source", nullptr}, {"task_id", nullptr}}, ""},
        {"resolve_and_start_task", {{"project_path", "/p"}, {"task_id", -3}, {"command", "c"}, {"port_hint", 65535}, {"x", {1}}},
         {{"command", "c"}, {"intent", nullptr}, {"name", nullptr}, {"port_hint", 65535}, {"project_path", "/p"}, {"source", nullptr}, {"task_id", -3}}, ""},
        {"resolve_and_start_task", {{"project_path", "/p"}, {"task_id", "12"}}, nullptr, "invalid type: string \"12\", expected i64"},
        {"resolve_and_start_task", {{"project_path", "/p"}, {"port_hint", 65536}}, nullptr, "invalid value: integer `65536`, expected u16"},
        {"resolve_and_start_task", {{"project_path", "/p"}, {"port_hint", -1}}, nullptr, "invalid value: integer `-1`, expected u16"},
        // Agent orchestration: counts as u64, lists as arrays of strings, cli_args's "" kept.
        {"start_agent_session", {{"project_path", "/p"}},
         {{"auto_submit", nullptr}, {"cli_args", nullptr}, {"model", nullptr}, {"project_path", "/p"}, {"prompt", nullptr}, {"provider_id", nullptr}, {"title", nullptr}}, ""},
        {"start_agent_session", {{"project_path", "/p"}, {"cli_args", ""}, {"auto_submit", false}},
         {{"auto_submit", false}, {"cli_args", ""}, {"model", nullptr}, {"project_path", "/p"}, {"prompt", nullptr}, {"provider_id", nullptr}, {"title", nullptr}}, ""},
        {"send_to_session", {{"session_id", "s"}, {"message", "m"}, {"delay_sec", 5000}},
         {{"delay_sec", 5000}, {"interrupt_first", nullptr}, {"message", "m"}, {"require_confirm", nullptr}, {"session_id", "s"}}, ""},
        {"send_to_session", {{"session_id", "s"}, {"message", "m"}, {"delay_sec", -1}}, nullptr, "invalid value: integer `-1`, expected u64"},
        {"send_to_session", {{"session_id", "s"}, {"message", "m"}, {"delay_sec", 2.5}}, nullptr, "invalid type: floating point `2.5`, expected u64"},
        {"send_to_session", json::object(), nullptr, "missing field `session_id`"},
        {"watch_session", {{"watch_session_ids", json::array()}},
         {{"label", nullptr}, {"notify_session_id", nullptr}, {"replace_existing", nullptr}, {"timeout_min", nullptr}, {"watch_session_ids", json::array()}}, ""},
        {"watch_session", {{"watch_session_ids", {"a", "b"}}, {"timeout_min", 30}},
         {{"label", nullptr}, {"notify_session_id", nullptr}, {"replace_existing", nullptr}, {"timeout_min", 30}, {"watch_session_ids", {"a", "b"}}}, ""},
        {"watch_session", {{"watch_session_ids", "abc"}}, nullptr, "invalid type: string \"abc\", expected a sequence"},
        {"get_session_status", json::object(), {{"session_ids", nullptr}}, ""},
        {"get_session_status", {{"session_ids", json::array()}}, {{"session_ids", json::array()}}, ""},
        {"control_session", {{"session_id", "s"}, {"action", "dance"}}, {{"action", "dance"}, {"key", nullptr}, {"session_id", "s"}}, ""},
        {"control_session", {{"sessionId", "s"}, {"action", "key"}}, nullptr, "missing field `session_id`"},
        {"get_session", {{"id", 42}}, nullptr, "invalid type: integer `42`, expected a string"},
        {"get_session", json::object(), nullptr, "missing field `id`"},
        {"list_sessions", {{"limit", -1}}, nullptr, "invalid value: integer `-1`, expected u32"},
        {"search_sessions", {{"query", "q"}, {"limit", 1.5}}, nullptr, "invalid type: floating point `1.5`, expected u32"},
        {"read_session_transcript", {{"id", "a"}, {"page", 4294967296u}}, nullptr, "invalid value: integer `4294967296`, expected u32"},
        {"read_session_transcript", {{"id", "a"}, {"page_size", "20"}}, nullptr, "invalid type: string \"20\", expected u32"},
        {"list_memories", {{"projectPath", "/p"}}, nullptr, "missing field `project_path`"},
        {"list_memories", {{"project_path", nullptr}}, nullptr, "invalid type: null, expected a string"},
        {"add_memory", json::object(), nullptr, "missing field `project_path`"},
        {"add_memory", {{"project_path", "/p"}}, nullptr, "missing field `title`"},
        {"save_snippet", {{"title", "t"}, {"content", "c"}, {"variables", "a,b"}}, nullptr, "invalid type: string \"a,b\", expected a sequence"},
        {"save_snippet", {{"title", "t"}, {"content", "c"}, {"variables", json::array({1})}}, nullptr, "invalid type: integer `1`, expected a string"},
        {"switch_api_profile", {{"id", 7}}, nullptr, "invalid type: integer `7`, expected a string"},
    };
    // Turns the table into one list for the script, in the same order, so that result i belongs to
    // case i.
    json calls = json::array();
    for (const auto& c : cases) calls.push_back({{"name", c.tool}, {"arguments", c.arguments}});
    auto cmd = core::hidden_command("node");
    // The "stdio" argument is followed by what this way of connecting needs, the executable and
    // its environment as JSON; the list of calls comes last.
    cmd.args = {(::tarnlex::testing::fixtures_dir() / "mcp_server" / "call_tools.mjs").string(),
                (tarnlex::testing::npm_prefix_dir("npm-mcp-sdk") / "lib" / "node_modules" / "@modelcontextprotocol" / "sdk").string(),
                "stdio", kBridge.string(),
                core::dump_json(json{{"TARNLEX_RPC_ENDPOINT", (dir / "ep.json").string()}, {"PATH", std::getenv("PATH")}}),
                core::dump_json(calls)};
    auto out = core::run_hidden(cmd, 120s);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->exit_code, 0) << out->stdout_data << out->stderr_data;
    json report = core::parse_json(out->stdout_data);
    // The full listing of the executable, of which the table calls only a part. The number changes
    // whenever a tool is added or removed.
    EXPECT_EQ(report["tools"].size(), 75u) << report["tools"];
    expect_proven_connections(stub);
    auto requests = calls_of(stub);
    // Position in the recorded calls. It moves only for accepted cases, because a refused one
    // leaves no request; with refusals in between, it falls behind i.
    std::size_t sent = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const json& result = report["results"][i];
        // A refused call is reported as a string with code and message, an accepted one as the
        // result object, hence the two ways of checking.
        if (c.params.is_null()) {
            EXPECT_EQ(result, "-32602 MCP error -32602: failed to deserialize parameters: " + c.refused) << c.tool << " " << c.arguments;
            continue;
        }
        EXPECT_EQ(result["isError"], false) << c.tool;
        // Stops before reading past the end when an accepted call did not reach the host.
        ASSERT_LT(sent, requests.size());
        json body = core::parse_json(requests[sent++].body);
        // The tool is compared before the arguments, so a shift between cases and requests shows
        // as a wrong name.
        EXPECT_EQ(body["tool"], c.tool);
        EXPECT_EQ(body["args"], c.params) << c.tool << " " << c.arguments;
    }
    // If a refused call had reached the host, there would be more requests than accepted cases.
    EXPECT_EQ(sent, requests.size()) << "refused calls never reach the host";
}

}  // namespace
}  // namespace tarnlex::mcp_server
