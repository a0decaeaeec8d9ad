/*
 * Holds one process-wide proxy handle and uses it to keep Codex's files and the local proxy in
 * step across a run. install_local_codex_proxy creates the underlying instance, publishes an
 * adapter for it and hands over the login callbacks. At start-up and at exit the same two
 * questions are asked: which active API-key profile needs the proxy, and whether Codex's files
 * still select it. Without an installed proxy or such a profile, both steps do nothing.
 */
#include "codex_config/codex_proxy.h"

#include <fmt/format.h>
#include <mutex>
#include <optional>

#include "api_config/profile_store.h"
#include "codex_config/applies.h"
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

// Guards the pointer only. codex_proxy() hands out its own shared_ptr copy, so calls on the proxy
// run outside this lock and a replaced proxy lives until its last user lets go.
std::mutex g_proxy_mutex;
std::shared_ptr<CodexProxy> g_proxy;

// Keeps no state: each call goes to proxies::codex::instance(), so init_instance has to come
// before the first use.
class LocalCodexProxy final : public CodexProxy {
public:
    Fallible<std::uint16_t> configure_and_start(const std::string& base_url, const std::string& api_key) override {
        return proxies::codex::instance().configure_and_start(base_url, api_key);
    }
    std::uint16_t port() const override { return proxies::codex::instance().port(); }
    std::string access_key() const override { return proxies::codex::instance().access_key(); }
};

// The active local Codex key profile whose endpoint the proxy serves, if any.
std::optional<api_config::ApiProfile> proxied_profile(database::Database& db, const CodexProxy& proxy) {
    auto profiles = api_config::list_profiles_for_tool(db, api_config::kLocalWorkspace, core::kCodex);
    // A failed listing counts as no profile, so start-up and exit carry on without an error.
    if (!profiles) return std::nullopt;
    for (const auto& p : *profiles) {
        if (!p.is_active || p.auth_type != api_config::kAuthApiKey) continue;
        // The address is trimmed for the test only; the returned copy keeps base_url as stored.
        if (classify_base_url(core::trim(p.base_url), p.provider, proxy.port())) return p;
    }
    return std::nullopt;
}

CodexApiConfig config_of(const api_config::ApiProfile& p) { return {p.base_url, p.api_key, p.model, p.provider}; }

// Whether Codex's files still select this profile's provider at the given address: a selection
// the person changed since is theirs, and left alone.
bool files_point_at(const api_config::ApiProfile& p, const std::string& base_url) {
    auto current = get_codex_api_config();
    return current && provider_id(current->model_provider) == provider_id(p.provider) &&
           core::trim_trailing_slashes(core::trim(current->base_url)) == core::trim_trailing_slashes(core::trim(base_url));
}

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
    // Comes before the adapter is published, since another thread may call codex_proxy() as soon
    // as it is.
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
    if (!proxy) return;
    auto p = proxied_profile(db, *proxy);
    if (!p) return;
    // The files hold the last run's access key (or, after a clean exit, the endpoint itself).
    if (files_point_at(*p, codex_proxy_url(proxy->port())) || files_point_at(*p, p->base_url)) {
        if (auto r = rewrite_api_profile(config_of(*p), api_config::ProxyUse::AsNeeded); !r)
            core::log::warn(proxies::codex::kLogTarget, "[codex-proxy] 启动预热失败: {}", r.error());
        // A failed rewrite ends here too; it does not fall through to the direct start below.
        return;
    }
    // The files select something else, so the proxy is started without writing them.
    if (auto r = proxy->configure_and_start(p->base_url, p->api_key); !r)
        core::log::warn(proxies::codex::kLogTarget, "[codex-proxy] 启动预热失败: {}", r.error());
}

void restore_direct_codex_config(database::Database& db) {
    auto proxy = codex_proxy();
    if (!proxy) return;
    auto p = proxied_profile(db, *proxy);
    if (!p || !files_point_at(*p, codex_proxy_url(proxy->port()))) return;
    if (auto r = rewrite_api_profile(config_of(*p), api_config::ProxyUse::Direct); !r)
        core::log::warn(proxies::codex::kLogTarget, "[codex-proxy] 退出时恢复直连设置失败: {}", r.error());
}

// files_point_at compares this text with the files, so a changed form would leave earlier entries
// unrecognised.
std::string codex_proxy_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

std::uint16_t codex_proxy_port() {
    auto proxy = codex_proxy();
    return proxy ? proxy->port() : proxies::limits::kCodexProxyBasePort;
}

}  // namespace tarnlex::codex_config
