// The phone's view of terminals on a real SSH host: the list with local and remote ids, the
// screen through the private tmux server's capture-pane, a terminal without tmux, a failing
// capture, an unknown remote id, and the live stream of a remote terminal until it ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "phone/fixture.h"
#include "phone/terminals.h"
#include "remote/terminal.h"
#include "remote/tmux.h"
#include "ssh/pool.h"
#include "ssh/remote_pty.h"
#include "support/eventually.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;

namespace {

class PhoneRemoteTerminals : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sshd_.skip_reason().empty()) GTEST_SKIP() << sshd_.skip_reason();
        ASSERT_TRUE(pool_->connect_with_cancel(ssh::test::request_for(sshd_, "h")));
        g_.state.services.terminals = std::make_shared<StandInBackend>();
        g_.state.services.remote_terminals = manager_;
        g_.state.services.pool = pool_;
        g_.start(std::nullopt, std::string("legacy"));
    }
    void TearDown() override {
        if (pool_->has_connection("h")) (void)remote::kill_tmux_server(*pool_, "h");
    }
    std::uint32_t spawn(const std::string& command, std::optional<std::string> tmux, std::optional<std::string> session = {}) {
        remote::SpawnArgs a{"h", {command, std::nullopt, {}, std::move(tmux)}, 60, 10, std::move(session)};
        auto id = remote::spawn_terminal(*pool_, *manager_, a);
        EXPECT_TRUE(id) << id.error().display();
        return id ? *id : 0;
    }
    std::string screen_audit() {
        return g_.scalar("SELECT status || '|' || detail || '|' || target FROM remote_audit_log ORDER BY id DESC LIMIT 1");
    }

    // The host's tmux keeps its socket in this test's own folder: other tests' servers are never seen.
    tarnlex::testing::TempDir tmux_dir_;
    tarnlex::testing::SshdFixture sshd_{{{}, {"TMUX_TMPDIR=" + tmux_dir_.path().string()}}};
    std::shared_ptr<ssh::SshConnectionPool> pool_ = std::make_shared<ssh::SshConnectionPool>();
    std::shared_ptr<ssh::remote_pty::RemotePtyManager> manager_ = std::make_shared<ssh::remote_pty::RemotePtyManager>();
    Gateway g_;
};

TEST_F(PhoneRemoteTerminals, ListAndScreens) {
    if (!std::filesystem::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    const auto in_tmux = spawn("printf 'phone sees %s\\n' screen; sleep 600", std::string("varnhold-phone"), std::string("s-r"));
    const auto plain = spawn("sleep 600", std::nullopt);
    // Named as in tmux but started outside it: the capture finds no such session.
    ssh::remote_pty::SpawnRequest outside{"h", "sleep 600", 60, 10, std::nullopt, std::string("varnhold-absent")};
    auto absent = manager_->spawn(*pool_, outside);
    ASSERT_TRUE(absent) << absent.error();
    ASSERT_EQ((std::vector<std::uint32_t>{in_tmux, plain, *absent}), (std::vector<std::uint32_t>{0, 1, 2}));

    EXPECT_EQ(g_.phone("GET", "/pty").body,
              R"({"count":5,"ids":[7,3,1000000,1000001,1000002],"items":[)"
              R"({"pty_id":7,"remote":false,"session_id":"s-7"},{"pty_id":3,"remote":false,"session_id":null},)"
              R"({"pty_id":1000000,"remote":true,"session_id":"s-r"},{"pty_id":1000001,"remote":true,"session_id":null},)"
              R"({"pty_id":1000002,"remote":true,"session_id":null}]})");

    Reply screen;
    ASSERT_TRUE(tarnlex::testing::eventually([&] {
        screen = g_.phone("GET", "/pty/1000000/screen");
        return screen.status == 200 && screen.json()["text"].get<std::string>().find("phone sees screen") != std::string::npos;
    })) << screen.status << " " << screen.body;
    const std::string text = screen.json()["text"];
    EXPECT_EQ(screen.json()["supported"], true);
    EXPECT_EQ(screen.json()["pty_id"], 1000000);
    // One line per row of the pane: the whole visible screen, not the output so far.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
    EXPECT_EQ(screen_audit(), fmt::format("ok|{} chars|1000000", text.size()));

    auto unsupported = g_.phone("GET", "/pty/1000001/screen");
    EXPECT_EQ(unsupported.status, 200);
    EXPECT_EQ(unsupported.body, R"({"pty_id":1000001,"supported":false,"text":""})");
    EXPECT_EQ(screen_audit(), "ok|unsupported|1000001");

    auto failed = g_.phone("GET", "/pty/1000002/screen");
    EXPECT_EQ(failed.status, 500) << failed.body;
    const std::string error = failed.json()["error"];
    EXPECT_TRUE(error.starts_with("capture-pane 失败（exit=1）：")) << error;
    EXPECT_NE(error.find("varnhold-absent"), std::string::npos) << error;
    EXPECT_EQ(screen_audit(), "error|" + error + "|1000002");

    auto unknown = g_.phone("GET", "/pty/1000099/screen");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"pty not found"})");
    EXPECT_EQ(screen_audit(), "error|pty not found|1000099");
}

TEST_F(PhoneRemoteTerminals, StreamUntilTheTerminalEnds) {
    const auto id = spawn("stty -echo; read line; printf 'got %s\\n' \"$line\"; printf '\\342\\202'; sleep 0.3; printf '\\254 end\\n'",
                          std::nullopt);
    auto ws = WsClient::open(g_.host, g_.port(), fmt::format("/api/v1/pty/{}/stream?token=legacy", id + kRemoteIdBase));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->read(), R"({"pty_id":1000000,"type":"hello"})");
    ws->send_text("typed into the stream: ignored");
    ASSERT_TRUE(manager_->write(id, "数据\r"));
    std::string seen;
    for (;;) {
        auto m = ws->read();
        ASSERT_TRUE(m) << seen;
        if (*m == R"({"pty_id":1000000,"type":"closed"})") break;
        seen += *m;
    }
    EXPECT_NE(seen.find("got 数据"), std::string::npos) << seen;
    // The euro sign was written in two pieces: it arrives whole, never as replacement characters.
    EXPECT_NE(seen.find("€ end"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\xEF\xBF\xBD"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("typed into the stream"), std::string::npos) << seen;
    EXPECT_EQ(ws->read(), std::nullopt);
    // An unknown remote terminal opens no stream.
    auto gone = g_.call("GET", "/api/v1/pty/1000077/stream",
                        {{"Authorization", "Bearer legacy"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"error":"pty 1000077 not found: Unavailable remote pty id"})");
}

}  // namespace
