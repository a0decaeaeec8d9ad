#include "mcp_host/endpoint_setup.h"

#include <memory>
#include <optional>
#include <string>

#include "core/file_logs.h"
#include "ipc/events.h"
#include "ipc/shared_objects.h"
#include "mcp_host/browser_tools.h"
#include "mcp_host/endpoint_task.h"
#include "mcp_host/limits.h"
#include "mcp_host/probe.h"
#include "mcp_host/runtime_snapshot.h"
#include "platform/credential_store.h"

namespace tarnlex::mcp_host {

std::function<void(startup::PeriodicJobs& jobs)> make_endpoint_at_setup(startup::SetupContext& ctx, PortBound bound) {
    EndpointConfig config{ctx.app_state, std::string(core::kIdentifier), [] { return platform::open_secret_service(); }, nullptr};
    if (bound) config.on_bound = [state = ctx.app_state, bound = std::move(bound)](std::uint16_t port) { bound(*state, port); };
    auto endpoint = std::make_shared<EndpointTask>(std::move(config), endpoint_slots(), std::make_shared<SteadyEndpointClock>());
    if (ctx.shared) ctx.shared->manage(endpoint);
    // The page's picture of its agent sessions, kept for the session tools as long as we run.
    static ipc::Subscription runtime_reports = listen_for_runtime_reports();
    // The browser tools' tab gate reads the browser's own registry.
    install_browser_side();
    const auto& id = ctx.app_state->instance;
    const auto instance = id.named ? std::optional<std::uint32_t>(id.number) : std::nullopt;
    // Both live for the process.
    return [endpoint, instance](startup::PeriodicJobs& jobs) {
        endpoint->start();
        jobs.start({"mcp_host::endpoint_probe", limits::kProbeFirstDelay, limits::kProbePeriod,
                    [instance] { probe_pass(endpoint_slots(), instance); }});
    };
}

}  // namespace tarnlex::mcp_host
