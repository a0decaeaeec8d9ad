#include "codex_config/codex_proxy.h"

#include <mutex>

#include "codex_config/limits.h"

namespace tarnlex::codex_config {
namespace {

std::mutex g_proxy_mutex;
std::shared_ptr<CodexProxy> g_proxy;

}  // namespace

void install_codex_proxy(std::shared_ptr<CodexProxy> proxy) {
    std::lock_guard lock(g_proxy_mutex);
    g_proxy = std::move(proxy);
}

std::shared_ptr<CodexProxy> codex_proxy() {
    std::lock_guard lock(g_proxy_mutex);
    return g_proxy;
}

std::uint16_t codex_proxy_port() {
    auto proxy = codex_proxy();
    return proxy ? proxy->port() : limits::kCodexProxyBasePort;
}

}  // namespace tarnlex::codex_config
