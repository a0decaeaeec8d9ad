/*
 * Launches, tracks and ends one Chromium process per route. ensure() starts the process, waits for
 * its version over the pipe, records it in the route's Running entry and leaves it to a detached
 * watcher thread. Once a process is recorded, only that watcher clears its pid, so stop() and a
 * later ensure() wait on the condition variable it signals. start_mu is taken before mu, and the
 * state mutex is never held while either of them is being locked.
 */
#include "browser/routes.h"

#include <condition_variable>
#include <csignal>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/limits.h"
#include "core/log.h"
#include "core/say.h"
#include "platform/chromium.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kLogTarget = "tarnlex_lib::commands::browser";

// Packs kind and slot into one map key, which stop_all() unpacks again: tunnel slot 3 is 2 * 16 +
// 3 = 35. Slots must stay below 16, or two routes would share a key.
int route_key(Route r) { return static_cast<int>(r.kind) * 16 + r.slot; }

// One route's process record. mu guards pid, pipe, version and stopping; a set pid means the
// process has not yet been reaped by its watcher.
struct Running {
    std::mutex start_mu;  // held across a start, so concurrent first uses start one Chromium
    std::mutex mu;
    std::condition_variable ended;
    std::optional<pid_t> pid;
    std::shared_ptr<CdpPipe> pipe;
    std::optional<std::string> version;
    bool stopping = false;
};

// The version the browser reports ("HeadlessChrome/156.0.8078.149"), which is also its first
// answer: a browser that gives it is ready. The cause when it does not.
Fallible<std::string> reported_version(const std::shared_ptr<CdpPipe>& pipe, std::chrono::milliseconds limit) {
    auto reply = TRY(cdp_read_reply(CdpTarget{pipe, {}}, "Browser.getVersion", nlohmann::json::object(), limit));
    auto* product = json_at(reply, "/product");
    // A reply without a product string still counts as ready; the empty result makes ensure()
    // store no version.
    return product && product->is_string() ? chromium_version_core(product->get<std::string>()) : std::string();
}

}  // namespace

struct Routes::State {
    mutable std::mutex mu;
    RouteSettings settings;
    std::map<int, std::shared_ptr<Running>> running;
    std::function<void(Route)> on_dead;

    // Creates the entry on first use. Entries are never erased, so the pointer stays the route's
    // one record after the state mutex is released.
    std::shared_ptr<Running> slot(Route r) {
        std::lock_guard lock(mu);
        auto& s = running[route_key(r)];
        if (!s) s = std::make_shared<Running>();
        return s;
    }
};

Routes& Routes::instance() {
    static Routes* r = new Routes();  // watcher threads may outlive static teardown
    return *r;
}

Routes::Routes() : state_(new State()) {}

void Routes::configure(RouteSettings settings) {
    std::lock_guard lock(state_->mu);
    state_->settings = std::move(settings);
}

RouteSettings Routes::settings() const {
    std::lock_guard lock(state_->mu);
    return state_->settings;
}

void Routes::set_dead_route_handler(std::function<void(Route)> handler) {
    std::lock_guard lock(state_->mu);
    state_->on_dead = std::move(handler);
}

std::shared_ptr<CdpPipe> Routes::pipe(Route route) const {
    // The cast is needed because slot() may insert an empty entry even for a read; such an entry
    // yields a null pipe.
    auto run = const_cast<State*>(state_)->slot(route);
    std::lock_guard lock(run->mu);
    return run->pipe;
}

