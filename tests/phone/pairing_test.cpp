// Pairing by PIN and by QR ticket with injected randomness and clock, the QR payload, and the
// device commands.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "phone/audit.h"
#include "phone/devices.h"
#include "phone/fixture.h"
#include "secrets/aes_gcm.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;

namespace {

// Draws that start with the given bytes, then count upwards.
RandomBytes scripted(std::vector<std::uint8_t> first) {
    // The pointers are shared by copies of the returned function, so a copy continues the sequence
    // instead of starting again. The counter is one byte and wraps from 255 to 0.
    auto next = std::make_shared<std::uint8_t>(1);
    auto head = std::make_shared<std::vector<std::uint8_t>>(std::move(first));
    return [next, head](std::size_t n) -> Fallible<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out;
        // The scripted bytes wait for the first draw of exactly their length. With {0, 0, 0, 42}
        // that is the first draw of four bytes; longer draws made before it get counting bytes and
        // leave the script untouched.
        if (!head->empty() && head->size() == n) {
            out = std::move(*head);
            // A moved-from vector has no promised content, so it is cleared to make the empty()
            // test above see it as spent.
            head->clear();
            return out;
        }
        for (std::size_t i = 0; i < n; ++i) out.push_back((*next)++);
        return out;
    };
}

// Takes the coordinator's mutex itself, so the caller must not hold it. at() throws when the
// challenge is no longer pending, which means the ticket has to be fetched before the challenge is
// used.
std::string ticket_of(PairCoordinator& coord, const std::string& challenge) {
    std::lock_guard lock(coord.mutex);
    return coord.pending.at(challenge).ticket;
}

// The bytes 0, 0, 0, 42 read with the highest byte first are the number 42, which must be padded
// to six digits. The PIN is then compared as text, without trimming or reading it as a number.
TEST(PhonePairing, LeadingZerosAndUntrimmedPin) {
    Gateway g;
    g.coord->random = scripted({0, 0, 0, 42});
    g.start();
    auto info = start_pair_session(*g.coord, std::nullopt);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pin, "000042");
    EXPECT_EQ(info->challenge_id.size(), 36u);
    EXPECT_EQ(info->expires_in_secs, 60u);
    // Three failures stay below the five that end a challenge, so the right PIN still works
    // afterwards.
    for (const char* wrong : {"42", " 000042", "000042 "}) {
        auto r = g.post_json("/api/v1/pair/confirm", {{"pin", wrong}, {"device_name", "P"}});
        EXPECT_EQ(r.status, 401) << wrong;
        EXPECT_EQ(r.json(), (nlohmann::json{{"error", "invalid pin or no active pairing"}}));
    }
    EXPECT_EQ(g.scalar("SELECT detail FROM remote_audit_log ORDER BY id DESC"), "PIN 错误（累计 3/10）");
    // Unlike the PIN, the device name is trimmed before it is stored.
    auto ok = g.post_json("/api/v1/pair/confirm", {{"pin", "000042"}, {"device_name", "  My Phone  "}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto body = ok.json();
    // Checked on the raw text, because parsing would lose the order in which the keys were sent.
    EXPECT_EQ(ok.body.substr(0, 13), R"({"device_id":)");
    EXPECT_EQ(body["device_name"], "My Phone");
    const std::string token = body["token"];
    // 64 lower-case hex digits stand for 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // IFNULL keeps the joined text from becoming NULL as a whole. Pairing alone does not count as
    // the device having been seen.
    EXPECT_EQ(g.scalar("SELECT name || '|' || status || '|' || IFNULL(last_seen_at, 'null') FROM paired_devices"), "My Phone|active|null");
    // Looks for the token as it was handed out: the stored value has to be something else.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM paired_devices WHERE token_hash = '" + token + "'"), "0");
    // The comparison inside the SELECT yields 1 when the row's target and its device id are the
    // same.
    EXPECT_EQ(g.scalar("SELECT action || '|' || detail || '|' || (target = device_id) FROM remote_audit_log ORDER BY id DESC"),
              "device_paired|配对设备: My Phone|1");
    auto paired = g.events("remote:device-paired");
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].payload["name"], "My Phone");
    // Used once.
    EXPECT_EQ(g.post_json("/api/v1/pair/confirm", {{"pin", "000042"}, {"device_name", "P"}}).status, 401);
}

