// The webhook senders against a loopback stub that records raw bodies and headers: exact bodies,
// signatures checked the way the receiver checks them, the answer rules, the time-out, and no
// text that shows the webhook's path or token.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/strict_base64.h"
#include "notification/sender.h"
#include "notification/webhook.h"
#include "support/http_stub.h"
#include "support/ports.h"

namespace tarnlex::notification {
namespace {

using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

// 2023-11-14T22:13:20.5Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500));

// Text shared by the sending tests. Each builds a channel, passes it to send_to_channel with this
// payload, then looks at the request the stub recorded or at the error returned. The quotes and
// the newline must be escaped in JSON, while the Chinese characters must go out as plain UTF-8.
NotificationPayload sample() { return {"answer_done", "Claude Code", "修复 \"登录\"", "/home/u/p", "3m", "全部通过\n好", std::nullopt}; }

// The template is filled from the payload, so with sample() the message is always T 修复 "登录".
// Leaving the secret at its default gives an unsigned channel.
NotificationConfig channel(std::string provider, std::string url, std::string secret = "") {
    NotificationConfig c;
    c.id = 1;
    c.provider = std::move(provider);
    c.webhook_url = std::move(url);
    c.secret = std::move(secret);
    c.template_text = "T {session_title}";
    return c;
}

// Freezes the sender's clock, so timestamps and signatures can be predicted. The lambda holds its
// own copy of the moment and stays valid after this function returns.
SendOptions at(std::chrono::system_clock::time_point when) {
    SendOptions o;
    o.now = [when] { return when; };
    return o;
}

// The receiver's own HMAC-SHA256, apart from the sender's code.
std::string receiver_hmac(const std::string& key, const std::string& message) {
    // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL offers; n receives the length really
    // written, 32 for SHA-256.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &n);
    // Built with an explicit length because a MAC may hold zero bytes, at which a C string would
    // end.
    return std::string(reinterpret_cast<const char*>(mac), n);
}

std::string hex_of(const std::string& bytes) {
    std::string out;
    // Reading through unsigned char keeps bytes from 0x80 up positive, and the width of two keeps
    // leading zeros: byte 0x0a becomes 0a, so 32 bytes give 64 digits.
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape counts only when two characters follow the percent sign. A plus sign is copied
        // as it is, not turned into a space, so a sender that left one unescaped would not be
        // hidden here.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string query_value(const std::string& target, const std::string& key) {
    const auto at = target.find(key + "=");
    if (at == std::string::npos) return "<none>";
    const auto start = at + key.size() + 1;
    // The value comes back still percent-encoded. For the last parameter find gives npos, and the
    // very large count that results makes substr run to the end of the text.
    return target.substr(start, target.find('&', start) - start);
}

TEST(Webhook, BodiesByteForByte) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, "ok", {}}; });
    struct Case {
        const char* provider;
        std::string body;
    };
    // Compared as text, so spacing and member order count as much as content; in every row the
    // members stand in alphabetical order. The provider member of the generic body is the
    // payload's "Claude Code", not the channel's provider name.
    const std::vector<Case> cases = {
        {"dingtalk", R"({"msgtype":"text","text":{"content":"T 修复 \"登录\""}})"},
        {"wework", R"({"msgtype":"text","text":{"content":"T 修复 \"登录\""}})"},
        {"feishu", R"({"content":{"text":"T 修复 \"登录\""},"msg_type":"text"})"},
        {"slack", R"({"text":"T 修复 \"登录\""})"},
        {"generic",
         R"({"elapsed":"3m","event":"answer_done","message_preview":"全部通过\n好","project_path":"/home/u/p","provider":"Claude Code","session_title":"修复 \"登录\"","text":"T 修复 \"登录\"","timestamp":"2023-11-14T22:13:20.500+00:00"})"},
    };
    for (const auto& c : cases) {
        auto sent = send_to_channel(channel(c.provider, stub.base_url() + "/hook"), sample(), at(kWhen));
        ASSERT_TRUE(sent) << c.provider << ": " << sent.error().display();
        EXPECT_EQ(*sent, 200);
        // One request is sent per case, so the last one recorded belongs to this case.
        const auto got = stub.requests().back();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.body, c.body) << c.provider;
        EXPECT_EQ(got.headers.at("content-type"), "application/json; charset=utf-8");
        EXPECT_FALSE(got.headers.contains("x-signature")) << c.provider;
    }
}

