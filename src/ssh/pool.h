#pragma once
// Area `src/ssh/` in full (docs/ARCHITECTURE.md has one line per area): Every SSH session
// (namespace `tarnlex::ssh`, libssh used nowhere else). `SshConnectionPool` (`pool.h`): one
// connection per host id, per-host connect locks, reconnect parameters, watcher generations, the
// environment cache and cancel marks, all behind one lock never held across I/O;
// `connect_with_cancel` (handshake, pinned fingerprint — with nothing pinned only the key the
// caller accepted goes on to authentication, any other ends as `NotAccepted` before a secret is
// sent — authentication, storing, watcher start), `open_session_channel` with the dead-connection
// eviction and the user messages, `probe_alive`. `Connection` (`connection.h`): the authenticated
// session owned by its own I/O thread (libssh non-blocking, one `ssh_event` loop with a wake
// eventfd; keep-alive and inactivity timers of our own from libssh's packet counters);
// `SessionChannel` handles post work to it and read messages (data, extended data, EOF, exit
// status, close) from a queue; channels per connection are capped and queue, and a server's
// session limit is learned from its refusals. The handshake and authentication (`handshake.h`: our
// own non-blocking TCP connect so a cancel is seen within 50 ms, no user ssh config or known-hosts
// files read), private keys (`private_key.h`, PuTTY PPK v2/v3 in `ppk.cpp` with Argon2 from
// libargon2), the watcher (`watcher.cpp`, one thread per host generation, generation re-checked
// under the lock before storing and removing), remote commands (captured, or streamed piece by piece) and whole-file I/O (`file_io.h`),
// the environment probe (`env_probe.h`), the one remote quoting helper (`quote.h`;
// `SessionChannel::exec` refuses a command holding a NUL) and the one marker-line reader
// (`markers.h`), reverse tunnels (`request_remote_forward` in `pool.h`, asked by the connect and
// again by the watcher after a reconnect; `reverse_pipe.h`: forwarded-tcpip channels piped to the
// local target of their exact port on the I/O thread), SFTP (`sftp_client.h`: our own SFTP v3
// framing over a channel, since libssh's client blocks the connection's one I/O thread; `sftp.h`:
// the session opener and the browser's operations; `transfer.h`: the transfer workers,
// `TransferRegistry`, unique part files, atomic replace by `rename(2)` or
// `posix-rename@openssh.com`), remote terminals (`remote_pty.h`: `RemotePtyManager`, one channel
// task thread per terminal waking on its command queue and the channel's arrival hook,
// `bounded_queue.h`), the SOCKS5 proxy (`socks.h`: one listener per host on 127.0.0.1,
// "direct-tcpip" channels via `Connection::open_forward_channel`, peers of another uid refused
// through `loopback_peer.h`'s sock_diag lookup), and remembered passwords and passphrases
// (`credentials.h`: `HostSecrets` over the Secret Service of `platform/credential_store.h`, with
// sealed `enc:v1:` settings behind it). Limits in `limits.h`. Tests run a real sshd through
// `tests/support/sshd_fixture.h` (as root it creates `/run/sshd`; remote sessions get `HOME` set
// to the fixture's folder).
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
