// A terminal's live stream over a WebSocket: the upgrade refusals, the notices, text that never
// garbles a split character, lag accounting with a paused reader, Ping, and the ends (terminal
// closed, device revoked, gateway stopped), on a fed output channel and on a real terminal.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/json_utils.h"
#include "phone/devices.h"
#include "phone/fixture.h"
#include "phone/stream.h"
#include "pty/in_process_backend.h"
#include "pty/limits.h"
#include "support/eventually.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;

namespace {

// Sends the bytes as one block. The length comes from the view, so a character split across two
// calls reaches the channel exactly as cut.
void feed(pty::OutputBroadcast& out, std::string_view bytes) {
    out.send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The default member initializer runs before the constructor's body, so the backend already exists
// when it is handed to the services, ahead of the start. Tests feed output through
// backend->output, and 7 is the terminal id they open.
struct StreamGateway : Gateway {
    std::shared_ptr<StandInBackend> backend = std::make_shared<StandInBackend>();
    StreamGateway() {
        state.services.terminals = backend;
        start(std::nullopt, std::string("legacy"));
    }
    // Gives a null pointer when the upgrade is refused, so callers must check the result before
    // reading from it.
    std::unique_ptr<WsClient> open(std::uint32_t id, const std::string& token = "legacy") {
        return WsClient::open(host, port(), fmt::format("/api/v1/pty/{}/stream?token={}", id, token));
    }
};

TEST(PhoneStream, Utf8CarriesSplitCharacters) {
    struct Case {
        std::vector<std::string> chunks;
        std::string want;  // the frames joined with "|"
    };
    // Each chunk gives one piece of the result, which may be empty. In the second row "a\xE2"
    // gives "a" and holds back one byte, "\x82" gives nothing, and "\xAC" completes the euro sign:
    // "a||€". In the fourth, "A" cannot continue the held bytes, so they become one replacement
    // character ahead of it.
    for (const Case& c : std::vector<Case>{
             {{"\xE2\x82", "\xAC ok"}, "|€ ok"},
             {{"a\xE2", "\x82", "\xAC"}, "a||€"},
             {{"\xF0\x9F", "\x98", "\x80!"}, "||😀!"},
             {{"\xE2\x82", "A"}, "|\xEF\xBF\xBD" "A"},
             {{"\xFF" "b"}, "\xEF\xBF\xBD" "b"},
             {{"中文", "输出"}, "中文|输出"},
         }) {
        // A fresh decoder per row, because held bytes would otherwise run into the next one.
        Utf8Stream s;
        std::string got;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) got += (i ? "|" : "") + s.decode(c.chunks[i]);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(s.flush(), "");
    }
    // flush turns an unfinished character into one replacement character, for output that ends in
    // the middle. drop forgets the held bytes without a trace: the \xAD that would have completed
    // 中 is then a stray byte and is replaced on its own.
    Utf8Stream s;
    EXPECT_EQ(s.decode("x\xE4\xB8"), "x");
    EXPECT_EQ(s.flush(), "\xEF\xBF\xBD");
    EXPECT_EQ(s.decode("\xE4\xB8"), "");
    s.drop();
    EXPECT_EQ(s.decode("\xAD"), "\xEF\xBF\xBD");
}

TEST(PhoneStream, UpgradeRefusals) {
    StreamGateway g;
    const Headers upgrade{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // Builds a valid, authenticated header set with one header left out, or with its value changed
    // when a second argument is given. An empty name matches no header, so without("") gives the
    // full set.
    auto without = [&](const std::string& name, const std::string& replaced = {}) {
        Headers out = bearer("legacy");
        for (const auto& h : upgrade) {
            if (h.first != name)
                out.push_back(h);
            else if (!replaced.empty())
                out.emplace_back(name, replaced);
        }
        return out;
    };
    struct Case {
        std::string what, target;
        Headers headers;
        int status;
        std::string body;
    };
    // Each request has just one thing wrong, so its answer shows which check refused it. An
    // unknown id of 1000000 is answered as a remote terminal, while 3 is answered as a local one.
    for (const Case& c : std::vector<Case>{
             {"no upgrade token", "/api/v1/pty/7/stream", without("Connection", "keep-alive"), 400,
              "Connection header did not include 'upgrade'"},
             {"no websocket", "/api/v1/pty/7/stream", without("Upgrade", "h2c"), 400, "`Upgrade` header did not include 'websocket'"},
             {"version 12", "/api/v1/pty/7/stream", without("Sec-WebSocket-Version", "12"), 400,
              "`Sec-WebSocket-Version` header did not include '13'"},
             {"no key", "/api/v1/pty/7/stream", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
             {"unknown terminal", "/api/v1/pty/3/stream", without(""), 404, R"({"error":"pty 3 not found: Unavailable pid"})"},
             {"unknown remote terminal", "/api/v1/pty/1000000/stream", without(""), 404,
              R"({"error":"pty 1000000 not found: Unavailable remote pty id"})"},
             {"bad id", "/api/v1/pty/x/stream", without(""), 400, "Invalid URL: Cannot parse `x` to a `u32`"},
         }) {
        auto r = g.call("GET", c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        // Browsers hide a cross-origin answer from the page unless this header is present, so
        // refusals must carry it as well.
        EXPECT_EQ(r.headers["access-control-allow-origin"], "*") << c.what;
    }
    // Authentication comes first, and a wrong token in the query is a failure like any other.
    Headers no_token(upgrade);
    // The upgrade headers and the terminal are valid in both requests, so only the token can cause
    // the 401.
    EXPECT_EQ(g.call("GET", "/api/v1/pty/7/stream", no_token).status, 401);
    EXPECT_EQ(g.call("GET", "/api/v1/pty/7/stream?token=wrong", no_token).status, 401);
    EXPECT_EQ(g.call("POST", "/api/v1/pty/7/stream", without("")).status, 405);
    // An HTTP/1.0 request cannot be taken over.
    EXPECT_EQ(upgrade_refusal({.method = "GET", .headers = upgrade, .version = 10})->status, 426);
    EXPECT_EQ(upgrade_refusal({.method = "PUT", .headers = upgrade})->body, "Request method must be `GET`");
    // An empty result means the upgrade may go ahead. Header names and values match in any case,
    // and Connection may be a list that holds "upgrade" among other items.
    EXPECT_FALSE(upgrade_refusal({.method = "GET", .headers = {{"connection", "keep-alive, UPGRADE"}, {"upgrade", "WebSocket"},
                                                                {"sec-websocket-version", "13"}, {"sec-websocket-key", "k"}}}));
    // Refused requests must not be counted as open streams.
    EXPECT_EQ(g.state.gateway->server->websockets(), 0u);
}

TEST(PhoneStream, HelloOutputPingAndClosed) {
    StreamGateway g;
    auto ws = g.open(7);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->read(), R"({"pty_id":7,"type":"hello"})");
    // What the client sends is neither passed on nor answered: the next message read is terminal
    // output.
    ws->send_text("typed into the stream: ignored");
    feed(*g.backend->output, "plain {\"type\":\"closed\"} text");
    EXPECT_EQ(ws->read(), "plain {\"type\":\"closed\"} text");
    // Two of the euro sign's three bytes make no message at all, so the next read returns the
    // finished character together with the "5".
    feed(*g.backend->output, "\xE2\x82");
    feed(*g.backend->output, "\xAC" "5");
    EXPECT_EQ(ws->read(), "€5");
    ws->ping("are you there");
    // Each round feeds a block first, so the read has a message to return and does not wait for
    // good while the pong is still on its way.
    ASSERT_TRUE(tarnlex::testing::eventually([&] {
        feed(*g.backend->output, "tick");
        EXPECT_EQ(ws->read(), "tick");
        return !ws->pongs().empty();
    }));
    EXPECT_EQ(ws->pongs().front(), "are you there");
    g.backend->output->close();
    EXPECT_EQ(ws->read(), R"({"pty_id":7,"type":"closed"})");
    // The closed notice is the last message, and after it the connection ends.
    EXPECT_EQ(ws->read(), std::nullopt);
    // The server may drop its count slightly after the client sees the end, so it is polled.
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return g.state.gateway->server->websockets() == 0; }));
}

