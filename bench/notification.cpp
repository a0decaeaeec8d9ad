// One dispatch to 20 webhook channels on a loopback stub (10 DingTalk with signed URLs, 10 generic
// with signed bodies) in a real sessions.db; the target is 100 ms for all of them. The counter
// client_sockets_open counts this side's connections to the stub still open after the runs (the
// stub keeps its own ends until it goes): 0 means every connection was closed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "database/database.h"
#include "database/settings.h"
#include "notification/channels.h"
#include "notification/dispatch.h"
#include "secrets/local_crypto.h"
#include "support/http_stub.h"

namespace {

namespace fs = std::filesystem;
namespace nt = tarnlex::notification;

// Connections to the port still open on the client side (established, or closed by the peer but
// not by us); a closed one is in FIN_WAIT or TIME_WAIT.
std::size_t client_sockets_open(unsigned short port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    std::size_t n = 0;
    const std::string remote = fmt::format(":{:04X}", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem.ends_with(remote) && (state == "01" || state == "08")) ++n;
    }
    return n;
}

void BM_DispatchTwentyWebhooks(benchmark::State& state) {
    char tmpl[] = "/tmp/tarnlex-bench-notify-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    (void)tarnlex::secrets::init_master_key(root / "keys");
    auto db = *tarnlex::database::Database::open(root / "sessions.db");
    (void)tarnlex::database::set_setting(*db, db->main(), "notifications_enabled", "true");
    (void)tarnlex::database::set_setting(*db, db->main(), "notifications_desktop", "false");
    tarnlex::testing::HttpStub stub([](const tarnlex::testing::StubRequest&) {
        return tarnlex::testing::StubResponse{200, R"({"errcode":0,"errmsg":"ok"})", {}};
    });
    for (int i = 0; i < 20; ++i) {
        nt::CreateNotificationInput in;
        in.name = "channel " + std::to_string(i);
        in.provider = i < 10 ? "dingtalk" : "generic";
        in.webhook_url = stub.base_url() + "/robot/send?access_token=t" + std::to_string(i);
        in.secret = "SEC-secret-" + std::to_string(i);
        in.events = {"answer_done"};
        (void)nt::create_notification(*db, in);
    }
    const nt::NotificationPayload payload{"answer_done", "Claude Code", "基准会话", "/home/u/p", "2m", "回答完毕。", std::nullopt};
    (void)nt::dispatch(*db, payload);  // libcurl's and OpenSSL's one-time set-up stays out of the figure
    for (auto _ : state) {
        auto sent = nt::dispatch(*db, payload);
        if (!sent || *sent != 20) state.SkipWithError("not every channel accepted the message");
    }
    state.counters["client_sockets_open"] = static_cast<double>(client_sockets_open(stub.port()));
    db.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_DispatchTwentyWebhooks)->Unit(benchmark::kMillisecond);

}  // namespace
