#pragma once
// Area `src/mcp_host/` in full (docs/ARCHITECTURE.md has one line per area): The MCP host's client
// integration (namespace `tarnlex::mcp_host`); the name of the application's own entry
// (`client_entry.h`; Pi's bridge script is in `mcp_servers/pi/bridge.h`).
// The local MCP endpoint: its process-wide state (`endpoint_state.h`: published address, runtime
// status, current install token, the `mcp_endpoint_info` answer), its life (`endpoint_task.h`:
// port choice 47800/47820 + instance mod 16 then any port, the routes, `EndpointTask` running one
// run after another on its own thread with `RebindBackoff` waits on an injectable
// `EndpointClock`), the per-install token (`install_token.h`: Secret Service item
// `<identifier>.mcp`, else the owner-only `.mcp-install-token[-instance-<n>]`), named tokens
// (`named_tokens.h`: only SHA-256 stored), the checks (`auth.h`: `bearer_token_of`, constant-time
// comparison, `touch_token`, `bearer_auth`, the health route, `resolve_rpc_caller`), `POST
// /mcp-rpc` (`rpc_route.h`: decoding with 415/400/422, nesting capped), the host call
// (`host_call.h`: the tab gate through the `BrowserSide` interface the browser installs, one
// `mcp_audit_log` row per call with typed text, cookies and storage items redacted), the tool
// frame (`tool_frame.h`: `RpcReq`, `TokenScope`, `ToolOutcome` as `std::expected`, the envelope,
// `split_error_kind`, argument helpers, scope gates; `tool_dispatch.h`: the exact-name table
// `tool_arms()` the tool areas fill, and `ping`; `page_wait.h`: a tool's looks for what it asked
// of the page, on the runtime pool's timer), the endpoint file (`endpoint_file.h`:
// `mcp-rpc[-instance-<n>].json` in the shared data folder, 0600 from its first byte, other
// instances' orphans removed after a day) and the liveness probe (`probe.h`, a periodic job of
// start-up). The `/mcp` service is authenticated but not built (501). Limits in `limits.h`.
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
