#pragma once
// The local MCP endpoint: its tokens and proof key, the confirmation of agents started without
// approvals, and the tool arms that answer agents.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The local MCP endpoint's life: each run resolves the install token, binds a loopback port,
// publishes the address, writes the endpoint file and serves the routes; after any failure the
// task waits (1, 2, 5, 10, then 30 s; 1 s again after a run that served a minute) and runs again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "http/server.h"
#include "mcp_host/auth.h"
#include "mcp_host/endpoint_state.h"

namespace tarnlex::platform {
class CredentialStore;
}
namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

// 47820 for a development identifier, else 47800.
std::uint16_t base_port(std::string_view identifier);
// The 16 ports from base + (instance mod 16), wrapping within base..base+15.
std::vector<std::uint16_t> candidate_ports(std::uint16_t base, std::optional<std::uint32_t> instance);
// Binds 127.0.0.1 on the first free candidate, else on a port the system chooses (logged);
// the error "绑定 127.0.0.1 失败: <why>".
Fallible<http::Listener> bind_endpoint(std::uint16_t base, std::optional<std::uint32_t> instance);

// The routes of one run: POST /mcp-rpc, GET /mcp-rpc/health, and /mcp (and below) behind
// bearer_auth; 404 elsewhere, 405 for other methods on the two /mcp-rpc paths.
http::RequestHandler endpoint_routes(std::shared_ptr<const RouteState> route);
http::ServerOptions endpoint_server_options();
// How the endpoint listens: on a thread of its own, as every request hops to the blocking pool.
http::ListenOptions endpoint_listen_options();

// The wait after a failed run: the index grows with quick failures in a row and starts again
// after a run that lasted kHealthyRun.
class RebindBackoff {
public:
    std::chrono::seconds next(std::chrono::seconds run_elapsed);

private:
    std::size_t count_ = 0;
};

// Time as the task sees it: tests drive it by hand.
class EndpointClock {
public:
    virtual ~EndpointClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits d; false once the task is being stopped.
    virtual bool sleep_for(std::chrono::seconds d) = 0;
    // Ends every wait, now and later, with false.
    virtual void stop() = 0;
};

class SteadyEndpointClock final : public EndpointClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    bool sleep_for(std::chrono::seconds d) override;
    void stop() override;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

struct EndpointConfig {
    std::shared_ptr<const startup::AppState> state;
    std::string identifier;
    // The Secret Service, opened at every run; null when there is none.
    std::function<std::unique_ptr<platform::CredentialStore>()> open_store;
    // After each run has bound its port and written the endpoint file; may be null.
    std::function<void(std::uint16_t port)> on_bound;
};

class EndpointTask {
public:
    EndpointTask(EndpointConfig config, EndpointSlots& slots, std::shared_ptr<EndpointClock> clock);
    ~EndpointTask();
    EndpointTask(const EndpointTask&) = delete;
    EndpointTask& operator=(const EndpointTask&) = delete;

    // Starts the runs on a thread of their own; once.
    void start();
    // Ends the task: the server stops, a wait ends, the thread is joined.
    void stop();
    // Ends the current run as if its server had stopped by itself; the task runs again after
    // its wait. False when no run is serving.
    bool interrupt();

private:
    void loop();
    // One run: returns when its server stopped; the failure text, or nothing when stop() ended it.
    std::optional<std::string> run_once();
    bool stopping() const;

    EndpointConfig config_;
    EndpointSlots& slots_;
    std::shared_ptr<EndpointClock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable server_ended_;
    bool stopping_ = false;
    std::shared_ptr<http::Server> server_;
    std::optional<std::optional<std::string>> end_reason_;
    std::thread thread_;
};

}  // namespace tarnlex::mcp_host
