#pragma once
// A gateway on loopback with a fresh database, a stepped clock, recorded events and a small
// Beast client that talks to it over IPv4 or IPv6.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/events.h"
#include "phone/gateway.h"
#include "phone/pairing.h"
#include "pty/pty_backend.h"
#include "support/temp_dir.h"

namespace tarnlex::phone_test {

using namespace tarnlex::phone;

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    nlohmann::json json() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection; status 0 when nothing came back.
Reply request(const std::string& host, std::uint16_t port, const std::string& method, const std::string& target,
              const Headers& headers = {}, const std::string& body = {});

// A clock tests move by hand.
struct FakeClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + std::chrono::hours(1));
    void advance(std::chrono::milliseconds by) const { *now += by; }
    SteadyClock fn() const {
        return [n = now] { return *n; };
    }
};

class Gateway {
public:
    Gateway();
    ~Gateway();

    // Starts on 127.0.0.1 (or `host`) with an ephemeral port.
    RemoteStatus start(std::optional<std::string> base = std::nullopt, std::optional<std::string> token = std::nullopt,
                       std::string host = "127.0.0.1", std::vector<Route> extra = {});
    std::uint16_t port();
    Reply call(const std::string& method, const std::string& target, const Headers& headers = {}, const std::string& body = {});
    Reply post_json(const std::string& target, const nlohmann::json& body, const Headers& headers = {});
    // A protected call under "/api/v1" with the legacy token given to start(); a body is sent as JSON.
    Reply phone(const std::string& method, const std::string& path, const std::optional<std::string>& json = std::nullopt);
    // The newest audit row as "action|status|target|detail" ("-" for null).
    std::string last_audit();
    // Pairs a device by PIN; its token.
    std::string pair(const std::string& name = "Pixel");
    std::vector<ipc::Event> events(const std::string& name);
    std::string scalar(const std::string& sql);

    testing::TempDir dir;
    std::shared_ptr<database::Database> db;
    FakeClock clock;
    std::shared_ptr<PairCoordinator> coord = std::make_shared<PairCoordinator>();
    RemoteServerState state;
    std::string host = "127.0.0.1";

private:
    std::optional<std::string> token_;
    std::mutex events_mutex_;
    std::vector<ipc::Event> events_;
    ipc::Subscription sub_;
};

Headers bearer(const std::string& token);

// A local back end of two terminals (7 and 3) with fixed answers and writes recorded.
class StandInBackend : public pty::PtyBackend {
public:
    std::shared_ptr<pty::OutputBroadcast> output = std::make_shared<pty::OutputBroadcast>(256);
    std::optional<pty::Duration> age = std::chrono::minutes(1);  // of terminal 7; none: unknown
    std::mutex mutex;
    std::vector<std::string> writes;
    std::function<void(const std::string&)> on_write;

    Fallible<std::uint32_t> spawn(const pty::SpawnParams&) override { return std::unexpected(std::string("no")); }
    // Terminal 7 takes input (recorded), 999,999 fails, the others are unknown.
    Fallible<void> write(std::uint32_t id, const std::string& data) override {
        if (id == 999'999) return std::unexpected(std::string("write failed: boom"));
        if (id != 7) return std::unexpected(std::string("Unavailable pid"));
        std::lock_guard lock(mutex);
        writes.push_back(data);
        if (on_write) on_write(data);
        return {};
    }
    void read_later(std::uint32_t, pty::ReadDone) override {}
    Fallible<void> resize(std::uint32_t, std::uint16_t, std::uint16_t) override { return {}; }
    Fallible<void> kill(std::uint32_t id) override {
        if (id != 7) return std::unexpected(std::string("Unavailable pid"));
        return {};
    }
    void exit_status_later(std::uint32_t, pty::ExitDone) override {}
    std::vector<pty::ActiveTerminal> list_active() override { return {{7, std::string("s-7")}, {3, std::nullopt}}; }
    Fallible<pty::PtySnapshot> snapshot(std::uint32_t id, bool include_history) override {
        EXPECT_FALSE(include_history);
        if (id == 7) {
            pty::PtySnapshot snap;
            snap.cols = 10;
            snap.rows = 4;
            const std::string text = "hello\r\n€uro  \r\n";
            snap.data.assign(text.begin(), text.end());
            return snap;
        }
        if (id == 999'999) return std::unexpected(std::string("snapshot failed: boom"));
        // As a back end without snapshots answers for every terminal.
        if (id == 5) return std::unexpected(std::string("snapshot not supported by this backend"));
        return std::unexpected(std::string("Unavailable pid"));
    }
    // Terminal 7 has an output channel the test feeds; the others are unknown.
    Fallible<std::shared_ptr<pty::OutputSubscription>> subscribe_output(std::uint32_t id) override {
        if (id == 7) return output->subscribe();
        return std::unexpected(std::string("Unavailable pid"));
    }
    Fallible<pty::Duration> idle_for(std::uint32_t id) override {
        if (id != 7 || !age) return std::unexpected(std::string("Unavailable pid"));
        return *age;
    }
    Fallible<std::uint32_t> os_pid(std::uint32_t) override { return 1u; }
};

// A blocking WebSocket client (Beast). Reads give up after a guard of seconds, so a server that
// never answers fails the test instead of hanging it.
class WsClient {
public:
    ~WsClient();
    // The handshake on host:port for target; null when the server did not switch protocols.
    static std::unique_ptr<WsClient> open(const std::string& host, std::uint16_t port, const std::string& target);
    // The next message; none once the connection has ended (or the guard ran out).
    std::optional<std::string> read();
    void send_text(const std::string& text);
    void ping(const std::string& payload);
    // Payloads of the Pong frames seen so far (they arrive while reading).
    std::vector<std::string> pongs();

    struct Impl;

private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::phone_test
