// The gateway's lifecycle, its address and base-path rules, and the route frame's answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/record_json.h"
#include "ipc/shared_objects.h"
#include "phone/fixture.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "tray/tray.h"

using tarnlex::testing::eventually;
using tarnlex::testing::RawHttpClient;
using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;

namespace {

// A small table beside the real one: the session paths whose matching the frame must get right.
std::vector<Route> session_routes() {
    // Builds a handler that answers with its route's name and, if one was captured, the decoded
    // id. The body thus tells which route matched: /sessions/a%20b gives "one:a b". The name is
    // captured by value because the handler outlives this function.
    auto named = [](std::string name) {
        return [name](const PhoneRequest& r) {
            auto id = r.params.count("id") ? r.params.at("id") : "";
            return http::ServerReply::text(200, name + (id.empty() ? "" : ":" + id));
        };
    };
    // Both /sessions/search and /sessions/:id fit the path /sessions/search, which is the clash
    // the matching test relies on.
    return {{"GET", "/sessions", Access::Protected, named("list")},
            {"POST", "/sessions", Access::Protected, named("create")},
            {"GET", "/sessions/search", Access::Protected, named("search")},
            {"GET", "/sessions/:id", Access::Protected, named("one")}};
}

TEST(PhoneGateway, BasePathsPrefixEveryRoute) {
    struct Case {
        std::optional<std::string> base;
        std::string prefix;
    };
    // No base, an empty one, a lone slash and blanks all mean no prefix. Otherwise a leading slash
    // is added and the trailing one dropped: "a/b/" becomes "/a/b".
    for (const Case& c : std::vector<Case>{{std::nullopt, ""}, {"", ""}, {"/", ""}, {"   ", ""}, {"phone/", "/phone"}, {"a/b/", "/a/b"}}) {
        Gateway g;
        auto status = g.start(c.base);
        ASSERT_EQ(status.base_path, c.prefix) << c.prefix;
        auto ping = g.call("GET", c.prefix + "/api/v1/ping");
        EXPECT_EQ(ping.status, 200);
        EXPECT_EQ(ping.body, R"({"ok":true,"version":"6.0.3","service":"varnhold-remote"})");
        EXPECT_EQ(ping.headers["access-control-allow-origin"], "*");
        // A prefix replaces the plain path instead of adding a second one, so the unprefixed ping
        // must be gone.
        if (!c.prefix.empty()) {
            EXPECT_EQ(g.call("GET", "/api/v1/ping").status, 404);
        }
    }
    // Route pattern characters are refused in a base path. start_gateway is called directly
    // because Gateway::start() would report the wanted failure as a test failure.
    for (const char* bad : {":x", "a/:id", "a/*", "*"}) {
        Gateway g;
        auto r = start_gateway(g.state, {0, std::string(bad), std::nullopt, "127.0.0.1"});
        EXPECT_FALSE(r.has_value()) << bad;
        EXPECT_FALSE(bound_port(g.state).has_value());
    }
}

TEST(PhoneGateway, StatusAndArguments) {
    Gateway g;
    auto stopped = remote_status(g.state);
    // Comparing the dumped text pins the key order and the nulls too. A stopped status has no
    // bound_address or scope at all.
    EXPECT_EQ(to_json(*stopped).dump(), R"({"running":false,"port":null,"host":null,"base_path":null,"token":null})");
    // A token of blanks counts as none, hence the null token in the status below.
    auto status = g.start(std::nullopt, std::string("  \t "), "127.0.0.1");
    // The status repeats the port that was asked for, 0; the one really bound comes from
    // bound_port(), which port() reads.
    EXPECT_EQ(to_json(status).dump(), R"({"running":true,"port":0,"host":"127.0.0.1","base_path":"","token":null,"bound_address":"127.0.0.1","scope":"loopback"})");
    EXPECT_NE(g.port(), 0);
    // A bare IPv6 address gets brackets so that the port can be told apart, and one already in
    // brackets doesn't get a second pair.
    EXPECT_EQ(address_text("::", 80), "[::]:80");
    EXPECT_EQ(address_text("[::1]", 80), "[::1]:80");
    EXPECT_EQ(address_text("0.0.0.0", 80), "0.0.0.0:80");
    EXPECT_EQ(address_text("::ffff:1.2.3.4", 80), "::ffff:1.2.3.4:80");
    // A blank host falls back to listening on all IPv4 interfaces.
    EXPECT_EQ(normalise_args({0, std::nullopt, std::nullopt, std::string(" ")})->host, "0.0.0.0");
}

// The status says who can reach the gateway by the address it really listens on, however the
// host was written, and the gateway answers there.
TEST(PhoneGateway, StatusScopeFollowsTheAddressBound) {
    struct Case {
        std::string host;
        std::vector<std::string> bound;  // either, where the resolver may answer either family first
        std::string scope;
    };
    // The first four rows are numeric spellings of IPv4 loopback. In 127.1 the last part fills the
    // remaining three bytes, 2130706433 is 127 * 16777216 + 1, and a leading zero makes 0177 octal
    // for 127. A scope judged from the text alone would miss these.
    for (const Case& c : std::vector<Case>{{"127.1", {"127.0.0.1"}, "loopback"},
                                           {"0x7f000001", {"127.0.0.1"}, "loopback"},
                                           {"2130706433", {"127.0.0.1"}, "loopback"},
                                           {"0177.0.0.2", {"127.0.0.2"}, "loopback"},
                                           {"[::1]", {"::1"}, "loopback"},
                                           {"::ffff:127.0.0.1", {"::ffff:127.0.0.1"}, "loopback"},
                                           {"LOCALHOST", {"127.0.0.1", "::1"}, "loopback"},
                                           {"0", {"0.0.0.0"}, "all_interfaces"}}) {
        Gateway g;
        auto started = g.start(std::nullopt, std::nullopt, c.host);
        auto status = remote_status(g.state);
        ASSERT_TRUE(status.has_value()) << c.host;
        // The status returned by the start and the one read afterwards have to agree.
        for (const auto& s : {started, *status}) {
            auto json = to_json(s);
            // The host is reported as the caller wrote it; only bound_address shows what it
            // resolved to.
            EXPECT_EQ(json["host"], c.host);
            EXPECT_NE(std::find(c.bound.begin(), c.bound.end(), json["bound_address"].get<std::string>()), c.bound.end())
                << c.host << " bound " << json["bound_address"];
            EXPECT_EQ(json["scope"], c.scope) << c.host;
        }
        const std::string& bound = *status->bound_address;
        // Turns the bound address into one an IPv4 client can connect to: the wildcard becomes
        // loopback, and cutting the seven characters of "::ffff:" leaves 127.0.0.1.
        const std::string at = bound == "0.0.0.0" ? "127.0.0.1" : (bound.starts_with("::ffff:") ? bound.substr(7) : bound);
        // g.call() would pass the host as written to make_address, which throws on LOCALHOST, so
        // the request goes to the resolved address.
        EXPECT_EQ(request(at, g.port(), "GET", "/api/v1/ping").status, 200) << c.host;
    }
    struct Address {
        std::string address, scope;
    };
    for (const Address& a : std::vector<Address>{{"::", "all_interfaces"},
                                                 {"192.168.1.5", "private"},
                                                 {"fe80::1", "private"},
                                                 {"::ffff:10.0.0.7", "private"},
                                                 {"8.8.4.4", "public"},
                                                 {"2001:4860::8888", "public"}}) {
        EXPECT_EQ(core::json_value<nlohmann::json>(bind_scope(a.address)), a.scope) << a.address;
    }
}

TEST(PhoneGateway, RoutesMatchLiteralsFirstAndRefuseWithoutAuthentication) {
    Gateway g;
    g.start(std::nullopt, std::string("legacy"), "127.0.0.1", session_routes());
    auto token = bearer("legacy");
    // The literal route has to win; had :id matched, the body would be "one:search".
    EXPECT_EQ(g.call("GET", "/api/v1/sessions/search", token).body, "search");
    EXPECT_EQ(g.call("GET", "/api/v1/sessions/a%20b", token).body, "one:a b");
    EXPECT_EQ(g.call("GET", "/api/v1/sessions", token).body, "list");

    struct Case {
        std::string method, target;
        int status;
    };
    // No case sends a token, so a 404 or 405 shows that routing is decided before authentication,
    // which would have answered 401. A trailing slash and a capital letter each make a different
    // path.
    for (const Case& c : std::vector<Case>{{"PUT", "/api/v1/sessions", 405},
                                           {"POST", "/api/v1/sessions/search", 405},
                                           {"GET", "/api/v1/sessions/", 404},
                                           {"GET", "/api/v1/Sessions", 404},
                                           {"GET", "/api/v1/nothing", 404},
                                           {"OPTIONS", "/api/v1/sessions/x", 200},
                                           {"OPTIONS", "/api/v1/pair/devices/me", 403}}) {
        auto r = g.call(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, "") << c.target;
        // The pairing routes answer no other site.
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), c.target.find("/pair/") == std::string::npos ? 1u : 0u) << c.target;
    }
    auto preflight = g.call("OPTIONS", "/api/v1/sessions", {{"Origin", "http://x"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "*");
    EXPECT_EQ(preflight.headers["access-control-allow-headers"], "*");
    // None of those reached authentication: nothing was counted.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log"), "0");
    // The path and method match here, so this is the first request to get as far as the credential
    // check. The refusal still carries the cross-origin header, without which a browser page
    // couldn't read the 401.
    auto refused = g.call("GET", "/api/v1/sessions");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.headers["access-control-allow-origin"], "*");
}

