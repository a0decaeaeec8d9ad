// The endpoint's routes on a real loopback server: what each malformed request gets, who is let
// in with which token, and what the audit keeps of it.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/json_utils.h"
#include "database/database.h"
#include "mcp_host/audit_log.h"
#include "mcp_host/fixture.h"
#include "mcp_host/limits.h"
#include "mcp_host/rpc_route.h"
#include "mcp_server/endpoint_proof.h"
#include "secrets/digest.h"
#include "support/db_probe.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using tarnlex::testing::HeldConnLock;
using tarnlex::testing::RawHttpClient;
using tarnlex::testing::RawReply;
using testing::HostFixture;

constexpr std::string_view kInstallToken = "install-token-for-the-routes-test-000000000";
using Headers = std::vector<std::pair<std::string, std::string>>;

// An empty token leaves the Authorization header out altogether, which is a different request from
// one with an empty bearer value.
Headers json_with(std::string_view token) {
    Headers h{{"Content-Type", "application/json"}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + std::string(token));
    return h;
}

// Opens a new connection for each request, so a connection the server closes after a refusal can't
// affect the next case. With no reply it records a failure and returns an empty one, and the
// caller's comparisons go on.
RawReply call(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
              const std::string& body) {
    RawHttpClient client(port);
    auto reply = client.request(method, target, headers, body);
    EXPECT_TRUE(reply) << method << " " << target;
    return reply.value_or(RawReply{});
}

json body_of(const RawReply& reply) { return core::parse_json(reply.body); }

// A body of exactly n bytes that is a valid ping call.
std::string ping_of_size(std::size_t n) {
    // The fixed parts take 23 and 2 bytes and the filler the rest, so n must be at least 25: below
    // that the unsigned subtraction would wrap to a huge length. The filler is the args value, a
    // plain string, which ping accepts.
    const std::string head = R"({"tool":"ping","args":")", tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(EndpointRoutes, MalformedRequestsGetTheirStatusBeforeAnyToken) {
    HostFixture host;
    const auto port = host.serve_routes(std::string(kInstallToken));
    const std::string ping = R"({"tool":"ping"})";
    struct Case {
        std::string what, method, target;
        Headers headers;
        std::string body;
        int status;
    };
    // Has the right token but no content type, so the refusals with 415 are due to the missing or
    // wrong type alone.
    const Headers plain_token{{"Authorization", "Bearer " + std::string(kInstallToken)}};
    // Text that can't be parsed gets 400: broken JSON, bad UTF-8 or 200 nested arrays. Text that
    // parses but isn't a call gets 422, which includes a source given as null, a key repeated even
    // inside args, and a fifth array element. The case with neither tool nor token gets 422 and
    // not 401, so the shape is judged before the token.
    const std::vector<Case> cases = {
        {"no content type", "POST", "/mcp-rpc", plain_token, ping, 415},
        {"text content type", "POST", "/mcp-rpc", {{"Content-Type", "text/plain"}, plain_token[0]}, ping, 415},
        {"not JSON", "POST", "/mcp-rpc", json_with(kInstallToken), "{\"tool\":", 400},
        {"invalid UTF-8", "POST", "/mcp-rpc", json_with(kInstallToken), "{\"tool\":\"p\xffng\"}", 400},
        {"nested too deep", "POST", "/mcp-rpc", json_with(kInstallToken),
         R"({"tool":"ping","args":)" + std::string(200, '[') + std::string(200, ']') + "}", 400},
        {"no tool, no token", "POST", "/mcp-rpc", json_with(""), R"({"args":{}})", 422},
        {"tool not a string", "POST", "/mcp-rpc", json_with(kInstallToken), R"({"tool":5})", 422},
        {"source not a string", "POST", "/mcp-rpc", json_with(kInstallToken), R"({"tool":"ping","source":null})", 422},
        {"repeated key", "POST", "/mcp-rpc", json_with(kInstallToken), R"({"tool":"ping","tool":"list_sessions"})", 422},
        {"repeated key in args", "POST", "/mcp-rpc", json_with(kInstallToken), R"({"tool":"ping","args":{"a":1,"a":2}})", 422},
        {"array too long", "POST", "/mcp-rpc", json_with(kInstallToken), R"(["ping",null,"s",null,5])", 422},
        {"neither object nor array", "POST", "/mcp-rpc", json_with(kInstallToken), R"("ping")", 422},
        {"8 MiB exactly", "POST", "/mcp-rpc", json_with(kInstallToken), ping_of_size(limits::kMaxBodyBytes), 200},
        {"one byte more", "POST", "/mcp-rpc", json_with(kInstallToken), ping_of_size(limits::kMaxBodyBytes + 1), 413},
        {"no token", "POST", "/mcp-rpc", json_with(""), ping, 401},
        {"wrong token", "POST", "/mcp-rpc", json_with("nope"), ping, 401},
        {"unknown path", "POST", "/nope", json_with(kInstallToken), ping, 404},
        {"below the rpc route", "POST", "/mcp-rpc/x", json_with(kInstallToken), ping, 404},
        {"GET on the rpc route", "GET", "/mcp-rpc", json_with(kInstallToken), "", 405},
        {"POST on health", "POST", "/mcp-rpc/health", json_with(kInstallToken), ping, 405},
        {"content type with parameters", "POST", "/mcp-rpc",
         {{"Content-Type", "Application/JSON; charset=utf-8"}, plain_token[0]}, ping, 200},
    };
    for (const auto& c : cases) {
        auto reply = call(port, c.method, c.target, c.headers, c.body);
        // The message shows only the start of the body, enough to tell the cases apart without
        // flooding the log.
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 200);
        // A wrong method must also be told which ones the route takes, in the Allow header.
        if (c.status == 405) {
            EXPECT_FALSE(reply.headers["allow"].empty()) << c.what;
        }
        // A missing token and a wrong one get the same body, so the reply doesn't say which it
        // was.
        if (c.status == 401) {
            EXPECT_EQ(body_of(reply), (json{{"ok", false}, {"kind", "auth"}, {"error", "无效 token"}, {"instance_id", nullptr}}))
                << c.what;
        }
    }
    // Only the two that passed ran a tool; the refusals left no audit row.
    EXPECT_EQ(host.audit_rows().size(), 2u);
}