// A page of another site the person has open cannot end a pairing with wrong PINs: its requests
// are refused before they count, and no pairing answer allows another origin to read it. The
// phone page, served by the gateway itself, pairs as before.
TEST(PhonePairing, NoOtherSiteReachesThePairingRoutes) {
    Gateway g;
    g.coord->random = scripted({0, 0, 0, 42});
    g.start();
    ASSERT_TRUE(start_pair_session(*g.coord, std::nullopt));
    // "null" is what browsers send for an origin they will not name. The last one begins with the
    // gateway's own origin, so comparing by prefix would let it through.
    for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1.evil.example"}) {
        auto r = g.post_json("/api/v1/pair/confirm", {{"pin", "999999"}, {"device_name", "P"}}, {{"Origin", origin}});
        EXPECT_EQ(r.status, 403) << origin;
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << origin;
        // A browser asks this before it sends a JSON POST to another origin; without the allow
        // header in the answer it does not send the request.
        auto preflight = g.call("OPTIONS", "/api/v1/pair/confirm", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u) << origin;
    }
    // The success at the end would not prove this by itself: three counted failures and the one
    // below make four, still under the five that end the challenge.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE detail LIKE 'PIN 错误%'"), "0") << "nothing was counted";
    // A request without an Origin header passes the origin check, so its wrong PIN is looked at
    // and answered with 401 instead of 403.
    auto wrong = g.post_json("/api/v1/pair/confirm", {{"pin", "999999"}, {"device_name", "P"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.headers.count("access-control-allow-origin"), 0u);
    // The fixture's requests name the host "127.0.0.1": the page it served has that origin.
    auto ok = g.post_json("/api/v1/pair/confirm", {{"pin", "000042"}, {"device_name", "P"}}, {{"Origin", "http://127.0.0.1"}});
    EXPECT_EQ(ok.status, 200) << ok.body;
}

// The limit is 64 bytes of UTF-8. 手 takes 3 bytes, so 21 of them are 63 and pass, while 22 are 66
// and are refused. A name that is empty after trimming is refused too.
TEST(PhonePairing, DeviceNameBytes) {
    Gateway g;
    g.start();
    std::string cjk21, cjk22;
    for (int i = 0; i < 21; ++i) cjk21 += "手";
    cjk22 = cjk21 + "机";
    struct Case {
        std::string name;
        int status;
    };
    for (const Case& c : std::vector<Case>{{std::string(64, 'a'), 200},
                                           {std::string(65, 'a'), 400},
                                           {cjk21, 200},
                                           {cjk22, 400},
                                           {"   ", 400},
                                           {"", 400}}) {
        // One session per case, because an accepted name uses its challenge up.
        auto info = start_pair_session(*g.coord, std::nullopt);
        auto pin = g.post_json("/api/v1/pair/confirm", {{"pin", info->pin}, {"device_name", c.name}});
        EXPECT_EQ(pin.status, c.status) << c.name;
        if (c.status == 400) {
            EXPECT_EQ(pin.json()["error"], "invalid device_name (空或超过 64 字符)");
            // ticket_of would throw if the refused PIN request had consumed the challenge, so this
            // also shows that it is still pending. Both routes refuse the name, each with its own
            // text.
            auto qr = g.post_json("/api/v1/pair/qr-confirm", {{"ticket", ticket_of(*g.coord, info->challenge_id)}, {"device_name", c.name}});
            EXPECT_EQ(qr.status, 400);
            EXPECT_EQ(qr.json()["error"], "invalid device_name");
        }
    }
    // A refused name neither consumed a challenge nor counted.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE status <> 'ok'"), "0");
}

// The PIN and the ticket are two ways to the same challenge, so using one must end the other. Both
// orders are tried.
TEST(PhonePairing, PinAndTicketConsumeEachOtherAndExpire) {
    Gateway g;
    g.start();
    for (bool pin_first : {true, false}) {
        auto info = start_pair_session(*g.coord, std::nullopt);
        // Fetched before either route runs, since the lookup fails once the challenge is gone.
        auto ticket = ticket_of(*g.coord, info->challenge_id);
        // 43 is the length of 32 bytes in base64 without padding.
        EXPECT_EQ(ticket.size(), 43u);
        auto by_pin = [&] { return g.post_json("/api/v1/pair/confirm", {{"pin", info->pin}, {"device_name", "a"}}); };
        auto by_ticket = [&] { return g.post_json("/api/v1/pair/qr-confirm", {{"ticket", ticket}, {"device_name", "a"}}); };
        if (pin_first) {
            EXPECT_EQ(by_pin().status, 200);
            auto r = by_ticket();
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.json()["error"], "ticket invalid or already used");
        } else {
            EXPECT_EQ(by_ticket().status, 200);
            EXPECT_EQ(by_pin().status, 401);
        }
    }
    EXPECT_EQ(g.scalar("SELECT detail FROM remote_audit_log WHERE action = 'device_paired_qr'"), "QR 配对设备: a");
    // Two sessions both stay valid until 60 s have passed.
    auto first = start_pair_session(*g.coord, std::nullopt);
    // The second session starts 30 s after the first. Another 29.999 s make the first 59.999 s
    // old, still valid; 30 s more bring the second to the same age.
    g.clock.advance(std::chrono::seconds(30));
    auto second = start_pair_session(*g.coord, std::nullopt);
    g.clock.advance(std::chrono::milliseconds(29'999));
    EXPECT_EQ(g.post_json("/api/v1/pair/confirm", {{"pin", first->pin}, {"device_name", "a"}}).status, 200);
    g.clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(g.post_json("/api/v1/pair/confirm", {{"pin", second->pin}, {"device_name", "a"}}).status, 200);
    auto late = start_pair_session(*g.coord, std::nullopt);
    // Exactly 60 s is already too late: the end of the lifetime is not part of it.
    g.clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(g.post_json("/api/v1/pair/confirm", {{"pin", late->pin}, {"device_name", "a"}}).status, 401);
    // The expired challenge may still be in the map here; cancelling has to leave it empty either
    // way. The mutex is locked after the call, for the direct look at `pending`.
    cancel_pair_sessions(*g.coord);
    std::lock_guard lock(g.coord->mutex);
    EXPECT_TRUE(g.coord->pending.empty());
}

// No server is needed: the coordinator is used directly. The upper-case digits put into the key
// show that hex is read in either case.
TEST(PhonePairing, QrPayloadDecryptsWithTheKey) {
    PairCoordinator coord;
    coord.qr_key = parse_qr_key(std::string(64, 'a').replace(0, 2, "0F"));
    ASSERT_TRUE(coord.qr_key.has_value());
    // The address is trimmed and loses its trailing slashes, more than one if need be; without an
    // address the field is still there, as an empty string.
    for (const auto& [url, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {" https://x.example/phone/ ", "https://x.example/phone"},
             {"https://x.example//  ", "https://x.example"},
             {std::nullopt, ""}}) {
        auto info = start_pair_session(coord, url);
        ASSERT_TRUE(info.has_value());
        auto raw = core::base64::decode_url(info->qr_payload);
        ASSERT_TRUE(raw.has_value());
        auto ticket = ticket_of(coord, info->challenge_id);
        // Compared byte for byte, so the key order and the lack of spaces are part of the format.
        const std::string plain = R"({"ticket":")" + ticket + R"(","url":")" + want + R"(","v":2})";
        // The payload is a 12-byte nonce, the ciphertext and a 16-byte tag. GCM does not pad, so
        // the ciphertext is as long as the plain text.
        EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
        auto opened = secrets::aes_gcm_open(*coord.qr_key, std::span(raw->data(), 12), std::span(raw->data() + 12, raw->size() - 12));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, plain);
    }
    // Without a key a session still starts and can be paired by PIN; just the QR payload is empty.
    coord.qr_key = std::nullopt;
    EXPECT_EQ(start_pair_session(coord, std::nullopt)->qr_payload, "");
    // A key of the wrong length and one with a digit outside hex are both turned down, so a bad
    // key does not become a shorter or altered one.
    EXPECT_FALSE(parse_qr_key(std::string(63, 'a')).has_value());
    EXPECT_FALSE(parse_qr_key(std::string(63, 'a') + "g").has_value());
}

// Wrong PINs, bad bearer tokens and wrong tickets feed one count: 5 + 4 + 1 = 10 reaches the lock.
// The tenth is itself still answered with 401; the request after it gets 429.
TEST(PhonePairing, GuessesShareTheLockOut) {
    Gateway g;
    g.start();
    auto info = start_pair_session(*g.coord, std::nullopt);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(g.post_json("/api/v1/pair/confirm", {{"pin", "x"}, {"device_name", "a"}}).status, 401);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(g.call("DELETE", "/api/v1/pair/devices/me", bearer("bad")).status, 401);
    // Wrong tickets write nothing until one locks.
    const auto rows = g.scalar("SELECT COUNT(*) FROM remote_audit_log");
    auto last = g.post_json("/api/v1/pair/qr-confirm", {{"ticket", "x"}, {"device_name", "a"}});
    EXPECT_EQ(last.status, 401);
    // The one new row is the lockout itself, written by the guess that reached the limit.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log"), std::to_string(std::stoi(rows) + 1));
    EXPECT_EQ(g.scalar("SELECT action || '|' || detail FROM remote_audit_log ORDER BY id DESC"), "qr_lockout|QR ticket 失败 10 次，锁定 5 分钟");
    EXPECT_EQ(g.events("remote:auth-lockout").size(), 1u);
    // Even the right PIN is refused while the lock lasts. The clock has not moved since the lock,
    // so the full 300 seconds are reported.
    auto locked = g.post_json("/api/v1/pair/confirm", {{"pin", info->pin}, {"device_name", "a"}});
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.json(), (nlohmann::json{{"error", "rate_limited"}, {"retry_after_secs", 300}}));
    // The challenge was not consumed by the refusal.
    g.clock.advance(std::chrono::seconds(300));
    // A new session is needed because 300 s is well past the 60 s a challenge lives. The lock is
    // over at exactly 300 s.
    info = start_pair_session(*g.coord, std::nullopt);
    EXPECT_EQ(g.post_json("/api/v1/pair/confirm", {{"pin", info->pin}, {"device_name", "a"}}).status, 200);
}