TEST(PhoneGateway, BodyRefusalsArePlainTextBeforeTheHandler) {
    Gateway g;
    g.start();
    // One byte over 2 MiB, all blanks. The answer is about the size, so the length is checked
    // before the JSON is parsed.
    auto big = g.call("POST", "/api/v1/pair/confirm", {{"Content-Type", "application/json"}}, std::string(2 * 1024 * 1024 + 1, ' '));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    struct Case {
        std::string type, body;
        int status;
        std::string starts;
    };
    // The rows follow the order of the checks: media type (415), then JSON syntax (400), then the
    // shape of the value (422). A charset parameter is accepted, since the last row gets as far as
    // its duplicate field. An empty type means that no Content-Type is sent.
    for (const Case& c : std::vector<Case>{
             {"", R"({"pin":"1","device_name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
             {"text/plain", R"({"pin":"1","device_name":"a"})", 415, "Expected request"},
             {"application/json", "{nope", 400, "Failed to parse the request body as JSON: "},
             {"application/json", "[]", 422, "Failed to deserialize the JSON body into the target type: "},
             {"application/json", R"({"pin":"1"})", 422, "Failed to deserialize the JSON body into the target type: missing field `device_name`"},
             {"application/json", R"({"pin":1,"device_name":"a"})", 422, "Failed to deserialize the JSON body into the target type: invalid type"},
             {"application/json; charset=utf-8", R"({"pin":"1","pin":"2","device_name":"a"})", 422,
              "Failed to deserialize the JSON body into the target type: duplicate field `pin`"}}) {
        Headers h;
        if (!c.type.empty()) h.emplace_back("Content-Type", c.type);
        auto r = g.call("POST", "/api/v1/pair/confirm", h, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Only the start is compared, because some messages go on with details of the parse error.
        EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
    // None of these bodies reached the PIN check, so no failed pairing was recorded.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log"), "0");
}

// Needs the raw client, because request() sends the whole body along with the head. The declared
// lengths sit just past the limits: 4097 is 4 KiB plus one byte, and 2097153 is 2 MiB plus one. If
// the server waited for a body, no reply would come.
TEST(PhoneGateway, StrangersAreAnsweredFromTheHeadAndTheirBodiesNeverRead) {
    Gateway g;
    g.start(std::nullopt, std::string("legacy"));
    struct Case {
        std::string name, head;
        int status;
    };
    // Each declares a body that is never sent: the answer must come from the head alone.
    const std::vector<Case> cases = {
        {"no credential, 16 MiB", "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n", 401},
        {"wrong token, the upload's size",
         "POST /api/v1/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\nContent-Length: 16000000\r\n\r\n", 401},
        {"no route", "POST /api/v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n", 404},
        {"wrong method", "PUT /api/v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n", 405},
        {"pairing past the few KiB before authentication",
         "POST /api/v1/pair/confirm HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4097\r\n\r\n", 413},
        {"authenticated, past the JSON routes' 2 MiB",
         "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer legacy\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n",
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(g.port());
        client.write(c.head);
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->headers["access-control-allow-origin"], "*");
        // The declared body was never read, so the server can't tell where a next request would
        // begin and has to close the connection.
        EXPECT_TRUE(client.closed_by_server());
    }
    // The two strangers were counted as failed credentials, as before.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE action = 'auth_failure'"), "2");
}

TEST(PhoneGateway, StatusSaysStoppedOnceTheServerNoLongerAccepts) {
    Gateway g;
    g.start();
    {
        // Stops the server underneath the gateway, without stop_remote_server(), so the state
        // still holds a gateway whose server has ended. The lock guards the gateway pointer while
        // it is used.
        std::lock_guard lock(g.state.mutex);
        g.state.gateway->server->stop();
    }
    // Polled, because the server may need a moment to finish after stop() returns.
    EXPECT_TRUE(eventually([&] { return !remote_status(g.state)->running; }));
    EXPECT_FALSE(bound_port(g.state).has_value());
    // The dead gateway must not count as already running, so a new start succeeds with no stop
    // call in between.
    auto again = start_gateway(g.state, {0, std::nullopt, std::nullopt, "127.0.0.1"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(request("127.0.0.1", *bound_port(g.state), "GET", "/api/v1/ping").status, 200);
}

// The refused start must leave the running server untouched: same port, still answering.
TEST(PhoneGateway, SecondStartFailsAndTheFirstServesOn) {
    Gateway g;
    g.start();
    auto port = g.port();
    auto again = start_gateway(g.state, {0, std::nullopt, std::nullopt, "127.0.0.1"});
    ASSERT_FALSE(again.has_value());
    // The message is compared word for word; it says the gateway is already running and that
    // stop_remote_server has to be called first.
    EXPECT_EQ(again.error(), "远程网关已在运行，请先调用 stop_remote_server");
    EXPECT_EQ(g.port(), port);
    EXPECT_EQ(g.call("GET", "/api/v1/ping").status, 200);
}

TEST(PhoneGateway, OverlappingStartsLeaveOneServer) {
    Gateway g;
    // Atomic because four threads count their results at once; the totals are read only after all
    // of them have joined.
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i)
        starters.emplace_back([&] {
            auto r = start_gateway(g.state, {0, std::nullopt, std::nullopt, "127.0.0.1"});
            (r ? ok : refused)++;
        });
    for (auto& t : starters) t.join();
    // One start wins and the other three are refused. Two successes would mean a second listener
    // that the single stop below couldn't reach.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 3);
    // Taken before the stop, after which port() would give 0.
    auto port = g.port();
    ASSERT_TRUE(stop_remote_server(g.state).has_value());
    // The one stop left nothing serving.
    EXPECT_FALSE(RawHttpClient(port).connected());
}

TEST(PhoneGateway, StopTwiceThenStartOnTheSamePort) {
    Gateway g;
    g.start();
    const auto port = g.port();
    // A kept-alive connection the stop closes from our side leaves the port in TIME_WAIT.
    RawHttpClient client(port);
    // The request makes sure the connection is established and served before the stop, so the
    // server has a live connection to close.
    ASSERT_EQ(client.request("GET", "/api/v1/ping")->status, 200);
    auto first = stop_remote_server(g.state);
    // Stopping a stopped gateway succeeds and reports the same state as the first stop.
    auto second = stop_remote_server(g.state);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->running);
    EXPECT_FALSE(second->running);
    EXPECT_TRUE(client.closed_by_server());
    // Asks for the old port by number. Without address reuse on the listener, this bind would fail
    // while the closed connection lingers.
    auto again = start_gateway(g.state, {port, std::nullopt, std::nullopt, "127.0.0.1"});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->port, port);
    EXPECT_EQ(g.call("GET", "/api/v1/ping").status, 200);
}

TEST(PhoneGateway, DualStackListenerSeesIpv4PeersAsMapped) {
    Gateway g;
    auto status = g.start(std::nullopt, std::nullopt, "::");
    EXPECT_EQ(status.host, "::");
    EXPECT_EQ(status.port, 0);
    EXPECT_EQ(request("::1", g.port(), "GET", "/api/v1/ping").status, 200);
    // A DELETE without a token is refused and audited, which is how the test learns the peer
    // address the server saw. The ping before it left no row, so the query below finds just this
    // one.
    EXPECT_EQ(request("127.0.0.1", g.port(), "DELETE", "/api/v1/pair/devices/me").status, 401);
    EXPECT_EQ(g.scalar("SELECT ip FROM remote_audit_log"), "::ffff:127.0.0.1");
    EXPECT_EQ(request("::1", g.port(), "DELETE", "/api/v1/pair/devices/me").status, 401);
    // There are two rows now, and descending id puts the IPv6 request first.
    EXPECT_EQ(g.scalar("SELECT ip FROM remote_audit_log ORDER BY id DESC"), "::1");
}

TEST(PhoneGateway, BindFailureNamesTheAddress) {
    Gateway g;
    g.start();
    // A separate state gets past the already-running check, so the failure comes from binding the
    // occupied port.
    auto taken = start_gateway(*std::make_unique<RemoteServerState>(), {g.port(), std::nullopt, std::nullopt, "127.0.0.1"});
    ASSERT_FALSE(taken.has_value());
    // Only the prefix is fixed; the reason after it comes from the system and varies.
    EXPECT_TRUE(taken.error().starts_with(fmt::format("绑定 127.0.0.1:{} 失败: ", g.port()))) << taken.error();
    // The .invalid domain is reserved and never resolves, so this fails at name lookup yet is
    // reported in the same form, with the requested port 0.
    auto nowhere = start_gateway(*std::make_unique<RemoteServerState>(), {0, std::nullopt, std::nullopt, "no-such-host.invalid"});
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_TRUE(nowhere.error().starts_with("绑定 no-such-host.invalid:0 失败: ")) << nowhere.error();
}

TEST(PhoneGateway, Http2PrefaceIsClosed) {
    Gateway g;
    g.start();
    RawHttpClient client(g.port());
    // This is how a client opens HTTP/2 without negotiating. The gateway hangs up, and the next
    // HTTP/1.1 connection is served as usual.
    client.write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(g.call("GET", "/api/v1/ping").status, 200);
}

TEST(PhoneGateway, TrayShowsThePortAndItsEmergencyStopStops) {
    Gateway g;
    ipc::SharedObjects shared;
    // Creates a second state and coordinator in shared, over the fixture's database. g itself is
    // never started; it only records the events.
    install_remote_access(shared, g.db);
    auto* state = shared.find<RemoteServerState>();
    ASSERT_TRUE(state && shared.find<PairCoordinator>());
    ASSERT_TRUE(start_gateway(*state, {0, std::nullopt, std::nullopt, "127.0.0.1"}).has_value());
    // Kept for the checks after the stop, when there is no bound port left to ask for.
    const auto port = *bound_port(*state);
    auto ticks = g.events("remote:status-tick");
    // The start must already have sent a tick by the time it returns, since nothing here waits for
    // one.
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.back().payload, (nlohmann::json{{"running", true}, {"port", port}}));
    EXPECT_EQ(tray::remote_status_text(true, port, "zh-CN"), fmt::format("状态：运行中 :{}", port));
    EXPECT_EQ(tray::remote_status_text(false, std::nullopt, "en"), "Status: Stopped");
    EXPECT_EQ(tray::tray_hooks().remote_port(), port);

    tray::on_menu_event("emergency_stop_remote");
    // The menu handler may return before the stop is done, so this waits for its closing event. By
    // then the port has to be released and the stopped tick sent, because the checks below don't
    // wait.
    ASSERT_TRUE(eventually([&] { return !g.events("remote:emergency-stopped").empty(); }));
    EXPECT_FALSE(bound_port(*state).has_value());
    EXPECT_FALSE(RawHttpClient(port).connected());
    EXPECT_EQ(g.events("remote:status-tick").back().payload, (nlohmann::json{{"running", false}, {"port", nullptr}}));
}

}  // namespace

