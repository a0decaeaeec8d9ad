#pragma once
// The Claude proxy: Anthropic Messages requests from Claude Code on 127.0.0.1 (base port 15800
// plus the instance offset), answered by the Codex back end on the user's Codex login. The login
// is spent only for a caller presenting the access key the proxy was started with (as x-api-key
// or a Bearer token); every request reads auth.json again.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"
#include "proxies/server_frame.h"

namespace tarnlex::proxies::claude {

struct ClaudeProxyOptions {
    std::string model;                        // trimmed; blank gives the default model
    std::optional<std::string> outbound_proxy;  // a proxy URL; blank or unusable: direct
    std::string backend_url;                  // scheme and host of the Codex back end
    std::string auth_url;                     // scheme and host of the token endpoint
    std::string access_key;                   // what a caller must present; empty refuses everyone
};

struct ClaudeProxyStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::string model;
};
constexpr auto fields_of(const ClaudeProxyStatus*) {
    using R = ClaudeProxyStatus;
    return std::tuple{core::field("running", &R::running), core::field("port", &R::port),
                      core::field("model", &R::model)};
}
nlohmann::ordered_json to_json(const ClaudeProxyStatus& status);

// {"type":"error","error":{"type":"api_error","message":m}} with the status; logs "[claude-proxy] m".
http::ServerReply claude_error(int status, std::string_view message);

class ClaudeCodexProxy {
public:
    explicit ClaudeCodexProxy(std::uint32_t port_offset);
    ~ClaudeCodexProxy();
    ClaudeCodexProxy(const ClaudeCodexProxy&) = delete;
    ClaudeCodexProxy& operator=(const ClaudeCodexProxy&) = delete;

    // Replaces the configuration and the upstream client, then starts; a running proxy keeps its
    // port and uses the new configuration from its next request.
    Fallible<std::uint16_t> start(ClaudeProxyOptions options);
    Fallible<void> stop();
    // The model is the default one before any start.
    ClaudeProxyStatus status() const;
    std::uint16_t port() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<ProxyServer> server_;
};

// The process-wide proxy: init_instance sets the offset once; earlier users get offset 0.
void init_instance(std::uint32_t port_offset);
ClaudeCodexProxy& instance();

}  // namespace tarnlex::proxies::claude
