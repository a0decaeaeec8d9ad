#include "codex_config/codex_proxy.h"

#include <mutex>

#include "api_config/profile_store.h"
#include "codex_config/home.h"
#include "codex_config/identity.h"
#include "codex_config/provider_blocks.h"
#include "core/agent_tools.h"
#include "core/log.h"
#include "core/text.h"
#include "proxies/codex/proxy.h"
#include "proxies/limits.h"

namespace tarnlex::codex_config {
namespace {

std::mutex g_proxy_mutex;
std::shared_ptr<CodexProxy> g_proxy;

class LocalCodexProxy final : public CodexProxy {
public:
    Fallible<std::uint16_t> configure_and_start(const std::string& base_url) override {
        return proxies::codex::instance().configure_and_start(base_url);
    }
    std::uint16_t port() const override { return proxies::codex::instance().port(); }
};

}  // namespace

void install_codex_proxy(std::shared_ptr<CodexProxy> proxy) {
    std::lock_guard lock(g_proxy_mutex);
    g_proxy = std::move(proxy);
}

std::shared_ptr<CodexProxy> codex_proxy() {
    std::lock_guard lock(g_proxy_mutex);
    return g_proxy;
}

void install_local_codex_proxy(std::uint32_t port_offset) {
    proxies::codex::init_instance(port_offset);
    install_codex_proxy(std::make_shared<LocalCodexProxy>());
    proxies::claude::install_codex_login(codex_login_files());
}

proxies::claude::CodexLoginFiles codex_login_files() {
    proxies::claude::CodexLoginFiles files;
    files.auth_path = [] { return auth_json_path(); };
    files.ensure_home = [] { return ensure_codex_home(); };
    files.identity = [](std::string_view text) -> std::optional<proxies::claude::LoginIdentity> {
        auto identity = parse_auth_identity(text);
        if (!identity) return std::nullopt;
        return proxies::claude::LoginIdentity{identity->account_id, identity->email, identity->plan};
    };
    return files;
}

void warm_codex_proxy(database::Database& db) {
    auto proxy = codex_proxy();
    auto profiles = api_config::list_profiles_for_tool(db, api_config::kLocalWorkspace, core::kCodex);
    if (!proxy || !profiles) return;
    for (const auto& p : *profiles) {
        if (!p.is_active || p.auth_type != api_config::kAuthApiKey) continue;
        if (!classify_base_url(core::trim(p.base_url), p.provider, proxy->port())) continue;
        if (auto r = proxy->configure_and_start(p.base_url); !r)
            core::log::warn(proxies::codex::kLogTarget, "[codex-proxy] 启动预热失败: {}", r.error());
        return;
    }
}

std::uint16_t codex_proxy_port() {
    auto proxy = codex_proxy();
    return proxy ? proxy->port() : proxies::limits::kCodexProxyBasePort;
}

}  // namespace tarnlex::codex_config