TEST(Webhook, Rfc3339WithFewestFractionDigits) {
    using std::chrono::nanoseconds;
    const std::chrono::system_clock::time_point base(std::chrono::seconds(1'700'000'000));
    // The fraction grows in groups of three digits and disappears when it is zero: 120 ms is
    // written .120, not .12, 1,000 ns needs six digits and 7 ns all nine.
    EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds(120'000'000)), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds(1'000)), "2023-11-14T22:13:20.000001+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
}

TEST(Webhook, DingTalkSignsTheUrl) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, R"({"errcode":0,"errmsg":"ok"})", {}}; });
    // A moment whose signature holds + and / (every one ends in =).
    const std::string secret = "SEC0123456789";
    auto when = kWhen;
    // Steps by one millisecond because the signed text holds the time in milliseconds, so each
    // step gives a new signature. The search covers ten seconds; if it found nothing, the %2B and
    // %2F checks below would fail rather than pass unnoticed.
    for (int i = 0; i < 10'000; ++i, when += std::chrono::milliseconds(1)) {
        const auto ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
        // The secret is used twice, as the HMAC key and as the second line of the signed text,
        // after the timestamp.
        const auto sig = hmac_sha256(secret, ms + "\n" + secret);
        if (sig.find('+') != std::string::npos && sig.find('/') != std::string::npos) break;
    }
    const std::string ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
    // One URL without a query and one with: the first must gain its parameters after a question
    // mark, the second after an ampersand, with access_token left in front.
    for (const std::string path : {"/robot/send", "/robot/send?access_token=abc"}) {
        auto sent = send_to_channel(channel("dingtalk", stub.base_url() + path, secret), sample(), at(when));
        ASSERT_TRUE(sent) << sent.error().display();
        const auto target = stub.requests().back().target;
        EXPECT_TRUE(target.starts_with(path + (path.find('?') == std::string::npos ? "?" : "&") + "timestamp=" + ms + "&sign="))
            << target;
        const std::string sign = query_value(target, "sign");
        // Base64 characters with a meaning in a query must be escaped; a raw plus sign would be
        // read as a space by many receivers and spoil the signature.
        EXPECT_NE(sign.find("%2B"), std::string::npos) << sign;
        EXPECT_NE(sign.find("%2F"), std::string::npos) << sign;
        EXPECT_TRUE(sign.ends_with("%3D")) << sign;
        const auto mac = receiver_hmac(secret, ms + "\n" + secret);
        // Undoing the escapes must give the base64 of the MAC computed separately, which ties the
        // sign parameter to the timestamp sent beside it.
        EXPECT_EQ(percent_decode(sign), core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(mac.data()), mac.size())));
    }
}

TEST(Webhook, FeishuAndGenericSignatures) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, "{}", {}}; });
    ASSERT_TRUE(send_to_channel(channel("feishu", stub.base_url() + "/f", "fs-secret"), sample(), at(kWhen)));
    const auto feishu = core::parse_json(stub.requests().back().body);
    // Whole seconds in a JSON string, with the half second of kWhen dropped; DingTalk's URL
    // carries milliseconds instead.
    EXPECT_EQ(feishu["timestamp"], "1700000000");
    // The roles differ from DingTalk's: timestamp, newline and secret together form the HMAC key,
    // and the message is empty.
    const auto key_mac = receiver_hmac("1700000000\nfs-secret", "");
    EXPECT_EQ(feishu["sign"], core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(key_mac.data()), key_mac.size())));

    ASSERT_TRUE(send_to_channel(channel("generic", stub.base_url() + "/g", "gen-secret"), sample(), at(kWhen)));
    const auto generic = stub.requests().back();
    // The signature covers the exact bytes of the body, so a receiver must hash them before
    // parsing. It travels as lower-case hex after the sha256= prefix.
    EXPECT_EQ(generic.headers.at("x-signature"), "sha256=" + hex_of(receiver_hmac("gen-secret", generic.body)));
}