TEST(EndpointRoutes, PingAnswersInBothFormsAndUnknownToolsAreNotFound) {
    // The host has instance id 3 here so that it can be seen both in the envelope and in the
    // ping's own data.
    HostFixture host(3);
    const auto port = host.serve_routes(std::string(kInstallToken));
    auto ping = call(port, "POST", "/mcp-rpc", json_with(kInstallToken), R"({"tool":"ping"})");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(body_of(ping),
              (json{{"ok", true}, {"data", {{"pong", true}, {"scope", "full"}, {"instance_id", 3}}}, {"instance_id", 3}}));

    // The array form gives the members by position: tool, args, source and one more. The second
    // audit row confirms that the third element was taken as the source.
    auto array = call(port, "POST", "/mcp-rpc", json_with(kInstallToken), R"(["ping", null, "bridge", null])");
    EXPECT_EQ(body_of(array)["data"]["pong"], true);

    // Tool names are matched with their letter case, so Ping is unknown. The HTTP status is still
    // 200, since the failure is the tool call's and is told in the envelope, which here has no
    // instance_id.
    auto unknown = call(port, "POST", "/mcp-rpc", json_with(kInstallToken), R"({"tool":"Ping","source":"bridge"})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(body_of(unknown), (json{{"ok", false}, {"kind", "notfound"}, {"error", "未知工具 Ping"}}));

    auto rows = host.audit_rows();
    // The unknown tool is audited too, as an error with its kind as the verdict. A call without a
    // source is recorded as "unknown", and one without args as the text null.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].source, "unknown");
    EXPECT_EQ(rows[0].params, "null");
    EXPECT_EQ(rows[1].source, "bridge");
    EXPECT_EQ(rows[2].result, "error");
    EXPECT_EQ(rows[2].verdict, "notfound");
    EXPECT_EQ(rows[2].error, "未知工具 Ping");
}

void add_recent_project(HostFixture& host) {
    host.exec("INSERT INTO recent_projects (path, last_used, use_count, workspace_id) VALUES ('/home/u/p', '2025-06-01 10:00:00', 2, 'local')");
}

// The reply expected for the row above. The outer braces around the object make a list of one, and
// the row's workspace isn't part of what the tool returns.
const json kRecentProjects = {{"projects", {{{"path", "/home/u/p"}, {"lastUsed", "2025-06-01 10:00:00"}, {"useCount", 2}}}}};

// A call of a tool that reads only the database is answered on the endpoint's own thread, for the
// install token and for a live named token (an integration's) alike, when it needs no lock held
// elsewhere; any other goes the blocking pool's way, which answers it the same. The first way
// leaves no trace when it declines: no audit row, no stamp of the token's last use.
TEST(EndpointRoutes, AReadOnlyCallOfAnyLiveTokenThatNeedNotWaitIsAnsweredAtOnce) {
    // Both ways of answering are called as plain functions, without a server, so the test can see
    // whether the first one declined; over HTTP a client gets just a reply.
    HostFixture host;
    add_recent_project(host);
    // Only the digest of a token is stored, so a presented token is hashed to find its row. The
    // old last use makes any stamp easy to see.
    host.exec("INSERT INTO mcp_tokens (id, name, token_hash, last_used_at) VALUES ('named', 'named', ?1, '2000-01-01 00:00:00')",
              {secrets::sha256_hex("tok-named")});
    host.exec("INSERT INTO mcp_tokens (id, name, token_hash, scope_workspace_ids) VALUES ('scoped', 'scoped', ?1, '[\"remote:h\"]')",
              {secrets::sha256_hex("tok-scoped")});
    host.exec("INSERT INTO mcp_tokens (id, name, token_hash, revoked) VALUES ('revoked', 'revoked', ?1, 1)",
              {secrets::sha256_hex("tok-revoked")});
    const RouteState route{host.state, std::string(kInstallToken), nullptr, std::string(testing::kTestProofKey)};
    struct Case {
        std::string what, token, tool;
        // The connection held by another task: the reads' (which the token and the tools share),
        // or the writes' (which the audit and the token's stamp wait for, and the call does not).
        enum Held { kNone, kReads, kWrites } held;
        // Whether rpc_call_at_once gives a reply. The status below is that of the pool's reply,
        // which comes in every case.
        bool at_once;
        int status;
    };
    const std::string install(kInstallToken);
    // Ping with the install token needs no database and answers even while reads are held, but
    // with a named token the token itself must be looked up, so the same call declines. Refused
    // tokens also decline and get their 401 from the pool. A tool refused by its scope is still an
    // answer with status 200.
    const std::vector<Case> cases = {
        {"ping", install, "ping", Case::kNone, true, 200},
        {"recent_projects", install, "recent_projects", Case::kNone, true, 200},
        {"list_sessions", install, "list_sessions", Case::kNone, true, 200},
        {"ping, database busy", install, "ping", Case::kReads, true, 200},
        {"recent_projects, database busy", install, "recent_projects", Case::kReads, false, 200},
        {"recent_projects while the database writes", install, "recent_projects", Case::kWrites, true, 200},
        {"a tool that reads files", install, "search_sessions", Case::kNone, false, 200},
        {"a tool that writes", install, "save_snippet", Case::kNone, false, 200},
        {"a named token while the database writes", "tok-named", "recent_projects", Case::kWrites, true, 200},
        {"a named token, database busy", "tok-named", "ping", Case::kReads, false, 200},
        {"a named token, a tool that reads files", "tok-named", "search_sessions", Case::kNone, false, 200},
        {"a scoped token keeps its scope", "tok-scoped", "list_api_profiles", Case::kNone, true, 200},
        {"a scoped token refused a local read", "tok-scoped", "list_snippets", Case::kNone, true, 200},
        {"a revoked token", "tok-revoked", "ping", Case::kNone, false, 401},
        {"an unknown token", "tok-unknown", "ping", Case::kNone, false, 401},
        {"no token", "", "ping", Case::kNone, false, 401},
    };
    // Counts the audit rows expected so far over all cases, up to two for each: one if the call
    // was answered at once and one if the pool ran it.
    std::size_t rows = 0;
    for (const auto& c : cases) {
        http::ServerRequest request;
        if (!c.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + c.token);
        const RpcReq call{.tool = c.tool, .source = "bridge"};
        // Read again for each case, because earlier ones have already moved the stamp.
        const auto last_use = host.text_at("SELECT last_used_at FROM mcp_tokens WHERE id = ?1", "named");
        std::optional<http::ServerReply> answer;
        {
            // The lock lasts only for this block. The audit count and the pool's call below use
            // the database again, and would wait for a connection that this same thread still
            // held.
            std::optional<HeldConnLock> held;
            if (c.held == Case::kReads) held.emplace(host.state->db->read());
            if (c.held == Case::kWrites) held.emplace(host.state->db->main());
            answer = rpc_call_at_once(route, request, call);
        }
        // Declining has to leave no audit row, so the count goes up only for an answer. A row
        // written before declining would give the call two once the pool had run it.
        EXPECT_EQ(answer.has_value(), c.at_once) << c.what;
        if (answer) ++rows;
        // A named token's use is stamped on the blocking pool a moment later; while that write
        // holds the connection, the next case's call would rightly decline to wait for it.
        if (answer && c.token == "tok-named") {
            EXPECT_TRUE(tarnlex::testing::eventually(
                [&] { return host.text_at("SELECT last_used_at FROM mcp_tokens WHERE id = ?1", "named") != last_use; }))
                << c.what;
        }
        EXPECT_EQ(host.audit_rows().size(), rows) << c.what;
        // A declined call may have looked its token up already; the stamp is left for the pool's
        // run to make.
        if (!answer) {
            EXPECT_EQ(host.text_at("SELECT last_used_at FROM mcp_tokens WHERE id = ?1", "named"), last_use) << c.what;
        }

        std::optional<http::ServerReply> pooled;
        // The same request goes through the blocking way on this thread. The callback has to run
        // before the function returns, since the result is checked straight after.
        run_rpc_call(route, request, call, [&](http::ServerReply reply) { pooled = std::move(reply); });
        ASSERT_TRUE(pooled) << c.what;
        EXPECT_EQ(pooled->status, c.status) << c.what;
        // Status and body are compared whole: a client must not be able to tell which way its call
        // went.
        if (answer) {
            EXPECT_EQ(answer->status, pooled->status) << c.what;
            EXPECT_EQ(answer->body, pooled->body) << c.what;
        }
        // A refused token leaves no audit row on this way either, so only a reply with status 200
        // adds one.
        if (c.status == 200) ++rows;
        EXPECT_EQ(host.audit_rows().size(), rows) << c.what;
    }
    EXPECT_NE(host.text_at("SELECT last_used_at FROM mcp_tokens WHERE id = ?1", "named"), "2000-01-01 00:00:00");
    // The audit names the token as the blocking way does.
    EXPECT_NE(host.audit_rows().back().source.find("token:"), std::string::npos);
}

// A token used only on the endpoint's own thread still has its last use stamped (on the blocking
// pool, a moment later).
TEST(EndpointRoutes, ACallAnsweredAtOnceStampsItsTokensLastUse) {
    HostFixture host;
    // The new row has no last use, and the lookup gives no value until a stamp is there. The loop
    // below can therefore just wait for one to appear.
    host.exec("INSERT INTO mcp_tokens (id, name, token_hash) VALUES ('fresh', 'fresh', ?1)", {secrets::sha256_hex("tok-fresh")});
    const RouteState route{host.state, std::string(kInstallToken), nullptr, std::string(testing::kTestProofKey)};
    http::ServerRequest request;
    request.headers.emplace_back("Authorization", "Bearer tok-fresh");
    // The pool's way isn't called in this test, so the stamp can only come from the call answered
    // at once.
    ASSERT_TRUE(rpc_call_at_once(route, request, RpcReq{.tool = "ping", .source = "bridge"}));
    std::optional<std::string> stamp;
    // The condition both reads and tests the stamp, so the loop ends as soon as there is one. The
    // longest wait is 400 times 25 ms, or ten seconds, which leaves room for a slow machine.
    for (int i = 0; i < 400 && !(stamp = host.text_at("SELECT last_used_at FROM mcp_tokens WHERE id = ?1", "fresh")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(stamp);
}

// While another task holds the connection the tools share, a call that needs it is answered once
// the connection is free, through the blocking pool, and audited once; the endpoint's thread
// answers other calls meanwhile.
TEST(EndpointRoutes, ACallThatFindsTheDatabaseBusyIsAnsweredOnceItIsFree) {
    HostFixture host;
    add_recent_project(host);
    const auto port = host.serve_routes(std::string(kInstallToken));
    // Held from before the first request until the ping has been answered, so both calls arrive
    // while the connection is taken.
    std::optional<HeldConnLock> held(std::in_place, host.state->db->main());
    const std::string body = R"({"tool":"recent_projects","source":"bridge"})";
    RawHttpClient waiting(port);
    // Writes the request by hand without reading a reply, which leaves this thread free to send
    // the ping and to release the lock later. The length is taken from the body, as the server
    // needs it to know where the request ends.
    waiting.write(fmt::format("POST /mcp-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                              kInstallToken, body.size(), body));
    // Neither that call nor this one's audit row keeps the endpoint's thread waiting.
    auto ping = std::async(std::launch::async, [&] { return call(port, "POST", "/mcp-rpc", json_with(kInstallToken), R"({"tool":"ping"})"); });
    // The wait has a bound so that an endpoint thread stuck behind the lock shows up as a failure
    // here, before the lock is released.
    ASSERT_EQ(ping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(body_of(ping.get())["data"]["pong"], true);
    // Has to come before the read below: a call that is waiting for this connection can't be
    // answered until it is free.
    held.reset();
    auto reply = waiting.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(body_of(*reply), (json{{"ok", true}, {"data", kRecentProjects}, {"instance_id", nullptr}}));
    // The two rows may be written in either order, so they are compared without one. A multiset
    // keeps duplicates, so a call audited twice would show.
    std::multiset<std::string> tools;
    for (const auto& row : host.audit_rows()) tools.insert(row.tool);
    EXPECT_EQ(tools, (std::multiset<std::string>{"ping", "recent_projects"}));
}

// Each kind of token on each route; a named token's last use moves whenever it is found.
// The endpoint proves itself to a client that has sent no token yet: the keyed digest of the
// client's challenge under this run's proof key, which only the endpoint file carries.
TEST(EndpointRoutes, HelloProvesTheRunWithoutAToken) {
    HostFixture host;
    const auto port = host.serve_routes(std::string(kInstallToken));
    const std::string challenge(64, 'a');
    auto hello = call(port, "GET", "/mcp-rpc/hello", {{"X-Tarnlex-Challenge", challenge}}, "");
    EXPECT_EQ(hello.status, 200);
    // The expected proof is computed here from the fixture's key. The two checks that follow show
    // that it depends on both inputs: another key or another challenge gives another proof, so an
    // old answer can't be used for a new challenge.
    EXPECT_EQ(body_of(hello), (json{{"ok", true}, {"proof", mcp_server::endpoint_proof(testing::kTestProofKey, challenge)}}));
    EXPECT_NE(body_of(hello)["proof"], mcp_server::endpoint_proof("another run's key", challenge));
    EXPECT_NE(body_of(call(port, "GET", "/mcp-rpc/hello", {{"X-Tarnlex-Challenge", std::string(64, 'b')}}, ""))["proof"],
              body_of(hello)["proof"]);
    // The refused challenges are none at all, one too short, one too long, one of the accepted
    // length but with a letter that isn't a hex digit, and the install token, which has such
    // letters too. The empty string stands for sending no header.
    for (const std::string& bad : {std::string(), std::string(31, 'a'), std::string(129, 'a'), std::string(64, 'g'), std::string(kInstallToken)}) {
        Headers headers;
        if (!bad.empty()) headers.emplace_back("X-Tarnlex-Challenge", bad);
        EXPECT_EQ(call(port, "GET", "/mcp-rpc/hello", headers, "").status, 400) << bad;
    }
    EXPECT_EQ(call(port, "POST", "/mcp-rpc/hello", {{"X-Tarnlex-Challenge", challenge}}, "").status, 405);
}

TEST(EndpointRoutes, AuthenticationMatrix) {
    HostFixture host;
    const auto port = host.serve_routes(std::string(kInstallToken));
    // The host binds plain strings, so a missing scope is first stored as an empty one and then
    // set to NULL by the update. The difference matters, because NULL is a token without limits.
    auto add_token = [&](const std::string& id, const std::string& token, const char* scope, int revoked) {
        host.exec("INSERT INTO mcp_tokens (id, name, token_hash, scope_workspace_ids, revoked, last_used_at) "
                  "VALUES (?1, ?1, ?2, ?3, ?4, '2000-01-01 00:00:00')",
                  {id, secrets::sha256_hex(token), scope ? scope : "", std::to_string(revoked)});
        if (!scope) host.exec("UPDATE mcp_tokens SET scope_workspace_ids = NULL WHERE id = ?1", {id});
    };
    add_token("named", "tok-named", nullptr, 0);
    add_token("scoped", "tok-scoped", R"(["local"])", 0);
    add_token("revoked", "tok-revoked", nullptr, 1);
    add_token("unreadable", "tok-unreadable", "local", 0);
    add_token("tunnel", "tok-tunnel", R"(["remote:devbox"])", 0);
    // The local workspace is given last but comes first in the expected reply, so the scopes are
    // reported in sorted order and not as stored.
    add_token("mixed", "tok-mixed", R"(["remote:devbox","local"])", 0);
    // An empty list isn't the same as no scope: this token is limited to nothing, while NULL gives
    // the full scope.
    add_token("none", "tok-none", "[]", 0);

    struct Case {
        std::string token;  // as the Authorization value; "-" for no header
        int rpc;            // status of POST /mcp-rpc
        json rpc_scope;     // the ping's scope when accepted
        int health;
        int mcp;  // 501: let through to the service (absent here)
        std::string mcp_error;
    };
    const std::string install(kInstallToken);
    // The prefix must be exactly "Bearer" with one space: small letters or a second space leave a
    // value that matches no token. Health takes the install token only, so even an unlimited named
    // token gets 401 there. On /mcp a missing header has its own text, unlike on the other two
    // routes.
    const std::vector<Case> cases = {
        {"-", 401, nullptr, 401, 401, "缺少 Authorization: Bearer <token>"},
        {"Bearer wrong", 401, nullptr, 401, 401, "无效 token"},
        {"Bearer " + install, 200, "full", 200, 501, ""},
        {install, 200, "full", 200, 501, ""},  // the value alone is the token too
        {"bearer " + install, 401, nullptr, 401, 401, "无效 token"},
        {"Bearer  " + install, 401, nullptr, 401, 401, "无效 token"},
        {"Bearer tok-named", 200, "full", 401, 501, ""},
        // A workspace scope is refused on /mcp; a remote host's tunnel scope passes and its session keeps it.
        {"Bearer tok-scoped", 200, {{"limited_to", {"local"}}}, 401, 401, std::string(kScopedTokenOnMcp)},
        {"Bearer tok-mixed", 200, {{"limited_to", {"local", "remote:devbox"}}}, 401, 401, std::string(kScopedTokenOnMcp)},
        {"Bearer tok-none", 200, {{"limited_to", json::array()}}, 401, 401, std::string(kScopedTokenOnMcp)},
        {"Bearer tok-tunnel", 200, {{"limited_to", {"remote:devbox"}}}, 401, 501, ""},
        {"Bearer tok-revoked", 401, nullptr, 401, 401, "无效 token"},
        {"Bearer tok-unreadable", 200, "full", 401, 501, ""},
    };
    for (const auto& c : cases) {
        Headers auth;
        if (c.token != "-") auth.emplace_back("Authorization", c.token);
        // The call needs a content type to get as far as the token check; without it each case
        // would end with 415.
        Headers rpc_headers = auth;
        rpc_headers.emplace_back("Content-Type", "application/json");
        auto rpc = call(port, "POST", "/mcp-rpc", rpc_headers, R"({"tool":"ping","source":"bridge"})");
        EXPECT_EQ(rpc.status, c.rpc) << c.token;
        if (c.rpc == 200) {
            EXPECT_EQ(body_of(rpc)["data"]["scope"], c.rpc_scope) << c.token;
        }
        auto health = call(port, "GET", "/mcp-rpc/health", auth, "");
        EXPECT_EQ(health.status, c.health) << c.token;
        if (c.health == 200) {
            EXPECT_EQ(body_of(health), (json{{"ok", true}, {"instance_id", nullptr}}));
        } else {
            // Health gives the same text whether the header is missing or the token is wrong or of
            // the wrong kind.
            EXPECT_EQ(body_of(health)["error"], "无效 token");
        }
        // The paths below /mcp are guarded like /mcp itself, so each token is tried on both.
        for (const std::string target : {"/mcp", "/mcp/session"}) {
            auto mcp = call(port, "POST", target, auth, "{}");
            EXPECT_EQ(mcp.status, c.mcp) << c.token << " " << target;
            if (c.mcp == 401) {
                // Unlike the refusal on the rpc route, this one has no instance_id.
                EXPECT_EQ(body_of(mcp), (json{{"ok", false}, {"kind", "auth"}, {"error", c.mcp_error}})) << c.token;
            }
        }
    }
    for (const std::string id : {"named", "scoped", "unreadable", "tunnel", "mixed", "none"})
        EXPECT_NE(host.text_at("SELECT last_used_at FROM mcp_tokens WHERE id = ?1", id), "2000-01-01 00:00:00") << id;
    // A revoked token is refused as if it were unknown, and its last use stays as it was.
    EXPECT_EQ(host.text_at("SELECT last_used_at FROM mcp_tokens WHERE id = ?1", "revoked"), "2000-01-01 00:00:00");
    std::vector<std::string> sources;
    for (const auto& row : host.audit_rows()) sources.push_back(row.source);
    // Only the accepted rpc calls leave a row, in the order of the cases; health and /mcp add
    // none. The install token's rows have the bare source, and a named token's rows have its name
    // added.
    EXPECT_EQ(sources, (std::vector<std::string>{"bridge", "bridge", "bridge · token:named", "bridge · token:scoped",
                                                 "bridge · token:mixed", "bridge · token:none", "bridge · token:tunnel",
                                                 "bridge · token:unreadable"}));
}

TEST(EndpointRoutes, AFailedTokenLookupIsAnErrorEnvelopeOnRpcAndARefusalOnMcp) {
    HostFixture host;
    const auto port = host.serve_routes(std::string(kInstallToken));
    // Without the table each lookup fails with a database error. The token used below isn't the
    // install token, so it does have to be looked up.
    host.exec("DROP TABLE mcp_tokens");
    auto rpc = call(port, "POST", "/mcp-rpc", json_with("tok"), R"({"tool":"ping"})");
    // The rpc route reports the failure as a tool error with status 200, and /mcp as a refusal
    // with 401. In neither case is the caller let in, and the audit stays empty.
    EXPECT_EQ(rpc.status, 200);
    EXPECT_EQ(body_of(rpc), (json{{"ok", false}, {"kind", "error"}, {"error", "数据库错误: no such table: mcp_tokens"}}));
    auto mcp = call(port, "GET", "/mcp", {{"Authorization", "Bearer tok"}}, "");
    EXPECT_EQ(mcp.status, 401);
    EXPECT_EQ(body_of(mcp)["error"], "token 校验失败: 数据库错误: no such table: mcp_tokens");
    EXPECT_TRUE(host.audit_rows().empty());
}

TEST(EndpointRoutes, NoReplyOrAuditRowCarriesAToken) {
    HostFixture host;
    const auto port = host.serve_routes(std::string(kInstallToken));
    // The requests cover a success, a tool error and the two other routes. An empty body marks a
    // request sent with GET.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/mcp-rpc", R"({"tool":"ping"})"}, {"/mcp-rpc", R"({"tool":"nope"})"}, {"/mcp-rpc/health", ""}, {"/mcp", ""}};
    // The wrong token is tried as well, because a refusal could repeat what it was sent just as a
    // success could.
    for (const auto& token : {std::string(kInstallToken), std::string("wrong-secret-token")}) {
        for (const auto& [target, body] : requests) {
            auto reply = call(port, body.empty() ? "GET" : "POST", target, json_with(token), body);
            EXPECT_EQ(reply.body.find(token), std::string::npos) << target;
        }
    }
    // Only the install token is looked for here: the wrong one was refused before a tool ran and
    // so has no rows.
    for (const auto& row : host.audit_rows()) EXPECT_EQ(row.source.find(std::string(kInstallToken)), std::string::npos);
}

// Calls from several clients at once share the audit's commits; after the flush the endpoint's
// stop makes, a fresh connection finds every call's row, and the connection the tools share is
// left at the level it had for its own commits.
TEST(EndpointRoutes, EveryCallLeavesItsAuditRowByTheStop) {
    HostFixture host;
    const auto port = host.serve_routes(std::string(kInstallToken));
    // Reads the connection's synchronous setting, or -1 if any step fails. The guard is declared
    // before the statement and so outlives it, which keeps the connection locked until the
    // statement is finalized.
    auto level = [&]() -> std::int64_t {
        auto guard = database::lock_conn(host.state->db->main());
        auto stmt = (*guard)->prepare("PRAGMA synchronous");
        return stmt && stmt->step().value_or(false) ? stmt->get_i64(0).value_or(-1) : -1;
    };
    // Read before the first call, so that it is the level from before any shared commit.
    const auto before = level();
    ASSERT_NE(before, -1);
    constexpr int kClients = 4, kCallsEach = 60;
    std::vector<std::thread> clients;
    // Counted from all client threads. A fatal assertion inside a thread would only leave its own
    // function, so the threads count and the test checks the sum after joining them.
    std::atomic<int> answered = 0;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            // Each client keeps one connection for all its calls, so at most four calls are under
            // way at a time.
            RawHttpClient client(port);
            for (int i = 0; i < kCallsEach; ++i) {
                // Each call has its own number: client 1 starts at 60 and the last call of client
                // 3 is 239. The number comes back in the audited parameters and tells which call a
                // row belongs to.
                const auto body = json{{"tool", "ping"}, {"args", {{"n", c * kCallsEach + i}}}, {"source", "load"}}.dump();
                auto reply = client.request("POST", "/mcp-rpc", json_with(kInstallToken), body);
                if (reply && reply->status == 200) ++answered;
            }
        });
    for (auto& t : clients) t.join();
    ASSERT_EQ(answered, kClients * kCallsEach);
    // The clients are done by now, but a reply doesn't wait for its row to be committed. The flush
    // writes out what is still pending, and only then can another connection be expected to see it
    // all.
    flush_audit();

    // A connection of its own sees only committed rows. The shared one would also see rows of a
    // transaction it still had open, and so would prove nothing.
    auto fresh = database::sql::Connection::open(host.dir() / "sessions.db", database::sql::OpenMode::ReadOnly);
    ASSERT_TRUE(fresh) << fresh.error().display();
    auto stmt = fresh->prepare("SELECT params_truncated FROM mcp_audit_log WHERE tool = 'ping' AND source = 'load'");
    ASSERT_TRUE(stmt);
    std::set<int> seen;
    while (*stmt->step()) seen.insert(core::parse_json(*stmt->get_text(0))["n"].get<int>());
    // 240 different numbers, the smallest 0 and the largest 239, leave no room for a gap: each
    // call has its row.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients * kCallsEach));
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), kClients * kCallsEach - 1);
    // The level may differ while calls share a commit, but it has to be back afterwards, or the
    // tools' own commits would go on with the wrong one.
    EXPECT_EQ(level(), before);
}

}  // namespace
}  // namespace tarnlex::mcp_host