TEST(PhonePairing, FiveWrongPinsInAllEndTheChallengeWhateverTheirAddresses) {
    Gateway g;
    g.start(std::nullopt, std::nullopt, "::");
    auto confirm = [&](const std::string& from, const std::string& pin) {
        return request(from, g.port(), "POST", "/api/v1/pair/confirm", {{"Content-Type", "application/json"}},
                       core::dump_json(nlohmann::json{{"pin", pin}, {"device_name", "a"}}))
            .status;
    };
    // Four wrong PINs from two addresses leave the challenge standing.
    auto kept = start_pair_session(*g.coord, std::nullopt);
    for (const char* from : {"127.0.0.1", "::1", "127.0.0.1", "::1"}) ASSERT_EQ(confirm(from, "x"), 401);
    // Success ends this challenge in the ordinary way, and no pair-ended event is sent for that.
    EXPECT_EQ(confirm("::1", kept->pin), 200);
    EXPECT_TRUE(g.events("remote:pair-ended").empty());
    // The fifth ends it: the right PIN is refused afterwards and the page is told.
    auto ended = start_pair_session(*g.coord, std::nullopt);
    for (const char* from : {"127.0.0.1", "::1", "127.0.0.1", "::1", "127.0.0.1"}) ASSERT_EQ(confirm(from, "x"), 401);
    EXPECT_EQ(confirm("::1", ended->pin), 401);
    auto events = g.events("remote:pair-ended");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["challenge_id"], ended->challenge_id);
    // A wrong ticket does not count towards it: tickets cannot be guessed.
    auto by_ticket = start_pair_session(*g.coord, std::nullopt);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(request(i % 2 ? "::1" : "127.0.0.1", g.port(), "POST", "/api/v1/pair/qr-confirm", {{"Content-Type", "application/json"}},
                          core::dump_json(nlohmann::json{{"ticket", "x"}, {"device_name", "a"}}))
                      .status,
                  401);
    EXPECT_EQ(confirm("127.0.0.1", by_ticket->pin), 200);
}

