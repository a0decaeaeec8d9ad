/*
 * Aligns Claude Code's settings with the active profile and the proxies when the application
 * starts, and takes the chat proxy out of them when it exits. No function here hands a failure to
 * its caller, so neither start nor exit stops on one. The warming and the restoring step choose
 * their profile by the same test, so what one writes the other can undo.
 */
#include "api_config/startup_sync.h"

#include "api_config/claude_apply.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "api_config/proxy_services.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"

namespace tarnlex::api_config {

void sync_proxy_env_at_start(database::Database& db, const ProxyServices& proxies) {
    if (auto r = sync_claude_settings_proxy(db, *proxies.environment); !r)
        core::log::warn(kLogTarget, "启动同步代理到 settings.json 失败: {}", r.error().display());
}

void backfill_key_approval(database::Database& db) {
    auto active = get_active_claude_profile(db);
    if (!active) {
        core::log::warn(kLogTarget, "[local] backfill 预批准读取 active 档案失败: {}", active.error().display());
        return;
    }
    // Having no active profile is normal and leaves nothing to approve.
    if (*active) approve_custom_api_key(**active);
}

namespace {

// The active local key profile that Claude Code reaches through the chat proxy, if any.
std::optional<ApiProfile> proxied_profile(database::Database& db, const ProxyServices& proxies) {
    auto profiles = list_claude_profiles(db);
    // A failed read counts as no proxied profile, so both callers then leave the settings alone.
    if (!profiles) return std::nullopt;
    for (const auto& p : *profiles) {
        if (!p.is_active || p.auth_type != kAuthApiKey) continue;
        // Outer blanks go first, since a blank at the end would hide the slashes behind it.
        const std::string base(core::trim_trailing_slashes(core::trim(p.base_url)));
        if (openai_compat_bypasses_local_proxy(base, p.provider, proxies.chat_proxy->port())) return p;
    }
    return std::nullopt;
}

}  // namespace

void warm_chat_proxy(database::Database& db, const ProxyServices& proxies) {
    // Written again, so settings.json holds this run's access key of the proxy.
    if (auto p = proxied_profile(db, proxies))
        if (auto r = apply_profile_to_claude_settings(&*p, *proxies.chat_proxy); !r)
            core::log::warn(kLogTarget, "[anthropic-chat-proxy] 启动预热失败: {}", r.error().display());
}

// Writes the same profile with ProxyUse::Direct, so the settings do not keep pointing at the chat
// proxy after exit.
void restore_direct_settings(database::Database& db, const ProxyServices& proxies) {
    if (auto p = proxied_profile(db, proxies))
        if (auto r = apply_profile_to_claude_settings(&*p, *proxies.chat_proxy, ProxyUse::Direct); !r)
            core::log::warn(kLogTarget, "[anthropic-chat-proxy] 退出时恢复直连设置失败: {}", r.error().display());
}

}  // namespace tarnlex::api_config
