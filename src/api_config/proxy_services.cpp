/*
 * Keeps one process-wide pair of proxy services behind a mutex and hands out copies of it. A
 * service left null is replaced on reading by a fallback that refuses to start or adds no
 * environment, so callers need no null check.
 */
#include "api_config/proxy_services.h"

#include <mutex>

#include "api_config/limits.h"
#include "core/say.h"

namespace tarnlex::api_config {
namespace {

class UnavailableChatProxy final : public ChatProxy {
public:
    Result<void> configure_and_start(const std::string&, const std::string&, const std::string&) override {
        return std::unexpected(AppError::custom(core::say("api_config.proxy_unavailable", "本机协议转换代理不可用")));
    }
    void stop() override {}
    std::uint16_t port() const override { return limits::kChatProxyBasePort; }
    std::string access_key() const override { return {}; }
};

class NoProxyEnvironment final : public ProxyEnvironment {
public:
    std::map<std::string, std::string> tool_child_env(database::Database&, std::string_view) override { return {}; }
};

std::mutex g_mutex;
ProxyServices g_services;

}  // namespace

void install_proxy_services(ProxyServices services) {
    std::lock_guard lock(g_mutex);
    g_services = std::move(services);
}

ProxyServices proxy_services() {
    std::lock_guard lock(g_mutex);
    // The copy shares ownership, so a caller's service outlives a later install. Fallbacks go into
    // the copy alone; g_services keeps its nulls.
    ProxyServices out = g_services;
    if (!out.chat_proxy) out.chat_proxy = std::make_shared<UnavailableChatProxy>();
    if (!out.environment) out.environment = std::make_shared<NoProxyEnvironment>();
    return out;
}

std::string local_chat_proxy_url(const ChatProxy& proxy) { return "http://127.0.0.1:" + std::to_string(proxy.port()); }

}  // namespace tarnlex::api_config