TEST(PhonePairing, WrongPinsLockWithTheirOwnRow) {
    Gateway g;
    g.start();
    // No session was started, so wrong PINs count even with nothing to guess. The value has seven
    // characters and could not match a six-digit PIN anyway.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(g.post_json("/api/v1/pair/confirm", {{"pin", "999999x"}, {"device_name", "a"}}).status, 401);
    EXPECT_EQ(g.scalar("SELECT action || '|' || status || '|' || detail FROM remote_audit_log ORDER BY id DESC"),
              "pair_lockout|locked|配对 PIN 错误 10 次，锁定 5 分钟");
    // Nine and not ten: the last failure is recorded as the lockout row instead of a failure row.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log WHERE action = 'pair_failure'"), "9");
}

// The order of the steps matters: a device can be deleted only after it was revoked, so delete is
// tried before and after the phone revokes itself.
TEST(PhoneDevices, Commands) {
    Gateway g;
    g.start();
    const std::string token = g.pair("phone");
    const auto id = g.scalar("SELECT device_id FROM paired_devices");
    auto devices = list_devices(*g.db);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(to_json((*devices)[0]).dump().substr(0, 14), R"({"device_id":")");
    // The token has not been used for a request yet, so there is no last-seen time.
    EXPECT_TRUE(to_json((*devices)[0])["last_seen_at"].is_null());

    // An active device is not deleted, and that is reported as false and not as an error.
    EXPECT_FALSE(*delete_device(*g.db, id));
    // The query string must not keep the path from matching its route.
    EXPECT_EQ(g.call("DELETE", "/api/v1/pair/devices/me?x=1", {{"Authorization", "Bearer " + token}}).status, 200);
    // Renaming still works on a revoked device, and the name is trimmed as in pairing.
    ASSERT_TRUE(*rename_device(*g.db, id, "  new name  "));
    EXPECT_EQ(g.scalar("SELECT name FROM paired_devices"), "new name");
    std::string cjk22;
    for (int i = 0; i < 22; ++i) cjk22 += "名";
    // The same byte limit as in pairing: 22 times 名 is 66 bytes. Unlike an unknown id, a bad name
    // is an error.
    for (const std::string& bad : {std::string(65, 'a'), std::string("   "), cjk22}) {
        auto r = rename_device(*g.db, id, bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), "名称不能为空且不超过 64 字符");
    }
    // An unknown id is not an error: the call succeeds and reports that nothing was changed.
    EXPECT_FALSE(*rename_device(*g.db, "nobody", "x"));
    EXPECT_FALSE(*revoke_device(*g.db, id));  // the self-revoke above already did
    EXPECT_TRUE(*delete_device(*g.db, id));
    EXPECT_TRUE(list_devices(*g.db)->empty());
}

