#include "proxies/server_frame.h"

#include <fmt/format.h>
#include <future>
#include <mutex>

#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "ipc/runtime_asio.h"
#include "proxies/limits.h"

namespace tarnlex::proxies {

namespace {

// One listening period, from a start to its end (a stop, or the accept loop's failure).
struct ProxyRun {
    std::shared_ptr<http::Server> server;
    std::shared_future<void> ended;
};

}  // namespace

struct ProxyServer::Impl {
    FrameConfig config;
    std::uint16_t port = 0;
    mutable std::mutex mu;  // the listener slot
    std::shared_ptr<ProxyRun> run;

    // The Host must name this proxy on loopback and no page's Origin may come with the request:
    // the refusal text, or empty.
    std::string refusal(const http::ServerRequest& request) const {
        if (request.header("origin")) return "本机代理不接受带 Origin 的请求";
        const std::string* host = request.header("host");
        const std::string h = host ? core::ascii_lower(*host) : std::string();
        const std::string suffix = ":" + std::to_string(port);
        if (h != "127.0.0.1" + suffix && h != "localhost" + suffix) return "本机代理不接受此 Host";
        return {};
    }

    void handle(http::ServerRequest request, http::ReplySender reply) const {
        if (auto refused = refusal(request); !refused.empty()) {
            core::log::warn(config.log_target, "{} 拒绝请求 {} {}: {}", config.tag, request.method, request.path, refused);
            // A client's SDK types a refusal in its protocol's shape as the permission error it is.
            if (config.error) return std::move(reply).send(config.error(403, refused));
            return std::move(reply).send(http::ServerReply::text(403, std::move(refused)));
        }
        if (request.path == "/health") {
            if (request.method == "GET") return std::move(reply).send(http::ServerReply::text(200, "ok"));
            return std::move(reply).send({405, {}, {}});
        }
        bool path_known = false;
        for (const auto& route : config.routes) {
            if (route.path != request.path) continue;
            path_known = true;
            if (route.method == request.method) return route.handler(std::move(request), std::move(reply));
        }
        const int status = path_known ? 405 : 404;
        if (!config.error) return std::move(reply).send({status, {}, {}});
        // A client pointed at the wrong path (a Chat client at a Responses proxy) is told where to go.
        std::string served = "GET /health";
        for (const auto& route : config.routes) served += ", " + route.method + " " + route.path;
        std::move(reply).send(config.error(status, fmt::format("{}不提供 {} {}；它提供 {}", config.label, request.method, request.path, served)));
    }
};

ProxyServer::ProxyServer(FrameConfig config, std::uint32_t port_offset) : impl_(std::make_shared<Impl>()) {
    impl_->port = static_cast<std::uint16_t>(config.base_port + port_offset);
    impl_->config = std::move(config);
}

ProxyServer::~ProxyServer() { (void)stop(); }

std::uint16_t ProxyServer::port() const { return impl_->port; }

bool ProxyServer::running() const {
    std::lock_guard lock(impl_->mu);
    return impl_->run != nullptr;
}

Fallible<std::uint16_t> ProxyServer::start() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.mu);
    if (impl.run) return impl.port;
    auto listener = http::bind_listener("127.0.0.1", impl.port);
    if (!listener) return std::unexpected(core::say("proxies.bind_failed", "{proxy}绑定 127.0.0.1:{port} 失败: {reason}", {impl.config.label, std::to_string(impl.port), listener.error()}));

    auto run = std::make_shared<ProxyRun>();
    auto ended = std::make_shared<std::promise<void>>();
    run->ended = ended->get_future().share();
    http::ServerOptions options;
    options.body_limit = limits::kMaxRequestBody;
    options.idle_timeout = limits::kIdleConnection;
    std::weak_ptr<Impl> weak_impl = impl_;
    std::weak_ptr<ProxyRun> weak_run = run;
    // When serving ends by itself the slot is cleared, if it still holds this run: a proxy whose
    // server died is reported stopped and starts again, and an old run never clears a new one.
    auto on_stopped = [weak_impl, weak_run, ended](std::optional<std::string> failure) {
        if (auto impl = weak_impl.lock()) {
            if (failure) core::log::error(impl->config.log_target, "{} HTTP 服务异常退出: {}", impl->config.tag, *failure);
            std::lock_guard lock(impl->mu);
            if (auto current = weak_run.lock(); current && impl->run == current) impl->run.reset();
        }
        ended->set_value();
    };
    run->server = http::Server::start(
        std::move(*listener), [weak_impl](http::ServerRequest request, http::ReplySender reply) {
            if (auto impl = weak_impl.lock()) impl->handle(std::move(request), std::move(reply));
        },
        options, std::move(on_stopped));
    impl.run = std::move(run);
    core::log::info(impl.config.log_target, "{} 已启动 127.0.0.1:{}", impl.config.tag, impl.port);
    return impl.port;
}

Fallible<void> ProxyServer::stop() {
    std::shared_ptr<ProxyRun> run;
    {
        std::lock_guard lock(impl_->mu);
        run = std::move(impl_->run);
    }
    if (!run) return {};
    run->server->drain();
    core::log::info(impl_->config.log_target, "{} 已停止 127.0.0.1:{}", impl_->config.tag, impl_->port);
    // The listener closes on its own strand; off the runtime, wait for it so the port is free.
    if (!ipc::runtime_pool().get_executor().running_in_this_thread()) run->ended.wait();
    return {};
}

}  // namespace tarnlex::proxies
