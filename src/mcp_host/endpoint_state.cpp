/*
 * Passes values between the thread that runs the endpoint and those who ask about it: a writer
 * replaces a value under its mutex, and a reader leaves with a copy it can use without a lock.
 * endpoint_info() gathers such copies into one record, which to_json() turns into JSON. The
 * address, the status and the tokens are locked apart, so values read one after another can come
 * from different moments, even from different runs.
 */
#include "mcp_host/endpoint_state.h"

#include <fmt/format.h>

#include "core/record_type_of.h"
#include "mcp_host/endpoint_file.h"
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

// Built on the first call, which C++ makes safe when several threads arrive at once.
EndpointSlots& endpoint_slots() {
    static EndpointSlots slots;
    return slots;
}

// The counter runs while sessions_mutex_ is held, so it must not call back into this method or
// set_mcp_sessions(): the mutex is not recursive and the thread would block on itself.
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

// Case counts, and only the end is looked at: "app.dev" is a development name, "app.dev2" and
// "app.DEV" are not.
bool is_dev_name(std::string_view identifier) { return identifier.ends_with(".dev"); }

std::string rpc_url_of(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp-rpc", port); }
std::string mcp_url_of(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

// The strings are the JSON keys and are independent of the member names, so renaming a member
// leaves the key as it was. The pointer parameter only picks the overload and is never read.
constexpr auto fields_of(const EndpointInfo*) {
    using R = EndpointInfo;
    return std::tuple{core::field("endpointPath", &R::endpoint_path),   core::field("rpcUrl", &R::rpc_url),
                      core::field("mcpUrl", &R::mcp_url),               core::field("port", &R::port),
                      core::field("sidecarBin", &R::sidecar_bin),       core::field("flavor", &R::flavor),
                      core::field("instanceId", &R::instance_id),       core::field("serving", &R::serving),
                      core::field("restarts", &R::restarts),            core::field("lastError", &R::last_error),
                      core::field("probeOkAgeSecs", &R::probe_ok_age_secs), core::field("probeFailures", &R::probe_failures),
                      core::field("lastProbeError", &R::last_probe_error)};
}
nlohmann::ordered_json to_json(const EndpointInfo& info) { return core::record_json(info); }
core::RecordType record_type(const EndpointInfo*) { return core::record_type_of<EndpointInfo>("EndpointInfo"); }

// Takes the address and the status as two snapshots. When a run ends, run_once() withdraws the
// address before loop() clears serving, so for a moment the result can say serving with no URL.
EndpointInfo endpoint_info(const startup::AppState& state, const EndpointSlots& slots, std::string_view identifier) {
    const bool dev = is_dev_name(identifier);
    const auto published = slots.published();
    const auto status = slots.status();
    EndpointInfo out;
    out.endpoint_path = endpoint_file_path(state).string();
    // Without a published endpoint the two URLs and the port stay empty together, while the file
    // path is still filled in.
    if (published) {
        out.rpc_url = published->url;
        out.mcp_url = mcp_url_of(published->port);
        out.port = published->port;
    }
    // The bridge executable as it is named here (no ".exe").
    out.sidecar_bin = dev ? "tarnlex-mcp-dev" : "tarnlex-mcp";
    out.flavor = dev ? "dev" : "prod";
    if (state.instance.named) out.instance_id = state.instance.number;
    out.serving = status.serving;
    out.restarts = status.restarts;
    out.last_error = status.last_error;
    // Measured on the steady clock, so setting the system time does not shift the age. The cast
    // drops fractions: 1.9 s is reported as 1. Before the first good probe the field stays empty,
    // which differs from an age of 0.
    if (status.last_probe_ok)
        out.probe_ok_age_secs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *status.last_probe_ok).count();
    out.probe_failures = status.probe_failures;
    out.last_probe_error = status.last_probe_error;
    return out;
}

}  // namespace tarnlex::mcp_host