TEST(PhoneDevices, SelfRevoke) {
    Gateway g;
    g.start(std::nullopt, std::string("legacy"));
    const std::string token = g.pair();
    const auto id = g.scalar("SELECT device_id FROM paired_devices");
    // The token is good, but this route takes it from the header and not from the query, so the
    // request counts as having none.
    auto query_only = g.call("DELETE", "/api/v1/pair/devices/me?token=" + token);
    EXPECT_EQ(query_only.status, 401);
    EXPECT_EQ(query_only.json(), (nlohmann::json{{"error", "missing bearer token"}}));
    // The legacy token belongs to no paired device, so there is nothing to revoke and the answer
    // says so.
    auto legacy = g.call("DELETE", "/api/v1/pair/devices/me", bearer("legacy"));
    EXPECT_EQ(legacy.json(), (nlohmann::json{{"action", "noop"}}));
    auto first = g.call("DELETE", "/api/v1/pair/devices/me", bearer(token));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.json(), (nlohmann::json{{"action", "revoked"}, {"device_id", id}}));
    // Here target and device_id are the same: the device acted on itself.
    EXPECT_EQ(g.scalar("SELECT action || '|' || target || '|' || detail || '|' || device_id FROM remote_audit_log WHERE action = 'self_revoke'"),
              "self_revoke|" + id + "|移动端清空配置触发|" + id);
    // The legacy call above announced nothing, so this is the event of the real revoke.
    ASSERT_EQ(g.events("remote:device-revoked").size(), 1u);
    EXPECT_EQ(g.call("DELETE", "/api/v1/pair/devices/me", bearer(token)).status, 401);
    // Revoking keeps the row and changes its status; the token is refused from then on.
    EXPECT_EQ(g.scalar("SELECT status FROM paired_devices"), "revoked");
}

