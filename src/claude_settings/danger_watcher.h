#pragma once
// The watcher that carries the guard's requests to the front-end: one thread woken by inotify
// when a request is renamed into the exchange folder (and, in case an event is missed or the
// folder is replaced, every few seconds), each request emitted as "danger-command-request". The process runs one for
// its whole life, whether or not the guard is installed (it may be installed later, or by
// another instance).
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "claude_settings/danger_exchange.h"
#include "claude_settings/limits.h"

namespace tarnlex::claude_settings {

// Emits the request to every window.
void emit_danger_request(const DangerRequest& request);

class DangerWatcher {
public:
    using Sink = std::function<void(const DangerRequest&)>;
    // `interval`: how often the folder is listed when inotify cannot watch it; while it can, the
    // folder is listed every max(interval, kDangerWatchFallback) besides each event.
    explicit DangerWatcher(Sink sink = emit_danger_request,
                           std::chrono::milliseconds interval = limits::kDangerWatchInterval);
    // Stops the thread and waits for it.
    ~DangerWatcher();
    DangerWatcher(const DangerWatcher&) = delete;
    DangerWatcher& operator=(const DangerWatcher&) = delete;

private:
    void run();
    Sink sink_;
    std::chrono::milliseconds interval_;
    std::atomic<bool> stopping_{false};
    int stop_fd_ = -1;  // eventfd: readable once the watcher is to stop, ending its wait at once
    std::thread thread_;
};

// The start-up steps: the process's watcher (started once, kept until exit) and the refresh of
// an installed guard's script.
void start_danger_guard_services();

}  // namespace tarnlex::claude_settings