Fallible<std::shared_ptr<CdpPipe>> Routes::ensure(Route route, const std::vector<std::string>& extra_args) {
    auto run = state_->slot(route);
    std::lock_guard start(run->start_mu);
    auto cfg = settings();
    {
        std::unique_lock lock(run->mu);
        if (run->pid) {
            // A recorded pid alone is not enough for reuse: the pipe must also be alive.
            if (run->pipe && run->pipe->alive()) return run->pipe;
            // Its pipe is gone: the process is ending and its watcher has yet to reap it.
            auto dying = run->pid;
            // The wait releases mu, which the watcher needs to clear the pid. start_mu stays held,
            // so no other caller can start a replacement meanwhile.
            run->ended.wait_for(lock, limits::kRouteStopGrace, [&] { return run->pid != dying; });
            if (run->pid) return std::unexpected(core::say("browser.route_unresponsive", "浏览器无响应（{route} 路由）", {route_name(route)}));
        }
    }
    platform::ChromiumLaunch launch;
    launch.profile_dir = cfg.data_root / route_folder(route, cfg.instance);
    launch.extra_args = extra_args;
    launch.headless = cfg.headless;
    launch.no_sandbox = cfg.no_sandbox;
    auto started = platform::launch_chromium(launch);
    auto pipe = started ? CdpPipe::start(started->to_browser, started->from_browser, route_name(route)) : nullptr;
    // A browser that dies at its start closes the pipe, which ends this wait at once.
    auto version = pipe ? reported_version(pipe, std::chrono::duration_cast<std::chrono::milliseconds>(limits::kRouteStartLimit))
                        : Fallible<std::string>(std::unexpected(started ? std::string() : started.error()));
    // No watcher exists yet at this point, so a browser that started but never answered has to be
    // killed and reaped here.
    if (!version) {
        if (started) {
            pipe->close();
            platform::signal_chromium_group(started->pid, SIGKILL);
            platform::wait_chromium_exit(started->pid);
        }
        const auto cause = started ? core::say("browser.start_output", "{reason}（浏览器输出: {path}）", {version.error(), platform::chromium_output_log(launch.profile_dir).string()})
                                   : version.error();
        core::log::warn(kLogTarget, "[browser] 启动 {} 路由的 Chromium 失败: {}", route_name(route), cause);
        return std::unexpected(core::say("browser.route_unstarted", "启动浏览器失败（{route} 路由）: {reason}", {route_name(route), cause}));
    }
    const pid_t child = started->pid;
    {
        // Published under one lock, so readers see pid, pipe and version of the same process.
        // Resetting stopping keeps an earlier stop() from making a later crash look requested.
        std::lock_guard lock(run->mu);
        run->pid = child;
        run->pipe = pipe;
        run->stopping = false;
        run->version = version->empty() ? std::nullopt : std::optional<std::string>(*version);
    }
    core::log::info(kLogTarget, "[browser] {} 路由的 Chromium 已启动（pid {}）", route_name(route), child);
    // The thread holds its own reference to the entry and its own copy of the pid, and blocks
    // until that process exits.
    std::thread([this, run, route, child] {
        platform::wait_chromium_exit(child);
        bool unexpected = false;
        std::function<void(Route)> on_dead;
        std::shared_ptr<CdpPipe> ended_pipe;
        {
            std::lock_guard lock(run->mu);
            if (run->pid == child) {
                unexpected = !run->stopping;
                run->pid.reset();
                // Moved out under the lock but closed after it, so closing never runs with mu
                // held.
                ended_pipe = std::exchange(run->pipe, nullptr);
                run->version.reset();
            }
        }
        // A helper of the browser may still hold its end: the sessions end with the browser.
        if (ended_pipe) ended_pipe->close();
        run->ended.notify_all();
        // The helpers of a dead browser must not linger in its group.
        platform::signal_chromium_group(child, SIGKILL);
        if (!unexpected) return;
        core::log::warn(kLogTarget, "[browser] {} 路由的 Chromium 意外退出（pid {}）", route_name(route), child);
        {
            std::lock_guard lock(state_->mu);
            // The handler is copied so that it runs with no lock held and may call back into these
            // methods.
            on_dead = state_->on_dead;
        }
        if (on_dead) on_dead(route);
    }).detach();
    return pipe;
}

std::optional<pid_t> Routes::pid(Route route) const {
    auto run = const_cast<State*>(state_)->slot(route);
    std::lock_guard lock(run->mu);
    return run->pid;
}

std::optional<std::string> Routes::version(Route route) const {
    auto run = const_cast<State*>(state_)->slot(route);
    std::lock_guard lock(run->mu);
    return run->version;
}

void Routes::stop(Route route) {
    auto run = state_->slot(route);
    std::unique_lock lock(run->mu);
    if (!run->pid) return;
    const pid_t child = *run->pid;
    const auto pipe = run->pipe;
    // Set before the browser is asked to close, since the watcher reads it on exit to tell a
    // requested end from a crash.
    run->stopping = true;
    // Asked to close, the browser removes its temporary folders; ended by a signal it leaves them
    // in the temporary directory. One grace for both the answer and the exit.
    const auto asked_until = std::chrono::steady_clock::now() + limits::kRouteStopGrace;
    if (pipe) {
        // The lock is dropped for the blocking request; otherwise the watcher could not record an
        // exit that happens before the answer.
        lock.unlock();
        (void)cdp_read_reply(CdpTarget{pipe, {}}, "Browser.close", nlohmann::json::object(), limits::kRouteStopGrace);
        lock.lock();
    }
    // Time spent on the answer counts against this deadline. The test compares with the old pid,
    // so a successor already started also ends the wait.
    if (run->ended.wait_until(lock, asked_until, [&] { return run->pid != child; })) return;
    platform::signal_chromium_group(child, SIGTERM);
    if (!run->ended.wait_for(lock, limits::kRouteStopGrace, [&] { return run->pid != child; })) {
        platform::signal_chromium_group(child, SIGKILL);
        // The last wait has no limit: after SIGKILL it returns only once the watcher has reaped
        // the process.
        run->ended.wait(lock, [&] { return run->pid != child; });
    }
}

void Routes::stop_all() {
    std::vector<Route> routes;
    {
        // Routes are collected first because stop() takes this same mutex through slot(), and
        // locking it twice on one thread would deadlock.
        std::lock_guard lock(state_->mu);
        for (const auto& [key, run] : state_->running)
            routes.push_back(Route{static_cast<RouteKind>(key / 16), static_cast<std::uint8_t>(key % 16)});
    }
    for (auto r : routes) stop(r);
}

std::string chromium_version_core(std::string_view text) {
    // Each cut applies only if its separator is present. "1:156.0.8078.149-1~deb12u1" loses "1:"
    // at the colon, then "-1~deb12u1" at the first dash, leaving "156.0.8078.149". The slash goes
    // first, so a dash in a product name cannot truncate the version.
    if (auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
    if (auto colon = text.find(':'); colon != std::string_view::npos) text = text.substr(colon + 1);
    if (auto dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace tarnlex::browser
