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
#include "http/client.h"
#include "platform/chromium.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kLogTarget = "tarnlex_lib::commands::browser";

int route_key(Route r) { return static_cast<int>(r.kind) * 16 + r.slot; }

struct Running {
    std::mutex start_mu;  // held across a start, so concurrent first uses start one Chromium
    std::mutex mu;
    std::condition_variable ended;
    std::optional<pid_t> pid;
    std::optional<std::string> version;
    bool stopping = false;
};

std::optional<std::string> reported_version(std::uint16_t port) {
    http::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/json/version", port);
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits::kTargetListLimit);
    auto resp = http::send(req);
    if (!resp || resp->status != 200) return std::nullopt;
    try {
        auto j = nlohmann::json::parse(resp->body);
        if (auto b = j.find("Browser"); b != j.end() && b->is_string()) return chromium_version_core(b->get<std::string>());
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

struct Routes::State {
    mutable std::mutex mu;
    RouteSettings settings;
    std::map<int, std::shared_ptr<Running>> running;
    std::function<void(Route)> on_dead;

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

std::uint16_t Routes::port(Route route) const { return route_port(route, settings().instance); }

Fallible<std::uint16_t> Routes::ensure(Route route, const std::vector<std::string>& extra_args) {
    auto run = state_->slot(route);
    std::lock_guard start(run->start_mu);
    auto cfg = settings();
    const auto port = route_port(route, cfg.instance);
    {
        std::unique_lock lock(run->mu);
        if (run->pid) {
            lock.unlock();
            if (list_page_targets(port)) return port;
            // Its port is gone: the process is ending and its watcher has yet to reap it.
            lock.lock();
            auto dying = run->pid;
            run->ended.wait_for(lock, limits::kRouteStopGrace, [&] { return run->pid != dying; });
            if (run->pid) return std::unexpected(fmt::format("浏览器无响应（{} 路由，端口 {}）", route_name(route), port));
        }
    }
    platform::ChromiumLaunch launch;
    launch.profile_dir = cfg.data_root / route_folder(route, cfg.instance);
    launch.port = port;
    launch.extra_args = extra_args;
    launch.headless = cfg.headless;
    launch.no_sandbox = cfg.no_sandbox;
    auto pid = platform::launch_chromium(launch, limits::kRouteStartLimit);
    if (!pid) {
        core::log::warn(kLogTarget, "[browser] 启动 {} 路由的 Chromium 失败: {}", route_name(route), pid.error());
        return std::unexpected(fmt::format("启动浏览器失败（{} 路由，端口 {}）: {}", route_name(route), port, pid.error()));
    }
    {
        std::lock_guard lock(run->mu);
        run->pid = *pid;
        run->stopping = false;
        run->version = reported_version(port);
    }
    core::log::info(kLogTarget, "[browser] {} 路由的 Chromium 已启动（pid {}，端口 {}）", route_name(route), *pid, port);
    std::thread([this, run, route, child = *pid] {
        platform::wait_chromium_exit(child);
        bool unexpected = false;
        std::function<void(Route)> on_dead;
        {
            std::lock_guard lock(run->mu);
            if (run->pid == child) {
                unexpected = !run->stopping;
                run->pid.reset();
                run->version.reset();
            }
        }
        run->ended.notify_all();
        // The helpers of a dead browser must not linger in its group.
        platform::signal_chromium_group(child, SIGKILL);
        if (!unexpected) return;
        core::log::warn(kLogTarget, "[browser] {} 路由的 Chromium 意外退出（pid {}）", route_name(route), child);
        {
            std::lock_guard lock(state_->mu);
            on_dead = state_->on_dead;
        }
        if (on_dead) on_dead(route);
    }).detach();
    return port;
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
    run->stopping = true;
    platform::signal_chromium_group(child, SIGTERM);
    if (!run->ended.wait_for(lock, limits::kRouteStopGrace, [&] { return run->pid != child; })) {
        platform::signal_chromium_group(child, SIGKILL);
        run->ended.wait(lock, [&] { return run->pid != child; });
    }
}

void Routes::stop_all() {
    std::vector<Route> routes;
    {
        std::lock_guard lock(state_->mu);
        for (const auto& [key, run] : state_->running)
            routes.push_back(Route{static_cast<RouteKind>(key / 16), static_cast<std::uint8_t>(key % 16)});
    }
    for (auto r : routes) stop(r);
}

std::string chromium_version_core(std::string_view text) {
    if (auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
    if (auto colon = text.find(':'); colon != std::string_view::npos) text = text.substr(colon + 1);
    if (auto dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace tarnlex::browser
