// Bearer authentication: where the token comes from, device and legacy tokens, and the
// lock-out on a stepped clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "phone/audit.h"
#include "phone/auth.h"
#include "phone/devices.h"
#include "phone/fixture.h"
#include "support/raw_http.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;
using tarnlex::testing::RawHttpClient;

namespace {

std::string who(const PhoneRequest& r) { return r.device_id.value_or("legacy"); }

// "/whoami" answers on the blocking pool; "/whoami-now" from memory when authentication too is
// decided there, and says which way it went ("<who> memory" or "<who> pool"); "/whoami-later"
// tries memory and always declines, so the pool answers for a request memory authenticated.
std::vector<Route> whoami_route() {
    auto on_pool = [](const PhoneRequest& r) { return http::ServerReply::text(200, who(r) + " pool"); };
    return {{"GET", "/whoami", Access::Protected, [](const PhoneRequest& r) { return http::ServerReply::text(200, who(r)); }},
            {.method = "GET", .path = "/whoami-now", .handler = on_pool,
             .in_memory = [](const PhoneRequest& r) -> std::optional<http::ServerReply> {
                 return http::ServerReply::text(200, who(r) + " memory");
             }},
            {.method = "GET", .path = "/whoami-later", .handler = on_pool,
             .in_memory = [](const PhoneRequest&) -> std::optional<http::ServerReply> { return std::nullopt; }}};
}

// "<status> <body>" of one request on the client's connection, with a device's " memory" or
// " pool" dropped (which way a device goes depends on whether its last-seen second has passed).
std::string ask(RawHttpClient& client, const std::string& path, const Headers& headers = {}, const std::string& method = "GET") {
    auto r = client.request(method, "/api/v1" + path, headers);
    if (!r) return "no answer";
    std::string body = r->body;
    if (!body.starts_with("legacy ")) {
        for (std::string_view way : {" memory", " pool"})
            if (body.ends_with(way)) body.resize(body.size() - way.size());
    }
    return fmt::format("{} {}", r->status, body);
}

TEST(PhoneAuth, TokenSources) {
    Gateway g;
    g.start(std::nullopt, std::string("legacy-token"), "127.0.0.1", whoami_route());
    const std::string token = g.pair();
    std::string upper = token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string what, query;
        Headers headers;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"header", "", bearer(token), 200},
             {"header padded", "", {{"Authorization", "Bearer   " + token + " "}}, 200},
             {"query", "?a=1&token=" + token, {}, 200},
             {"lower-case scheme falls to the query", "?token=" + token, {{"Authorization", "bearer " + token}}, 200},
             {"lower-case scheme alone", "", {{"Authorization", "bearer " + token}}, 401},
             {"header wins over a wrong query", "?token=wrong", bearer(token), 200},
             {"wrong header wins over a right query", "?token=" + token, bearer("wrong"), 401},
             {"xtoken is no token", "?xtoken=" + token, {}, 401},
             {"upper-case hex", "", bearer(upper), 401},
             {"empty header token", "", {{"Authorization", "Bearer "}}, 401},
             {"empty query token", "?token=", {}, 401},
             {"nothing", "", {}, 401},
             {"legacy", "", bearer("legacy-token"), 200},
             {"legacy prefix", "", bearer("legacy-toke"), 401},
         }) {
        // The pool's decision, and the same from memory where memory settles it.
        for (std::string path : {"/whoami", "/whoami-now", "/whoami-later"}) {
            auto r = g.call("GET", "/api/v1" + path + c.query, c.headers);
            EXPECT_EQ(r.status, c.status) << c.what << " " << path;
            if (c.status == 401) {
                EXPECT_EQ(r.body, "") << c.what << " " << path;
                // A success forgets the failures: three ways of every refusal never lock out.
                ASSERT_EQ(g.call("GET", "/api/v1/whoami", bearer("legacy-token")).status, 200);
            }
        }
    }
    // Refusals leave rows, but none names a token.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE detail LIKE '%" + token + "%'"), "0");
    EXPECT_NE(g.scalar("SELECT last_seen_at FROM paired_devices"), "NULL");
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM paired_devices WHERE token_hash = '" + token_hash(token) + "'"), "1");
}

