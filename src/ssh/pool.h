#pragma once
// The one SSH pool with its channels, SFTP and remote-path quoting; libssh stays inside this area.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The one SSH connection pool: at most one authenticated connection per remote host, keyed by
// the host id, with everything its watcher needs to rebuild it. Thread-safe and blocking: call
// it from worker threads, never from the main thread. No lock is held across network I/O.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ssh/auth.h"
#include "ssh/connection.h"
#include "ssh/handshake.h"
#include "ssh/limits.h"
#include "ssh/routes.h"

namespace tarnlex::ssh {

// The live connection of one host.
struct PooledConnection {
    std::string fingerprint;
    std::shared_ptr<Connection> handle;
    std::shared_ptr<RouteTable> reverse_routes;
    std::optional<std::uint16_t> proxy_tunnel_port;
    std::optional<std::uint16_t> mcp_tunnel_port;
    // What it was made for: a connect to another host, port or user never reuses it.
    std::string hostname;
    std::uint16_t port = 22;
    std::string username;
};

// Everything needed to connect the host again without the user; secrets only in memory.
struct ReconnectParams {
    std::string hostname;
    std::string username;
    std::string fingerprint;  // of the last user connect; reconnects must present the same
    std::optional<std::string> local_proxy_target;
    std::optional<std::string> mcp_tunnel_target;
    SshAuth auth;
    std::uint16_t port = 22;
};

// The host's environment as the probe found it; remote commands export its PATH.
struct CachedRemoteEnv {
    std::string login_shell;
    std::string resolved_path;
    std::optional<std::string> npm_prefix;
    std::optional<std::string> npm_bin;
    std::map<std::string, std::string> detected_paths;
};

struct ConnectRequest {
    std::string host_id;
    std::string hostname;
    std::uint16_t port = 22;
    std::string username;
    SshAuth auth;
    std::optional<std::string> expected_fingerprint;  // none: nothing pinned, or the user reset it
    std::optional<std::string> local_proxy_target;    // "host:port" of the local proxy
    // With nothing expected, the fingerprint the user accepted; any other key stops the connect
    // before authentication (NotAccepted).
    std::optional<std::string> accepted_fingerprint;
};

// Intervals the watcher and the connects use; tests shorten them.
struct PoolTiming {
    std::chrono::milliseconds watch_interval = limits::kWatchInterval;
    // The wait before reconnection attempt n is min(reconnect_unit * 2^n, reconnect_cap).
    std::chrono::milliseconds reconnect_unit = std::chrono::seconds(1);
    std::chrono::milliseconds reconnect_cap = limits::kReconnectBackoffCap;
    std::chrono::milliseconds channel_open_timeout = limits::kChannelOpenTimeout;
    HandshakeTiming handshake = default_handshake_timing();
    LivenessTiming liveness;
    // A connection seen to die wakes its watcher at once instead of at its next check.
    bool watch_deaths = true;
};

// Receives "remote-host-disconnected", "remote-host-reconnected" and "remote-host-reconnect-failed"
// with the host id.
using HostEventSink = std::function<void(std::string_view event, const std::string& host_id)>;

inline constexpr std::string_view kEventDisconnected = "remote-host-disconnected";
inline constexpr std::string_view kEventReconnected = "remote-host-reconnected";
inline constexpr std::string_view kEventReconnectFailed = "remote-host-reconnect-failed";

struct PoolState;

class SshConnectionPool {
public:
    explicit SshConnectionPool(PoolTiming timing = {});
    // Ends every watcher and drops every connection.
    ~SshConnectionPool();
    SshConnectionPool(const SshConnectionPool&) = delete;
    SshConnectionPool& operator=(const SshConnectionPool&) = delete;

    bool has_connection(const std::string& host_id) const;
    std::shared_ptr<PooledConnection> get_connection(const std::string& host_id) const;
    std::optional<CachedRemoteEnv> cached_env(const std::string& host_id) const;
    void store_env(const std::string& host_id, CachedRemoteEnv env);
    void invalidate_env(const std::string& host_id);
    std::optional<ReconnectParams> reconnect_params(const std::string& host_id) const;

    // The MCP tunnel of the host's live connection: its port, or none (set by the remote MCP set-up).
    std::optional<std::uint16_t> mcp_tunnel_port(const std::string& host_id) const;
    // Requests the MCP tunnel to local_target on the live connection unless it has one, and
    // remembers the target so a reconnect asks for it again. The port, or none.
    std::optional<std::uint16_t> ensure_mcp_tunnel(const std::string& host_id, const std::string& local_target);

    // Removes the connection (the watcher rebuilds it at its next check).
    void evict(const std::string& host_id);
    // Ends the watcher, forgets the parameters and the environment, and disconnects.
    void disconnect(const std::string& host_id);

    // The body of cancel_remote_connect: marks the host until clear_cancel_request.
    void request_cancel(const std::string& host_id);
    void clear_cancel_request(const std::string& host_id);
    bool is_connect_cancelled(const std::string& host_id) const;

    // Set once at start-up; events before that are dropped.
    void set_event_sink(HostEventSink sink);

    // Brings the host into the pool (or reuses its live connection for the same target).
    // Errors are user-facing texts; a cancel gives kConnectCancelled.
    Fallible<HostKeyVerdict> connect_with_cancel(const ConnectRequest& request);

    // An open session channel of the host's connection within the channel-open time-out, or the
    // user message. Dead connections are evicted.
    Fallible<SessionChannel> open_session_channel(const std::string& host_id);

    // True when the pooled connection answers within the channel-open time-out.
    bool probe_alive(const PooledConnection& connection) const;

private:
    std::shared_ptr<PoolState> state_;
};

// Asks the server of `connection` to listen on its loopback at a port of its choice and adds the
// route port -> local_target ("host:port"). The port, or none when the server refused or the
// connection ended (logged with the host id and the purpose, "代理" or "MCP").
std::optional<std::uint16_t> request_remote_forward(const std::string& host_id, const std::string& local_target,
                                                    std::string_view purpose, Connection& connection,
                                                    RouteTable& routes);

inline constexpr std::string_view kProxyTunnelPurpose = "代理";
inline constexpr std::string_view kMcpTunnelPurpose = "MCP";

// The user message for a channel that could not be opened.
std::string channel_open_failure_text(const ChannelOpenError& error);

// A host id of its own for each connection test, so concurrent tests never share a connection.
std::string make_test_host_id();

}  // namespace tarnlex::ssh