namespace {

// A connection from a chosen loopback address that sends nothing: one of a LAN flood's.
int idle_connection_from(const std::string& source, std::uint16_t port) {
    // The caller owns the returned descriptor and closes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    // The source port stays 0, so the system picks one.
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Ten addresses of 127.0.0.0/8 hold 40 idle connections each, more than every untrusted place:
// a paired phone's request is still answered at once, since the oldest idle stranger makes room.
TEST(PhoneGateway, APairedPhoneIsServedThroughALanFloodOfIdleConnections) {
    Gateway g;
    g.start(std::nullopt, std::string("legacy"), "127.0.0.1", session_routes());
    // Pairs before the flood, while connections are still free, so that only the later request is
    // put to the test.
    const std::string token = g.pair();
    std::vector<int> flood;
    for (int address = 2; address <= 11; ++address)
        for (int i = 0; i < 40; ++i)
            if (int fd = idle_connection_from("127.0.0." + std::to_string(address), g.port()); fd >= 0) flood.push_back(fd);
    // All 400 have to connect, 10 addresses with 40 each; with fewer, the server might never run
    // out of places.
    ASSERT_EQ(flood.size(), 400u);
    const auto started = std::chrono::steady_clock::now();
    // Opens a new connection with the paired device's token, not the legacy one. It comes in as a
    // stranger too and has to get a place before its token can be read.
    auto reply = g.call("GET", "/api/v1/sessions", bearer(token));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "list");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "not after the flood's idle time";
    // Closed only after the reply, so the flood holds its connections for the whole request.
    for (int fd : flood) ::close(fd);
}