TEST(PhoneStream, PausedReaderIsToldWhatItLost) {
    StreamGateway g;
    auto ws = g.open(7);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->read(), R"({"pty_id":7,"type":"hello"})");
    // Far more than the socket buffers and the 256 waiting blocks hold, while nobody reads.
    const int blocks = 1200;
    const std::string pad(32 * 1024, 'a');
    for (int i = 0; i < blocks; ++i) feed(*g.backend->output, fmt::format("#{}:", i) + pad);
    g.backend->output->close();
    // next is the number of the block expected now. A received block adds one and a notice adds
    // its skipped count: at 40, a notice of 10 skipped means that "#50:" must follow.
    int next = 0, lagged = 0, since_notice = 0;
    for (;;) {
        auto m = ws->read();
        ASSERT_TRUE(m);
        // Blocks begin with "#", so a leading brace can only be a notice.
        if (m->starts_with("{")) {
            auto j = core::parse_json(*m);
            if (j["type"] == "closed") break;
            ASSERT_EQ(j["type"], "lagged");
            next += j["skipped"].get<int>();
            ++lagged;
            since_notice = 0;
            continue;
        }
        // Every block arrives whole, in order, and each one missing was announced.
        ASSERT_EQ(*m, fmt::format("#{}:", next) + pad);
        ++next;
        ++since_notice;
    }
    // Blocks received plus blocks announced as skipped must add up to all that were sent.
    EXPECT_EQ(next, blocks);
    EXPECT_GT(lagged, 0);
    // Only older blocks are lost: the newest ones the paused reader's queue holds (256, or fewer
    // when their bytes pass its byte cap) all arrive after the last notice, however far the writer
    // got before the socket filled (on a busy machine, maybe not past the first block).
    const std::size_t block_bytes = fmt::format("#{}:", blocks - 1).size() + pad.size();
    const auto kept = static_cast<int>(std::min<std::size_t>(256, pty::limits::kBroadcastBytes / block_bytes));
    EXPECT_GE(since_notice, kept);
}