TEST(PhoneAuth, TenthFailureLocksAndEvenAValidTokenIsRefused) {
    Gateway g;
    g.start(std::nullopt, std::nullopt, "127.0.0.1", whoami_route());
    const std::string token = g.pair();
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(g.call("GET", "/api/v1/whoami", bearer("bad")).status, 401);
    EXPECT_EQ(g.scalar("SELECT detail FROM remote_audit_log WHERE action = 'auth_failure' ORDER BY id DESC"), "累计失败 9/10");
    EXPECT_TRUE(g.events("remote:auth-lockout").empty());
    EXPECT_EQ(g.call("GET", "/api/v1/whoami", bearer("bad")).status, 401);
    auto lockouts = g.events("remote:auth-lockout");
    ASSERT_EQ(lockouts.size(), 1u);
    EXPECT_EQ(lockouts[0].payload, (nlohmann::json{{"ip", "127.0.0.1"}, {"lockout_seconds", 300}}));
    EXPECT_EQ(g.scalar("SELECT action || '|' || status || '|' || detail || '|' || IFNULL(target, 'null') FROM remote_audit_log ORDER BY id DESC"),
              "auth_lockout|locked|失败 10 次，锁定 5 分钟|null");
    auto refused = g.call("GET", "/api/v1/whoami", bearer(token));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(refused.headers.count("retry-after"), 0u);
    // Still-locked requests write nothing more.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE action LIKE 'auth_%'"), "10");
    g.clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(g.call("GET", "/api/v1/whoami", bearer(token)).status, 200);
}

TEST(PhoneAuth, ASuccessClearsTheCount) {
    Gateway g;
    g.start(std::nullopt, std::string("legacy"), "127.0.0.1", whoami_route());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 9; ++i) ASSERT_EQ(g.call("GET", "/api/v1/whoami").status, 401);
        ASSERT_EQ(g.call("GET", "/api/v1/whoami", bearer("legacy")).status, 200);
    }
    EXPECT_TRUE(g.events("remote:auth-lockout").empty());
}

TEST(PhoneAuth, RevokedTokenFailsWhileTheLegacyTokenWorks) {
    Gateway g;
    g.start(std::nullopt, std::string("legacy"), "127.0.0.1", whoami_route());
    const std::string token = g.pair();
    auto device = g.scalar("SELECT device_id FROM paired_devices");
    EXPECT_EQ(g.call("GET", "/api/v1/whoami", bearer(token)).body, device);
    ASSERT_TRUE(*revoke_device(*g.db, device));
    EXPECT_EQ(g.call("GET", "/api/v1/whoami", bearer(token)).status, 401);
    EXPECT_EQ(g.call("GET", "/api/v1/whoami", bearer("legacy")).body, "legacy");
}

TEST(PhoneAuth, ATokenRefusedBeforeItsPairingPassesAfterIt) {
    // The device tokens are drawn from a known sequence, so a phone can present one before it exists.
    Gateway g;
    auto next = std::make_shared<std::uint8_t>(0);
    g.state.services.random = [next](std::size_t n) -> Fallible<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out(n);
        for (auto& b : out) b = ++*next;
        return out;
    };
    g.start(std::nullopt, std::string("legacy"), "127.0.0.1", whoami_route());
    std::string token;
    for (int i = 1; i <= 32; ++i) token += fmt::format("{:02x}", i);
    EXPECT_EQ(g.call("GET", "/api/v1/whoami", bearer(token)).status, 401);
    ASSERT_EQ(g.pair(), token);
    EXPECT_EQ(g.call("GET", "/api/v1/whoami", bearer(token)).body, g.scalar("SELECT device_id FROM paired_devices"));
}