TEST(PhoneAudit, ListingLimitsIdsAndNulls) {
    Gateway g;
    {
        auto conn = database::lock_conn(g.db->main());
        ASSERT_TRUE(conn.has_value());
        // The recursive query counts from 1 to 1200 and inserts the rows straight into the table.
        // That goes past write_audit, so no events are sent and the event count below starts from
        // zero.
        ASSERT_TRUE((*conn)->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                                  "INSERT INTO remote_audit_log (ip, action, status) SELECT '1.2.3.4', 'x', 'ok' FROM n").has_value());
    }
    struct Case {
        std::int64_t limit;
        std::size_t rows;
    };
    // Zero and negative limits fall back to 100 rows, and a limit above 1000 is cut to 1000.
    for (const Case& c : std::vector<Case>{{100, 100}, {0, 100}, {-5, 100}, {3, 3}, {5000, 1000}}) {
        auto rows = list_audit_rows(*g.db, c.limit);
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->size(), c.rows) << c.limit;
    }
    // Rows come newest first, so the highest id leads.
    EXPECT_EQ(list_audit_rows(*g.db, 3)->front().id, 1200);
    EXPECT_EQ(*clear_audit_rows(*g.db), 1200u);
    write_audit(g.db.get(), {"::1", "auth_failure", std::nullopt, "unauthorized", std::nullopt, std::nullopt});
    auto rows = list_audit_rows(*g.db, 10);
    ASSERT_EQ(rows->size(), 1u);
    // Ids go on after the table was cleared instead of starting at 1 again, so an id is not given
    // to a second row.
    EXPECT_GT(rows->front().id, 1200);
    auto row = to_json(rows->front());
    EXPECT_TRUE(row["target"].is_null() && row["detail"].is_null() && row["device_id"].is_null());
    // 19 characters fit a date and a time down to the second, with no fraction or zone.
    EXPECT_EQ(row["ts"].get<std::string>().size(), 19u);
    auto events = g.events("remote:audit-log");
    // Clearing the table sent no event of this kind; the one here comes from write_audit and
    // carries the id of the stored row.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["id"], rows->front().id);
    EXPECT_TRUE(events[0].payload["target"].is_null() && events[0].payload["device_id"].is_null());

    // A write that cannot reach the table logs and emits nothing.
    {
        auto conn = database::lock_conn(g.db->main());
        // Renaming the table makes the next insert fail. The block gives the connection lock back
        // before write_audit needs the database.
        ASSERT_TRUE((*conn)->exec("ALTER TABLE remote_audit_log RENAME TO gone").has_value());
    }
    write_audit(g.db.get(), {"::1", "auth_failure", std::nullopt, "unauthorized", std::nullopt, std::nullopt});
    // Still the one event from before: the event follows a successful insert, so listeners do not
    // hear of a row that does not exist.
    EXPECT_EQ(g.events("remote:audit-log").size(), 1u);
}

}  // namespace
