#pragma once
// The pool's data, shared by the pool and its watcher threads (internal to this folder).
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ssh/pool.h"

namespace tarnlex::ssh {

inline constexpr std::string_view kPoolLog = "tarnlex_lib::ssh::pool";

struct WatcherThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct PoolState {
    PoolTiming timing;

    // One lock for the maps, held only around single lookups, insertions and removals.
    mutable std::mutex mu;
    std::condition_variable changed;  // generations changed or the pool stops: watchers wake
    bool stopping = false;
    std::map<std::string, std::shared_ptr<PooledConnection>> connections;
    std::map<std::string, std::shared_ptr<std::timed_mutex>> connect_locks;
    std::map<std::string, ReconnectParams> reconnect_params;
    std::map<std::string, std::uint64_t> watch_generations;
    std::map<std::string, CachedRemoteEnv> env_cache;
    std::set<std::string> cancel_requests;
    HostEventSink events;

    std::mutex watchers_mu;
    std::vector<WatcherThread> watchers;

    bool is_current_watch(const std::string& host_id, std::uint64_t generation) const {
        auto it = watch_generations.find(host_id);
        return it != watch_generations.end() && it->second == generation;
    }
    void emit(std::string_view event, const std::string& host_id) {
        HostEventSink sink;
        {
            std::lock_guard l(mu);
            sink = events;
        }
        if (sink) sink(event, host_id);
    }
    void evict(const std::string& host_id);
    // The host's connection is gone or dead (call with mu held).
    bool lost_connection(const std::string& host_id) const {
        auto it = connections.find(host_id);
        return it == connections.end() || it->second->handle->is_dead();
    }
    // A pooled connection's death wakes the watchers.
    void watch_death(PooledConnection& pooled, const std::shared_ptr<PoolState>& self) {
        if (!timing.watch_deaths) return;
        pooled.handle->set_death_hook([weak = std::weak_ptr<PoolState>(self)] {
            if (auto state = weak.lock()) {
                std::lock_guard l(state->mu);
                state->changed.notify_all();
            }
        });
    }
};

// The watcher of one host and generation; runs on its own thread until it ends.
void watch_connection(std::shared_ptr<PoolState> state, std::string host_id, std::uint64_t generation);

// The pool's connection over a session authenticated as the parameters say: started, with the
// tunnels they ask for opened on it.
std::shared_ptr<PooledConnection> start_pooled(HandshakeOutcome shake, const std::string& host_id,
                                               const ReconnectParams& params, const LivenessTiming& liveness);

// Connects from the parameters (no cancel, same fingerprint); errors are texts for the log.
Fallible<std::shared_ptr<PooledConnection>> reconnect_once(PoolState& state, const std::string& host_id,
                                                           const ReconnectParams& params);

}  // namespace tarnlex::ssh
