#pragma once
// The endpoint's process-wide state, each item behind its own lock held only to copy or
// replace it: the published address, the runtime status, the current install token.
#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

struct PublishedEndpoint {
    std::string url;  // http://127.0.0.1:<port>/mcp-rpc
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> stdio_socket;  // where the run takes a bridge's stdio
};

struct McpRuntimeStatus {
    std::optional<std::string> last_error;        // the last failed run's text, kept until the next
    std::optional<std::string> last_probe_error;  // the liveness probe's last failure
    std::optional<std::chrono::steady_clock::time_point> last_probe_ok;
    std::uint32_t restarts = 0;        // failed runs, saturating
    std::uint32_t probe_failures = 0;  // consecutive, saturating
    bool serving = false;
};

class EndpointSlots {
public:
    std::optional<PublishedEndpoint> published() const;
    void publish(PublishedEndpoint endpoint);
    void unpublish();

    McpRuntimeStatus status() const;
    // Runs change on the status under its lock and answers the status after it.
    template <class F>
    McpRuntimeStatus update_status(F&& change) {
        std::lock_guard lock(status_mutex_);
        change(status_);
        return status_;
    }

    std::optional<std::string> install_token() const;
    void set_install_token(std::string token);
    // The current run's proof key, as its endpoint file carries it.
    std::string proof_key() const;
    void set_proof_key(std::string key);

    // The open sessions of the current run's /mcp service (0 before a run).
    std::size_t mcp_sessions() const;
    void set_mcp_sessions(std::function<std::size_t()> count);

private:
    mutable std::mutex published_mutex_, status_mutex_, token_mutex_, sessions_mutex_;
    std::function<std::size_t()> mcp_sessions_;
    std::optional<PublishedEndpoint> published_;
    McpRuntimeStatus status_;
    std::optional<std::string> install_token_;
    std::string proof_key_;
};

// The process's one endpoint state.
EndpointSlots& endpoint_slots();

std::optional<PublishedEndpoint> endpoint_info_snapshot();
McpRuntimeStatus runtime_status_snapshot();
std::optional<std::string> current_install_token();

// True for a development build's identifier (".dev" at its end).
bool is_dev_name(std::string_view identifier);

std::string rpc_url_of(std::uint16_t port);
std::string mcp_url_of(std::uint16_t port);

// Where the endpoint listens and how it has fared; never a token.
struct EndpointInfo {
    std::string endpoint_path;
    std::optional<std::string> rpc_url;
    std::optional<std::string> mcp_url;
    std::optional<std::uint16_t> port;
    std::string sidecar_bin;
    std::string flavor;  // "dev" or "prod"
    std::optional<std::uint32_t> instance_id;  // none for the default instance
    bool serving = false;
    std::uint32_t restarts = 0;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> probe_ok_age_secs;
    std::uint32_t probe_failures = 0;
    std::optional<std::string> last_probe_error;
};
nlohmann::ordered_json to_json(const EndpointInfo& info);
EndpointInfo endpoint_info(const startup::AppState& state, const EndpointSlots& slots, std::string_view identifier);

}  // namespace tarnlex::mcp_host
