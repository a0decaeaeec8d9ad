#pragma once
// The local endpoint as the application's set-up makes it: made and registered with the shared
// objects in stage 7, started with its periodic probe in stage 8 (the shell installs this).
#include <cstdint>
#include <functional>

#include "startup/setup.h"

namespace tarnlex::mcp_host {

// Called on the endpoint's thread each time it has bound a port and written its file.
using PortBound = std::function<void(const startup::AppState& state, std::uint16_t port)>;

// Makes the endpoint of ctx's application state and registers it in ctx.shared; answers what
// starts it and its probe. Needs ctx.app_state.
std::function<void(startup::PeriodicJobs& jobs)> make_endpoint_at_setup(startup::SetupContext& ctx, PortBound bound);

}  // namespace tarnlex::mcp_host