TEST(PhoneAuth, AnswersFromMemoryFollowEveryChangeOnOneConnection) {
    Gateway g;
    g.start(std::nullopt, std::string("legacy"), "127.0.0.1", whoami_route());
    const std::string token = g.pair();
    const std::string device = g.scalar("SELECT device_id FROM paired_devices");
    RawHttpClient client(g.port());
    ASSERT_TRUE(client.connected());
    // The device table is read on the pool first, as the request's head is judged; the route,
    // told who passed, answers from memory, and from then on memory decides too.
    EXPECT_EQ(ask(client, "/whoami-now", bearer("legacy")), "200 legacy memory");
    EXPECT_EQ(ask(client, "/whoami-now", bearer("legacy")), "200 legacy memory");
    EXPECT_EQ(ask(client, "/whoami-now", bearer(token)), "200 " + device);
    // Memory authenticated it; the pool answers with the device it found.
    EXPECT_EQ(ask(client, "/whoami-later", bearer(token)), "200 " + device);
    EXPECT_EQ(ask(client, "/whoami-later", bearer("legacy")), "200 legacy pool");

    // The desktop revokes the device between two requests: the second is refused.
    ASSERT_TRUE(*revoke_device(*g.db, device));
    EXPECT_EQ(ask(client, "/whoami-now", bearer(token)), "401 ");
    EXPECT_EQ(ask(client, "/whoami-now", bearer("legacy")), "200 legacy memory");

    // A phone pairs after the table was read, then revokes itself on the same connection.
    const std::string tablet = g.pair("Tablet");
    const std::string tablet_id = g.scalar("SELECT device_id FROM paired_devices WHERE name = 'Tablet'");
    EXPECT_EQ(ask(client, "/whoami-now", bearer(tablet)), "200 " + tablet_id);
    EXPECT_EQ(ask(client, "/pair/devices/me", bearer(tablet), "DELETE"),
              fmt::format(R"(200 {{"action":"revoked","device_id":"{}"}})", tablet_id));
    EXPECT_EQ(ask(client, "/whoami-now", bearer(tablet)), "401 ");
    EXPECT_EQ(ask(client, "/pair/devices/me", bearer("legacy"), "DELETE"), R"(200 {"action":"noop"})");
    // A valid token by query only: the route's own refusal, from memory too.
    EXPECT_EQ(ask(client, "/pair/devices/me?token=legacy", {}, "DELETE"), R"(401 {"error":"missing bearer token"})");
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE action = 'self_revoke'"), "1");

    // A locked-out address is refused even the token memory would pass.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ask(client, "/whoami-now", bearer("bad")), "401 ");
    EXPECT_EQ(ask(client, "/whoami-now", bearer("legacy")), "429 ");
    EXPECT_EQ(ask(client, "/pair/devices/me", bearer("legacy"), "DELETE"), "429 ");
    EXPECT_EQ(g.events("remote:auth-lockout").size(), 1u);
    g.clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(ask(client, "/whoami-now", bearer("legacy")), "200 legacy memory");
}

TEST(PhoneAuth, PipelinedRequestsAreAnsweredInTheirOrder) {
    Gateway g;
    std::vector<Route> routes = whoami_route();
    // A route that always goes to the pool and writes there.
    routes.push_back({"POST", "/note", Access::Protected, [](const PhoneRequest& r) {
                          write_audit(r.ctx.services.db.get(), {r.ip, "note", std::nullopt, "ok", std::nullopt, std::nullopt});
                          return http::ServerReply::text(200, "noted");
                      }});
    g.start(std::nullopt, std::string("legacy"), "127.0.0.1", routes);
    const std::string token = g.pair();
    const std::string device = g.scalar("SELECT device_id FROM paired_devices");
    RawHttpClient client(g.port());
    ASSERT_TRUE(client.connected());
    struct Step {
        std::string method, path, token, answer;
    };
    const std::vector<Step> steps{
        {"GET", "/whoami-now", "legacy", "200 legacy memory"},
        {"POST", "/note", "legacy", "200 noted"},
        {"GET", "/whoami-now", "legacy", "200 legacy memory"},
        {"GET", "/whoami-now", "bad", "401 "},
        {"GET", "/whoami-now", token, "200 " + device},
        {"POST", "/note", token, "200 noted"},
        {"GET", "/ping", "", R"(200 {"ok":true,"version":"6.0.3","service":"varnhold-remote"})"},
        {"DELETE", "/pair/devices/me", "legacy", R"(200 {"action":"noop"})"},
        {"GET", "/whoami", "legacy", "200 legacy"},
        {"GET", "/whoami-now", "legacy", "200 legacy memory"},
    };
    // Every request written before the first answer is read.
    std::string wire;
    for (const auto& s : steps) {
        wire += fmt::format("{} /api/v1{} HTTP/1.1\r\nHost: 127.0.0.1\r\n", s.method, s.path);
        if (!s.token.empty()) wire += "Authorization: Bearer " + s.token + "\r\n";
        wire += "Content-Length: 0\r\n\r\n";
    }
    client.write(wire);
    for (const auto& s : steps) {
        auto r = client.read_reply();
        ASSERT_TRUE(r) << s.path;
        std::string body = r->body;
        if (s.token == token) body.resize(std::min(body.size(), device.size()));
        EXPECT_EQ(fmt::format("{} {}", r->status, body), s.answer) << s.method << " " << s.path;
    }
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE action = 'note'"), "2");
}

