#include "mcp_host/endpoint_state.h"

#include <fmt/format.h>

#include "mcp_host/endpoint_file.h"
#include "mcp_host/tool_dispatch.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

std::optional<PublishedEndpoint> EndpointSlots::published() const {
    std::lock_guard lock(published_mutex_);
    return published_;
}

void EndpointSlots::publish(PublishedEndpoint endpoint) {
    std::lock_guard lock(published_mutex_);
    published_ = std::move(endpoint);
}

void EndpointSlots::unpublish() {
    std::lock_guard lock(published_mutex_);
    published_.reset();
}

McpRuntimeStatus EndpointSlots::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

std::optional<std::string> EndpointSlots::install_token() const {
    std::lock_guard lock(token_mutex_);
    return install_token_;
}

void EndpointSlots::set_install_token(std::string token) {
    std::lock_guard lock(token_mutex_);
    install_token_ = std::move(token);
}

std::string EndpointSlots::proof_key() const {
    std::lock_guard lock(token_mutex_);
    return proof_key_;
}

void EndpointSlots::set_proof_key(std::string key) {
    std::lock_guard lock(token_mutex_);
    proof_key_ = std::move(key);
}

EndpointSlots& endpoint_slots() {
    static EndpointSlots slots;
    return slots;
}

std::size_t EndpointSlots::mcp_sessions() const {
    std::lock_guard lock(sessions_mutex_);
    return mcp_sessions_ ? mcp_sessions_() : 0;
}

void EndpointSlots::set_mcp_sessions(std::function<std::size_t()> count) {
    std::lock_guard lock(sessions_mutex_);
    mcp_sessions_ = std::move(count);
}

std::optional<PublishedEndpoint> endpoint_info_snapshot() { return endpoint_slots().published(); }
McpRuntimeStatus runtime_status_snapshot() { return endpoint_slots().status(); }
std::optional<std::string> current_install_token() { return endpoint_slots().install_token(); }

bool is_dev_name(std::string_view identifier) { return identifier.ends_with(".dev"); }

std::string rpc_url_of(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp-rpc", port); }
std::string mcp_url_of(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

nlohmann::ordered_json endpoint_info(const startup::AppState& state, const EndpointSlots& slots,
                                     std::string_view identifier) {
    const bool dev = is_dev_name(identifier);
    const auto published = slots.published();
    const auto status = slots.status();
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    nlohmann::ordered_json out;
    out["endpointPath"] = endpoint_file_path(state).string();
    out["rpcUrl"] = published ? nlohmann::json(published->url) : nlohmann::json(nullptr);
    out["mcpUrl"] = published ? nlohmann::json(mcp_url_of(published->port)) : nlohmann::json(nullptr);
    out["port"] = published ? nlohmann::json(published->port) : nlohmann::json(nullptr);
    // The bridge executable as it is named here (no ".exe").
    out["sidecarBin"] = dev ? "tarnlex-mcp-dev" : "tarnlex-mcp";
    out["flavor"] = dev ? "dev" : "prod";
    out["instanceId"] = instance_id_json(state);
    out["serving"] = status.serving;
    out["restarts"] = status.restarts;
    out["lastError"] = text_or_null(status.last_error);
    out["probeOkAgeSecs"] = nullptr;
    if (status.last_probe_ok)
        out["probeOkAgeSecs"] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                                 *status.last_probe_ok).count();
    out["probeFailures"] = status.probe_failures;
    out["lastProbeError"] = text_or_null(status.last_probe_error);
    return out;
}

}  // namespace tarnlex::mcp_host
