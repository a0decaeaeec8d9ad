// The watcher of one connected host: checks the connection every interval and rebuilds it from
// the reconnect parameters, never accepting a changed host key.
#include "core/log.h"
#include "core/say.h"
#include "ssh/pool_state.h"

namespace tarnlex::ssh {

namespace {

// Sleeps for d unless the pool stops or the generation moves on (or, `until_lost`, the host's
// connection dies); true when still current.
bool sleep_while_current(PoolState& state, const std::string& host_id, std::uint64_t generation,
                         std::chrono::milliseconds d, bool until_lost = false) {
    // The condition is tested before the first wait, so an outdated generation returns at once.
    // Whoever changes one of these facts must notify `changed`, or the sleeper may notice only
    // when d has passed.
    std::unique_lock l(state.mu);
    state.changed.wait_for(l, d, [&] {
        return state.stopping || !state.is_current_watch(host_id, generation) ||
               (until_lost && state.timing.watch_deaths && state.lost_connection(host_id));
    });
    // A lost connection ends the sleep early but still returns true: the watcher is current and
    // goes on to probe.
    return !state.stopping && state.is_current_watch(host_id, generation);
}

bool probe(PoolState& state, const PooledConnection& c) {
    // A connection already known to be dead is not probed, which spares the wait of up to
    // channel_open_timeout.
    if (c.handle->is_dead()) return false;
    return c.handle->probe_alive(Clock::now() + state.timing.channel_open_timeout);
}

// run_reconnection recognises this failure by comparing texts, so both places must build it here.
std::string fingerprint_changed() {
    return core::say("ssh.fingerprint_changed", "服务器指纹发生变化，已停止自动重连（疑似中间人攻击，请手动确认）");
}

}  // namespace

Fallible<std::shared_ptr<PooledConnection>> reconnect_once(PoolState& state, const std::string& host_id,
                                                           const ReconnectParams& p) {
    // Takes the lock on each call, so reconnect_once is called with the lock free.
    CancelCheck stopping = [&state] {
        std::lock_guard l(state.mu);
        return state.stopping;
    };
    auto shake = TRY(handshake(host_id, p.hostname, p.port, stopping, state.timing.handshake));
    // Compared before authenticate, so that no credentials go to a host whose key differs from the
    // stored one.
    if (shake.fingerprint != p.fingerprint) {
        shake.session.disconnect();
        return std::unexpected(fingerprint_changed());
    }
    TRY(authenticate(shake.session, p.username, p.auth, stopping));
    return start_pooled(std::move(shake), host_id, p, state.timing.liveness);
}

// Ended means the host is no longer this watcher's business and nothing is cleaned up. Exhausted
// makes watch_connection drop the host's entry; a changed fingerprint counts as this too.
enum class Reconnection { Succeeded, Ended, Exhausted };

// Up to six attempts with growing waits; ends quietly once the generation is no longer current.
static Reconnection run_reconnection(const std::shared_ptr<PoolState>& self, const std::string& host_id,
                                     std::uint64_t generation, const ReconnectParams& params) {
    PoolState& state = *self;
    const auto& timing = state.timing;
    for (int n = 1; n <= limits::kReconnectAttempts; ++n) {
        // The wait doubles from two units up to the cap and also precedes the first attempt. With
        // a unit of 1 s and a cap of 30 s it would be 2, 4, 8, 16, 30 and 30 s.
        auto wait = std::min(timing.reconnect_unit * (1 << n), timing.reconnect_cap);
        if (!sleep_while_current(state, host_id, generation, wait)) return Reconnection::Ended;
        auto result = reconnect_once(state, host_id, params);
        if (!result) {
            core::log::warn(kPoolLog, "[ssh] {} 自动重连失败(第{}/{}次): {}", host_id, n, limits::kReconnectAttempts,
                      result.error());
            // Further attempts would not make a changed key acceptable, so the remaining ones are
            // skipped.
            if (result.error() == fingerprint_changed()) return Reconnection::Exhausted;
            continue;
        }
        // Store only while this watcher is still current: a disconnect or a newer connect since
        // the attempt began must not be undone.
        std::shared_ptr<PooledConnection> fresh = std::move(*result);
        // Carries the old connection out of the locked block, so that it is disconnected without
        // holding up other users of the pool. Stays null when the host had no entry.
        std::shared_ptr<PooledConnection> replaced;
        bool stored = false;
        {
            std::lock_guard l(state.mu);
            if (!state.stopping && state.is_current_watch(host_id, generation)) {
                replaced = std::exchange(state.connections[host_id], fresh);
                stored = true;
            }
        }
        if (stored) state.watch_death(*fresh, self);
        if (!stored) {
            // The new connection lost the race and was never stored, so it must be closed here.
            fresh->handle->disconnect();
            return Reconnection::Ended;
        }
        if (replaced) replaced->handle->disconnect();
        core::log::info(kPoolLog, "[ssh] {} 自动重连成功（第 {} 次尝试）", host_id, n);
        state.emit(kEventReconnected, host_id);
        return Reconnection::Succeeded;
    }
    return Reconnection::Exhausted;
}

// Runs until its generation is outdated, no reconnect parameters exist or reconnecting is given
// up. Holding the state by shared_ptr keeps it alive meanwhile. A successful reconnection keeps
// the generation, so the same loop goes on to watch the new connection.
void watch_connection(std::shared_ptr<PoolState> state, std::string host_id, std::uint64_t generation) {
    while (true) {
        if (!sleep_while_current(*state, host_id, generation, state->timing.watch_interval, true)) return;
        std::shared_ptr<PooledConnection> current;
        {
            std::lock_guard l(state->mu);
            if (auto it = state->connections.find(host_id); it != state->connections.end()) current = it->second;
        }
        // The probe can block, so it runs without the lock on a shared copy of the pointer. A host
        // without an entry counts as disconnected.
        if (current && probe(*state, *current)) continue;

        core::log::warn(kPoolLog, "[ssh] {} 探测到连接断开，开始自动重连", host_id);
        state->emit(kEventDisconnected, host_id);
        // Copied under the lock, so all attempts of this round use the same parameters even if the
        // stored ones change.
        std::optional<ReconnectParams> params;
        {
            std::lock_guard l(state->mu);
            if (auto it = state->reconnect_params.find(host_id); it != state->reconnect_params.end()) params = it->second;
        }
        if (!params) return;

        auto outcome = run_reconnection(state, host_id, generation, *params);
        if (outcome == Reconnection::Succeeded) continue;
        if (outcome == Reconnection::Ended) return;

        core::log::error(kPoolLog, "[ssh] {} 自动重连耗尽，放弃，等用户手动重连", host_id);
        std::shared_ptr<PooledConnection> removed;
        {
            std::lock_guard l(state->mu);
            // A newer connect owns the host now: leave its connection and generation alone.
            if (!state->is_current_watch(host_id, generation)) return;
            if (auto it = state->connections.find(host_id); it != state->connections.end()) {
                removed = std::move(it->second);
                state->connections.erase(it);
            }
            state->watch_generations.erase(host_id);
        }
        if (removed) removed->handle->disconnect();
        // Sent after the entry and generation are gone, so a handler that connects again does not
        // meet the old ones.
        state->emit(kEventReconnectFailed, host_id);
        return;
    }
}

}  // namespace tarnlex::ssh
