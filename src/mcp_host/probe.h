#pragma once
// The endpoint's liveness probe: its own health route called over the loopback as an outside
// client would, so a black-holed loopback or another instance on our port shows up in the
// runtime status and, on every change of health, in the event `mcp-health-changed`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "http/client.h"
#include "mcp_host/endpoint_state.h"
#include "mcp_host/limits.h"

namespace tarnlex::mcp_host {

// "#<n>" for a numbered instance, "默认" for the default one.
std::string instance_label(std::optional<std::uint32_t> instance);

// What a failed loopback request says about the endpoint.
std::string transport_failure(const http::Error& error);

// One request to <rpc url>/health with the install token, answered within `timeout`; the failure
// text when it does not come back from this instance.
std::expected<void, std::string> probe_endpoint(const PublishedEndpoint& endpoint, const std::string& token,
                                                std::optional<std::uint32_t> own_instance,
                                                std::chrono::seconds timeout = limits::kProbeTimeout);

// One cycle: skipped while nothing is published; else probes, updates the status, logs the
// first and every tenth failure in a row and the recovery, and emits the event on a change.
void probe_pass(EndpointSlots& slots, std::optional<std::uint32_t> own_instance);

}  // namespace tarnlex::mcp_host