TEST(Webhook, AnswerRules) {
    // Declared ahead of the stub whose handler captures it by reference, so it outlives that
    // handler.
    const std::string long_body(500, 'x');
    struct Case {
        long status;
        std::string body;
        std::string error;  // empty: accepted
    };
    // A 200 or 204 passes unless the body carries an errcode that is not written exactly as
    // "errcode":0; the second row differs from the first by one space and is refused. Bodies
    // without an errcode pass, even when empty or not JSON. For other statuses the error quotes
    // the start of the body: 200 of the 500 x characters.
    const std::vector<Case> cases = {
        {200, R"({"errcode":0,"errmsg":"ok"})", ""},
        {200, R"({"errcode": 0,"errmsg":"ok"})", R"(IM 返回错误: {"errcode": 0,"errmsg":"ok"})"},
        {200, R"({"errcode":310000,"errmsg":"sign not match"})", R"(IM 返回错误: {"errcode":310000,"errmsg":"sign not match"})"},
        {204, "", ""},
        {200, "ok", ""},
        {404, long_body, "HTTP 404: " + long_body.substr(0, 200)},
        {500, "服务器错误", "HTTP 500: 服务器错误"},
    };
    for (const auto& c : cases) {
        auto verdict = evaluate_answer(c.status, c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(verdict) << c.body;
            EXPECT_EQ(*verdict, c.status);
        } else {
            ASSERT_FALSE(verdict) << c.body;
            EXPECT_EQ(verdict.error().display(), c.error);
        }
    }
    // The same through a real answer.
    HttpStub stub([&](const StubRequest&) { return StubResponse{404, long_body, {}}; });
    auto sent = send_to_channel(channel("wework", stub.base_url() + "/w"), sample());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "HTTP 404: " + long_body.substr(0, 200));
}

TEST(Webhook, FailuresNameTheHostNeverThePath) {
    // Holds a port open without ever answering, so a send to it can end only by the time-out.
    tarnlex::testing::SilentListener silent;
    SendOptions quick;
    quick.webhook_timeout = std::chrono::milliseconds(300);
    const std::string token = "/robot/send?access_token=TOPSECRET";
    struct Case {
        const char* name;
        std::string url;
        std::string starts;
    };
    // Four ways to fail before any HTTP answer arrives. Only the common prefix is compared, since
    // the rest of the message depends on the cause.
    const std::vector<Case> cases = {
        {"silent endpoint ends at the time-out", fmt::format("http://127.0.0.1:{}{}", silent.port(), token), "HTTP 请求失败: "},
        {"plain http off this machine", "http://hooks.example.com" + token, "HTTP 请求失败: "},
        {"nothing listening", "http://127.0.0.1:1" + token, "HTTP 请求失败: "},
        {"not a URL", "hooks example" + token, "HTTP 请求失败: "},
    };
    for (const auto& c : cases) {
        auto sent = send_to_channel(channel("slack", c.url), sample(), quick);
        ASSERT_FALSE(sent) << c.name;
        const auto text = sent.error().display();
        EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text;
        // The token and the path are looked for separately, because a message could drop the query
        // and still show the path.
        EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find("/robot"), std::string::npos) << c.name << ": " << text;
    }
    auto timed = send_to_channel(channel("slack", fmt::format("http://127.0.0.1:{}/h", silent.port())), sample(), quick);
    ASSERT_FALSE(timed);
    // The table accepts any failure, so the time-out is checked by its wording here. Leaving out
    // the first letter matches both "Timed out" and "timed out".
    EXPECT_NE(timed.error().display().find("imed out"), std::string::npos) << timed.error().display();
}

TEST(Webhook, UnknownProviderSendsNothing) {
    // This stub would accept anything, so the failure can come only from the provider check.
    HttpStub stub([](const StubRequest&) { return StubResponse{200, "ok", {}}; });
    auto sent = send_to_channel(channel("teams", stub.base_url()), sample());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "未知的 provider: teams");
    // An empty record shows that the provider is refused before anything reaches the network.
    EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace tarnlex::notification