TEST(PhoneStream, RevokeAndStopEndStreams) {
    StreamGateway g;
    const std::string phone = g.pair("Pixel"), other = g.pair("Tablet");
    auto revoked = g.open(7, phone), kept = g.open(7, other), legacy = g.open(7);
    ASSERT_TRUE(revoked && kept && legacy);
    // Reading each hello first makes sure that all three streams are running before one is
    // revoked.
    for (auto* ws : {revoked.get(), kept.get(), legacy.get()}) EXPECT_EQ(ws->read(), R"({"pty_id":7,"type":"hello"})");
    const std::string device = g.scalar("SELECT device_id FROM paired_devices WHERE name = 'Pixel'");
    ASSERT_TRUE(revoke_device(*g.db, device).value());
    // Revoking in the database and ending open streams are separate calls. The count of 1 shows
    // that the other device and the legacy token are untouched.
    EXPECT_EQ(end_device_streams(g.state, device), 1u);
    EXPECT_EQ(revoked->read(), std::nullopt);
    feed(*g.backend->output, "still here");
    EXPECT_EQ(kept->read(), "still here");
    EXPECT_EQ(legacy->read(), "still here");
    // A revoked token opens no new stream.
    EXPECT_FALSE(g.open(7, phone));
    // Stopping does not wait for the streams: it ends them.
    ASSERT_TRUE(stop_remote_server(g.state).has_value());
    // Both streams end without a closed notice, because the terminal itself is still running.
    EXPECT_EQ(kept->read(), std::nullopt);
    EXPECT_EQ(legacy->read(), std::nullopt);
}

TEST(PhoneStream, RealTerminal) {
    Gateway g;
    auto backend = std::make_shared<pty::InProcessBackend>();
    g.state.services.terminals = backend;
    g.start(std::nullopt, std::string("legacy"));
    pty::SpawnParams params;
    params.file = "/bin/sh";
    // The shell waits in read, so its answer cannot be printed before the stream is open and the
    // test has typed something.
    params.args = {"-c", "stty -echo; read line; printf 'got %s\\n' \"$line\""};
    auto id = backend->spawn(params);
    ASSERT_TRUE(id.has_value()) << id.error();
    auto ws = WsClient::open(g.host, g.port(), fmt::format("/api/v1/pty/{}/stream?token=legacy", *id));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->read(), fmt::format(R"({{"pty_id":{},"type":"hello"}})", *id));
    // A terminal in its usual mode turns the carriage return into a newline, which is what lets
    // read finish.
    ASSERT_TRUE(backend->write(*id, "数据\r").has_value());
    std::string seen;
    // Real output can arrive in pieces of any size, and an echo may come first if the text is
    // typed before stty has run, so messages are joined until the wanted text appears.
    while (seen.find("got 数据") == std::string::npos) {
        auto m = ws->read();
        ASSERT_TRUE(m) << seen;
        seen += *m;
    }
    // Discarding the terminal closes its output channel, and with it the stream.
    ASSERT_TRUE(backend->kill(*id).has_value());
    EXPECT_EQ(ws->read(), fmt::format(R"({{"pty_id":{},"type":"closed"}})", *id));
    EXPECT_EQ(ws->read(), std::nullopt);
}

}  // namespace
