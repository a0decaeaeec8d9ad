#pragma once
// A gateway on loopback with a fresh database, a stepped clock, recorded events and a small
// Beast client that talks to it over IPv4 or IPv6.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ipc/events.h"
#include "phone/gateway.h"
#include "phone/pairing.h"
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
    std::mutex events_mutex_;
    std::vector<ipc::Event> events_;
    ipc::Subscription sub_;
};

Headers bearer(const std::string& token);

}  // namespace tarnlex::phone_test
