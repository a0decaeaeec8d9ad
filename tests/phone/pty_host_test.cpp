// The phone's terminal routes on the real PTY host: the list in the host's order with session
// ids, the screen from the host's snapshot, and the live stream of a terminal until it ends, a
// character split between two writes arriving whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "phone/fixture.h"
#include "pty/rpc_backend.h"
#include "support/eventually.h"
#include "support/real_pty_host.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;

namespace {

class PhoneOnPtyHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_.ok()) << "tarnlex-pty-host did not start";
        auto connected = pty::rpc::connect_at_startup(host_.endpoint(), nullptr);
        ASSERT_TRUE(connected) << connected.error();
        backend_ = connected->backend;
        g_.state.services.terminals = backend_;
        g_.start(std::nullopt, std::string("legacy"));
    }
    std::uint32_t spawn(const std::string& script, std::optional<std::string> session = {}) {
        pty::SpawnParams params;
        params.file = "/bin/sh";
        params.args = {"-c", script};
        params.cols = 40;
        params.rows = 5;
        params.session_id = std::move(session);
        auto id = backend_->spawn(params);
        EXPECT_TRUE(id) << id.error();
        return id ? *id : 0;
    }

    // The host outlives the gateway and the back end that talk to it.
    tarnlex::testing::TempDir host_dir_;
    tarnlex::testing::RealPtyHost host_{host_dir_.path() / "host.sock"};
    Gateway g_;
    std::shared_ptr<pty::RpcBackend> backend_;
};

TEST_F(PhoneOnPtyHost, ListAndScreen) {
    const auto first = spawn("printf 'ready on the host\\n'; exec cat", std::string("s-host"));
    const auto second = spawn("exec cat");
    // The host's own order and the session each terminal was started under (the back end names
    // one of its own when it was given none).
    const auto active = backend_->list_active();
    ASSERT_EQ(active.size(), 2u);
    nlohmann::json items = nlohmann::json::array(), ids = nlohmann::json::array();
    for (const auto& [id, session] : active) {
        items.push_back({{"pty_id", id}, {"remote", false}, {"session_id", session ? nlohmann::json(*session) : nlohmann::json()}});
        ids.push_back(id);
    }
    EXPECT_EQ(g_.phone("GET", "/pty").json(), (nlohmann::json{{"count", 2}, {"ids", ids}, {"items", items}}));
    EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()), (std::set<std::uint32_t>{first, second}));
    for (const auto& item : items) {
        if (item["pty_id"] == first) {
            EXPECT_EQ(item["session_id"], "s-host");
        }
    }
    const std::string path = fmt::format("/pty/{}/screen", first);
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return g_.phone("GET", path).body.find("ready on the host") != std::string::npos; }));
    EXPECT_EQ(g_.phone("GET", path).body, fmt::format(R"({{"pty_id":{},"supported":true,"text":"ready on the host"}})", first));
    EXPECT_EQ(g_.last_audit(), fmt::format("read_screen|ok|{}|17 chars", first));
    auto unknown = g_.phone("GET", "/pty/4242/screen");
    EXPECT_EQ(unknown.status, 404) << unknown.body;
    EXPECT_EQ(unknown.body, R"({"error":"pty not found"})");
    EXPECT_EQ(g_.last_audit(), "read_screen|error|4242|pty not found");
}

TEST_F(PhoneOnPtyHost, StreamUntilTheTerminalEnds) {
    const auto id = spawn("stty -echo; read line; printf 'got %s\\n' \"$line\"; printf '\\342\\202'; sleep 0.3; printf '\\254 end\\n'");
    auto ws = WsClient::open(g_.host, g_.port(), fmt::format("/api/v1/pty/{}/stream?token=legacy", id));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->read(), fmt::format(R"({{"pty_id":{},"type":"hello"}})", id));
    ASSERT_TRUE(backend_->write(id, "数据\r"));
    std::string seen;
    while (seen.find("€ end") == std::string::npos) {
        auto m = ws->read();
        ASSERT_TRUE(m) << seen;
        seen += *m;
    }
    EXPECT_NE(seen.find("got 数据"), std::string::npos) << seen;
    // The euro sign was written in two pieces: never replacement characters.
    EXPECT_EQ(seen.find("\xEF\xBF\xBD"), std::string::npos) << seen;
    // Discarding the ended terminal closes its output channel, and with it the stream.
    (void)backend_->kill(id);
    std::optional<std::string> last;
    for (auto m = ws->read(); m; m = ws->read()) last = m;
    EXPECT_EQ(last, fmt::format(R"({{"pty_id":{},"type":"closed"}})", id));
}

}  // namespace
