#include "ssh/pool.h"

#include <atomic>
#include <random>
#include <thread>

#include "core/log.h"
#include "core/say.h"
#include "ssh/pool_state.h"

namespace tarnlex::ssh {

namespace {
using std::chrono::duration_cast;
using std::chrono::seconds;

std::string lower_cap_text(const ChannelOpenError& e) {
    return core::say(
        "ssh.session_cap_kept",
        "服务器拒绝开新的 SSH 会话通道（{reason}）。通常是这条连接上的会话数触到了远程 sshd 的 MaxSessions 上限（默认 "
        "10）。连接仍可用，请稍后重试；若频繁出现，可在远程 /etc/ssh/sshd_config 调大 MaxSessions 后 reload sshd。",
        {e.text});
}
}  // namespace

void PoolState::evict(const std::string& host_id) {
    std::shared_ptr<PooledConnection> removed;
    {
        std::lock_guard l(mu);
        if (auto it = connections.find(host_id); it != connections.end()) {
            removed = std::move(it->second);
            connections.erase(it);
        }
    }
    if (removed) core::log::info(kPoolLog, "[ssh] {} 已从连接池剔除（等待看门狗或手动重连）", host_id);
}

SshConnectionPool::SshConnectionPool(PoolTiming timing) : state_(std::make_shared<PoolState>()) {
    state_->timing = timing;
}

SshConnectionPool::~SshConnectionPool() {
    {
        std::lock_guard l(state_->mu);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    std::vector<WatcherThread> watchers;
    {
        std::lock_guard l(state_->watchers_mu);
        watchers.swap(state_->watchers);
    }
    for (auto& w : watchers) {
        if (w.thread.joinable()) w.thread.join();
    }
    std::map<std::string, std::shared_ptr<PooledConnection>> connections;
    {
        std::lock_guard l(state_->mu);
        connections.swap(state_->connections);
    }
    for (auto& [id, c] : connections) c->handle->disconnect();
}

bool SshConnectionPool::has_connection(const std::string& host_id) const {
    std::lock_guard l(state_->mu);
    return state_->connections.contains(host_id);
}

std::shared_ptr<PooledConnection> SshConnectionPool::get_connection(const std::string& host_id) const {
    std::lock_guard l(state_->mu);
    auto it = state_->connections.find(host_id);
    return it == state_->connections.end() ? nullptr : it->second;
}

std::optional<CachedRemoteEnv> SshConnectionPool::cached_env(const std::string& host_id) const {
    std::lock_guard l(state_->mu);
    auto it = state_->env_cache.find(host_id);
    if (it == state_->env_cache.end()) return std::nullopt;
    return it->second;
}

void SshConnectionPool::store_env(const std::string& host_id, CachedRemoteEnv env) {
    std::lock_guard l(state_->mu);
    state_->env_cache[host_id] = std::move(env);
}

void SshConnectionPool::invalidate_env(const std::string& host_id) {
    std::lock_guard l(state_->mu);
    state_->env_cache.erase(host_id);
}

std::optional<ReconnectParams> SshConnectionPool::reconnect_params(const std::string& host_id) const {
    std::lock_guard l(state_->mu);
    auto it = state_->reconnect_params.find(host_id);
    if (it == state_->reconnect_params.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint16_t> SshConnectionPool::mcp_tunnel_port(const std::string& host_id) const {
    std::lock_guard l(state_->mu);
    auto it = state_->connections.find(host_id);
    if (it == state_->connections.end()) return std::nullopt;
    return it->second->mcp_tunnel_port;
}

std::optional<std::uint16_t> SshConnectionPool::ensure_mcp_tunnel(const std::string& host_id,
                                                                  const std::string& local_target) {
    auto conn = get_connection(host_id);
    if (!conn) return std::nullopt;
    if (auto existing = mcp_tunnel_port(host_id)) return existing;
    auto port = request_remote_forward(host_id, local_target, kMcpTunnelPurpose, *conn->handle, *conn->reverse_routes);
    if (!port) return std::nullopt;
    std::lock_guard l(state_->mu);
    conn->mcp_tunnel_port = port;
    if (auto it = state_->reconnect_params.find(host_id); it != state_->reconnect_params.end())
        it->second.mcp_tunnel_target = local_target;
    return port;
}

void SshConnectionPool::evict(const std::string& host_id) { state_->evict(host_id); }

void SshConnectionPool::disconnect(const std::string& host_id) {
    std::shared_ptr<PooledConnection> removed;
    {
        std::lock_guard l(state_->mu);
        state_->watch_generations.erase(host_id);
        state_->reconnect_params.erase(host_id);
        state_->env_cache.erase(host_id);
        if (auto it = state_->connections.find(host_id); it != state_->connections.end()) {
            removed = std::move(it->second);
            state_->connections.erase(it);
        }
    }
    state_->changed.notify_all();
    if (removed) {
        removed->handle->disconnect();
        core::log::info(kPoolLog, "[ssh] {} 已断开", host_id);
    }
}

void SshConnectionPool::request_cancel(const std::string& host_id) {
    {
        std::lock_guard l(state_->mu);
        state_->cancel_requests.insert(host_id);
    }
    core::log::info(kPoolLog, "[ssh] {} 用户请求取消连接", host_id);
}

void SshConnectionPool::clear_cancel_request(const std::string& host_id) {
    std::lock_guard l(state_->mu);
    state_->cancel_requests.erase(host_id);
}

bool SshConnectionPool::is_connect_cancelled(const std::string& host_id) const {
    std::lock_guard l(state_->mu);
    return state_->cancel_requests.contains(host_id);
}

void SshConnectionPool::set_event_sink(HostEventSink sink) {
    std::lock_guard l(state_->mu);
    state_->events = std::move(sink);
}

Fallible<HostKeyVerdict> SshConnectionPool::connect_with_cancel(const ConnectRequest& r) {
    auto state = state_;
    core::log::info(kPoolLog, "[ssh] 正在连接 {}@{}:{} (host_id={}, auth={})", r.username, r.hostname, r.port, r.host_id,
              auth_method_name(r.auth));
    CancelCheck cancelled = [state, id = r.host_id] {
        std::lock_guard l(state->mu);
        return state->stopping || state->cancel_requests.contains(id);
    };

    std::shared_ptr<std::timed_mutex> host_lock;
    {
        std::lock_guard l(state->mu);
        auto& slot = state->connect_locks[r.host_id];
        if (!slot) slot = std::make_shared<std::timed_mutex>();
        host_lock = slot;
    }
    while (!host_lock->try_lock_for(limits::kCancelPoll)) {
        if (cancelled()) {
            core::log::info(kPoolLog, "[ssh] {} 等待连接锁期间收到取消", r.host_id);
            return std::unexpected(std::string(kConnectCancelled));
        }
    }
    std::unique_lock held(*host_lock, std::adopt_lock);

    if (auto existing = get_connection(r.host_id)) {
        bool same_target = existing->hostname == r.hostname && existing->port == r.port && existing->username == r.username;
        if (same_target && probe_alive(*existing)) {
            core::log::info(kPoolLog, "[ssh] {} 已有活跃连接（并发去重），复用现有连接", r.host_id);
            return Verified{};
        }
        if (same_target) core::log::warn(kPoolLog, "[ssh] {} 池中连接已失效，丢弃后重新握手", r.host_id);
        evict(r.host_id);
    }

    auto shake = TRY(handshake(r.host_id, r.hostname, r.port, cancelled, state->timing.handshake));
    HostKeyVerdict verdict = Unpinned{shake.fingerprint};
    if (r.expected_fingerprint) {
        if (*r.expected_fingerprint != shake.fingerprint) {
            core::log::warn(kPoolLog, "[ssh] {} 指纹不匹配！可能是中间人攻击，立即断开", r.host_id);
            shake.session.disconnect();
            return Mismatch{*r.expected_fingerprint, shake.fingerprint};
        }
        verdict = Verified{};
    } else if (r.accepted_fingerprint != shake.fingerprint) {
        // First contact: no password, key or probe goes to a host whose key nobody has seen.
        core::log::info(kPoolLog, "[ssh] {} 主机指纹未经用户确认（{}），认证前断开", r.host_id, shake.fingerprint);
        shake.session.disconnect();
        return NotAccepted{shake.fingerprint};
    }

    if (auto auth = authenticate(shake.session, r.username, r.auth, cancelled); !auth) {
        if (auth.error() == kConnectCancelled) core::log::info(kPoolLog, "[ssh] {} 认证期间收到取消", r.host_id);
        return std::unexpected(auth.error());
    }
    core::log::info(kPoolLog, "[ssh] {} 连接 + 认证成功", r.host_id);

    // What a reconnect needs; ensure_mcp_tunnel adds the MCP tunnel once one is asked for.
    ReconnectParams params{r.hostname, r.username, shake.fingerprint, r.local_proxy_target, std::nullopt, r.auth, r.port};
    auto pooled = start_pooled(std::move(shake), r.host_id, params, state->timing.liveness);

    std::uint64_t generation = 0;
    std::shared_ptr<PooledConnection> replaced;
    {
        std::lock_guard l(state->mu);
        auto& slot = state->connections[r.host_id];
        replaced = std::exchange(slot, pooled);
        state->reconnect_params[r.host_id] = std::move(params);
        generation = ++state->watch_generations[r.host_id];
    }
    state->changed.notify_all();  // an older watcher of this host ends now
    if (replaced) replaced->handle->disconnect();
    state->watch_death(*pooled, state);

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard wl(state->watchers_mu);
    std::erase_if(state->watchers, [](WatcherThread& w) {
        if (!*w.done) return false;
        w.thread.join();
        return true;
    });
    state->watchers.push_back(WatcherThread{std::thread([state, id = r.host_id, generation, done] {
                                                watch_connection(state, id, generation);
                                                *done = true;
                                            }),
                                            done});
    return verdict;
}

Fallible<SessionChannel> SshConnectionPool::open_session_channel(const std::string& host_id) {
    auto conn = get_connection(host_id);
    if (!conn) return std::unexpected(core::say("ssh.not_connected", "Remote host {host} 未连接", {host_id}));
    auto timeout = state_->timing.channel_open_timeout;
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto opened = conn->handle->open_session_channel(deadline);
        if (opened) return std::move(*opened);
        const auto& e = opened.error();
        using K = ChannelOpenError::Kind;
        switch (e.kind) {
        case K::Timeout: {
            auto secs = duration_cast<seconds>(timeout).count();
            core::log::warn(kPoolLog, "[ssh] {} 开通道超时（{}s），判定连接已死并剔除", host_id, secs);
            evict(host_id);
            return std::unexpected(
                core::say("ssh.channel_timed_out", "打开 SSH 会话通道超时（{seconds}s）：连接可能已失效。已丢弃该连接，请重新连接。",
                          {std::to_string(secs)}));
        }
        case K::Busy:
            return std::unexpected(core::say("ssh.channels_busy",
                                             "SSH 会话通道繁忙：这条连接上同时打开的会话已达上限（{count} 个），请稍后重试。",
                                             {std::to_string(conn->handle->channel_limit())}));
        case K::Other:
            return std::unexpected(channel_open_failure_text(e));
        case K::Refused:
            // The server's session limit: the connection itself may be fine. Queue behind the
            // channels already open instead of dropping every one of them.
            if (e.reason == 2 && probe_alive(*conn)) {
                std::size_t others = conn->handle->learn_channel_limit();
                core::log::info(kPoolLog, "[ssh] {} 服务器拒绝新会话通道（会话数上限），本连接并发通道数降为 {}，排队重试",
                          host_id, conn->handle->channel_limit());
                if (others == 0) {
                    // The server has not finished closing our last channel yet.
                    if (Clock::now() + limits::kSessionLimitRetry >= deadline) return std::unexpected(lower_cap_text(e));
                    std::this_thread::sleep_for(limits::kSessionLimitRetry);
                }
                continue;
            }
            [[fallthrough]];
        case K::DeadConnection:
            core::log::warn(kPoolLog, "[ssh] {} 开通道失败且连接已不可用，从池中剔除: {}", host_id, e.text);
            evict(host_id);
            return std::unexpected(channel_open_failure_text(e));
        }
    }
}

bool SshConnectionPool::probe_alive(const PooledConnection& connection) const {
    auto timeout = state_->timing.channel_open_timeout;
    if (connection.handle->is_dead()) {
        core::log::debug(kPoolLog, "[ssh] 存活探测失败: {}", connection.handle->dead_reason());
        return false;
    }
    if (connection.handle->probe_alive(Clock::now() + timeout)) return true;
    if (connection.handle->is_dead()) {
        core::log::debug(kPoolLog, "[ssh] 存活探测失败: {}", connection.handle->dead_reason());
    } else {
        core::log::warn(kPoolLog, "[ssh] 存活探测超时（{}s），判定连接已死", duration_cast<seconds>(timeout).count());
    }
    return false;
}

std::string channel_open_failure_text(const ChannelOpenError& e) {
    using K = ChannelOpenError::Kind;
    if (e.kind == K::Refused) {
        switch (e.reason) {
        case 1:
            return core::say("ssh.channel_prohibited",
                             "服务器管理策略禁止开这个通道（{reason}）。请检查远程 sshd_config 是否限制了会话/转发。", {e.text});
        case 2:
            return core::say(
                "ssh.session_cap_dropped",
                "服务器拒绝开新的 SSH 会话通道（{reason}）。通常是这条连接上的会话数触到了远程 sshd 的 MaxSessions 上限（默认 "
                "10）。已丢弃该连接，请重试；若频繁出现，可在远程 /etc/ssh/sshd_config 调大 MaxSessions 后 reload sshd。",
                {e.text});
        case 4:
            return core::say("ssh.server_short",
                             "服务器资源不足，暂时无法开新通道（{reason}）。请稍后重试，或检查远程内存/进程数限制。", {e.text});
        default:
            return core::say("ssh.connection_dead", "SSH 连接已失效（{reason}）。已丢弃该连接，请重新连接。", {e.text});
        }
    }
    if (e.kind == K::DeadConnection || e.kind == K::Timeout)
        return core::say("ssh.connection_dead", "SSH 连接已失效（{reason}）。已丢弃该连接，请重新连接。", {e.text});
    return core::say("ssh.channel_failed", "channel_open_session 失败: {reason}", {e.text});
}

std::shared_ptr<PooledConnection> start_pooled(HandshakeOutcome shake, const std::string& host_id,
                                               const ReconnectParams& params, const LivenessTiming& liveness) {
    auto pooled = std::make_shared<PooledConnection>();
    pooled->fingerprint = shake.fingerprint;
    pooled->reverse_routes = shake.routes;
    pooled->hostname = params.hostname;
    pooled->port = params.port;
    pooled->username = params.username;
    pooled->handle = Connection::start(std::move(shake.session), shake.routes, liveness);
    // Asked for anew each time: a new connection has an empty route table and the server picks new ports.
    if (params.local_proxy_target) {
        pooled->proxy_tunnel_port = request_remote_forward(host_id, *params.local_proxy_target, kProxyTunnelPurpose,
                                                           *pooled->handle, *pooled->reverse_routes);
    }
    if (params.mcp_tunnel_target) {
        pooled->mcp_tunnel_port = request_remote_forward(host_id, *params.mcp_tunnel_target, kMcpTunnelPurpose,
                                                         *pooled->handle, *pooled->reverse_routes);
    }
    return pooled;
}

std::optional<std::uint16_t> request_remote_forward(const std::string& host_id, const std::string& local_target,
                                                    std::string_view purpose, Connection& connection,
                                                    RouteTable& routes) {
    auto port = connection.listen_forward("127.0.0.1", 0);
    if (!port) {
        core::log::warn(kPoolLog, "[ssh-rtunnel] {} {}隧道建立失败（降级为不可用）: {}", host_id, purpose, port.error());
        return std::nullopt;
    }
    routes.insert(*port, local_target);
    core::log::info(kPoolLog, "[ssh-rtunnel] {} {}隧道已建立：远程 127.0.0.1:{} → 本地 {}", host_id, purpose, *port,
                    local_target);
    return *port;
}

std::string make_test_host_id() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = std::random_device{}();
    return fmt::format("__test__{:x}-{}", salt, ++counter);
}

}  // namespace tarnlex::ssh