TEST(PhoneFailureTracker, FixedWindowAndRemainingSeconds) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    FakeClock clock;
    auto lock_after = [&](milliseconds tenth_at) {
        FailureTracker t(clock.fn());
        auto start = *clock.now;
        for (int i = 0; i < 9; ++i) t.record_failure("a");
        *clock.now = start + tenth_at;
        return t.record_failure("a");
    };
    EXPECT_TRUE(std::holds_alternative<FailJustLocked>(lock_after(seconds(60))));
    auto late = lock_after(seconds(61));
    ASSERT_TRUE(std::holds_alternative<FailCounted>(late));
    EXPECT_EQ(std::get<FailCounted>(late).count, 1u);

    FailureTracker t(clock.fn());
    for (int i = 0; i < 10; ++i) t.record_failure("b");
    EXPECT_FALSE(t.lockout_remaining("other").has_value());
    struct Case {
        milliseconds after;
        std::optional<std::uint64_t> left;
    };
    auto locked_at = *clock.now;
    for (const Case& c : std::vector<Case>{{milliseconds(0), 300},
                                           {milliseconds(1), 299},
                                           {milliseconds(298'999), 1},
                                           {milliseconds(299'999), 1},
                                           {milliseconds(300'000), std::nullopt}}) {
        *clock.now = locked_at + c.after;
        EXPECT_EQ(t.lockout_remaining("b"), c.left) << c.after.count();
    }
    EXPECT_TRUE(std::holds_alternative<FailStillLocked>((*clock.now = locked_at + seconds(10), t.record_failure("b"))));
    // After the lock ran out the next failure opens a new window.
    *clock.now = locked_at + seconds(301);
    auto fresh = t.record_failure("b");
    ASSERT_TRUE(std::holds_alternative<FailCounted>(fresh));
    EXPECT_EQ(std::get<FailCounted>(fresh).count, 1u);
}

TEST(PhoneFailureTracker, AddressesThatNoLongerCountArePruned) {
    FakeClock clock;
    FailureTracker t(clock.fn());
    const auto start = *clock.now;
    for (int i = 0; i < 10; ++i) t.record_failure("locked");
    for (int i = 0; i < 300; ++i) t.record_failure("once-" + std::to_string(i));
    // Within the window every record still counts.
    EXPECT_EQ(t.tracked(), 301u);
    // A minute on, the single failures no longer count; the lock-out still does.
    *clock.now = start + std::chrono::seconds(61);
    for (int i = 0; i < 300; ++i) t.record_failure("later-" + std::to_string(i));
    EXPECT_LE(t.tracked(), 301u);
    EXPECT_TRUE(t.lockout_remaining("locked").has_value());
    for (int i = 0; i < 9; ++i) t.record_failure("locked");
    EXPECT_TRUE(std::holds_alternative<FailStillLocked>(t.record_failure("locked")));
}

}  // namespace
