#pragma once
// The phone gateway: its listener and routes, bearer authentication with lock-out, pairing and
// devices, the audit log, and the terminals, uploads and voice it offers a phone.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Owns the phone-facing listener and every answer it gives. Never stores or logs a device token
// (only its SHA-256), never names a token in a refusal, never lets guessing go unlimited.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "phone/context.h"
#include "phone/router.h"

namespace tarnlex::http {
class Server;
}

namespace tarnlex::phone {

inline constexpr std::string_view kGatewayVersion = "6.0.3";
inline constexpr std::string_view kGatewayService = "varnhold-remote";

// A running gateway: moved out of the state on stop. Dropping one unstopped drains its server.
struct RunningGateway {
    RunningGateway() = default;
    RunningGateway(RunningGateway&&) noexcept = default;
    RunningGateway& operator=(RunningGateway&&) noexcept = default;
    ~RunningGateway();

    std::shared_ptr<http::Server> server;
    std::shared_ptr<RemoteContext> ctx;
    std::string base_path;
    std::string host;
    std::string bound_address;  // the address listened on, as the host resolved
    std::uint16_t port = 0;  // as requested: 0 stays 0
    std::uint16_t bound_port = 0;  // what the system gave
    std::optional<std::string> token;
};

// Who can open the address the gateway listens on: this machine only, the networks this one is
// on (every interface, or one private address), or anyone who can route to one public address.
enum class BindScope { Loopback, Private, AllInterfaces, Public };
constexpr std::array<std::string_view, 4> words_of(const BindScope*) {
    return {"loopback", "private", "all_interfaces", "public"};
}
// The scope of an address listened on, in numeric text.
BindScope bind_scope(std::string_view bound_address);

struct RemoteStatus {
    bool running = false;
    std::optional<std::uint16_t> port;
    std::optional<std::string> host, base_path, token;
    // What the host resolved to and who can reach it, judged by the address and never by how the
    // host was written; left out while stopped.
    std::optional<std::string> bound_address;
    std::optional<BindScope> scope;
};
nlohmann::ordered_json to_json(const RemoteStatus& status);

// The gateway's lifecycle state, one per application. Starts are serialised from the check to
// the store, so two overlapping starts never leave a server nobody can stop.
class RemoteServerState {
public:
    // What every start hands its routes (set once at set-up, before any start).
    GatewayServices services;

    std::mutex start_mutex;  // held across one whole start
    std::mutex mutex;        // guards gateway, held for checks and copies only
    std::optional<RunningGateway> gateway;
};

struct StartRequest {
    std::uint16_t port = 0;
    std::optional<std::string> base_path, token, host;
};

// Normalised arguments: blank token none; base path trimmed, trailing "/" stripped, one leading
// "/" added; blank host "0.0.0.0". A base path segment that starts with ":" or holds "*" is refused.
struct GatewayArgs {
    std::string base_path, host;
    std::optional<std::string> token;
};
Fallible<GatewayArgs> normalise_args(const StartRequest& request);
// "{host}:{port}", with brackets around an IPv6 host.
std::string address_text(const std::string& host, std::uint16_t port);

// Every route of the gateway's table.
std::vector<Route> default_routes();

// Starts the gateway with `routes` (default_routes() unless a test adds its own); fails with the
// command's texts.
Fallible<RemoteStatus> start_gateway(RemoteServerState& state, const StartRequest& request,
                                     std::vector<Route> routes = default_routes());
// Stops the running gateway (nothing when none runs) and answers the stopped status.
Fallible<RemoteStatus> stop_remote_server(RemoteServerState& state);
Fallible<RemoteStatus> remote_status(RemoteServerState& state);
// Closes the listener, lets answers in flight finish and waits until every connection has ended.
void stop_gateway(RunningGateway gateway);
// Ends the open terminal streams of a device (it was revoked); how many there were.
std::size_t end_device_streams(RemoteServerState& state, const std::string& device_id);
// The port the system bound for the running gateway (what a client connects to); none when stopped.
std::optional<std::uint16_t> bound_port(RemoteServerState& state);

}  // namespace tarnlex::phone

namespace tarnlex::ipc {
class SharedObjects;
}
namespace tarnlex::startup {
struct PeriodicJob;
}

namespace tarnlex::phone {

// The set-up's part: registers `RemoteServerState` (no gateway running) and `PairCoordinator`
// (no challenge pending) over the application's database, and gives the tray the gateway's port
// and its emergency stop.
void install_remote_access(ipc::SharedObjects& shared, std::shared_ptr<database::Database> db,
                           std::filesystem::path data_dir = {});
// The phone uploads' clean-up under data_dir: at once, then daily.
startup::PeriodicJob upload_cleanup_job(std::filesystem::path data_dir);

}  // namespace tarnlex::phone
