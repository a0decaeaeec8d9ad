/*
 * Turns the login on disk into one usage request: the key comes from auth.json, the base from the
 * settings and the proxy from Grok's switch.
 */
#include "tool_config/grok/quota.h"

#include "core/files.h"
#include "database/settings.h"
#include "http/probe_text.h"
#include "proxies/network_proxy.h"
#include "tool_config/grok/auth.h"
#include "tool_config/grok/paths.h"
#include "tool_config/profiles.h"

namespace tarnlex::tool_config::grok {

std::string cli_base(database::Database& db) {
    auto value = database::get_setting(db, db.main(), kCliBaseSetting);
    // A failed read and an unset value both fall through to the built-in base.
    if (value && *value) {
        auto base = http::normalize_base(**value);
        if (!base.empty()) return base;
    }
    return std::string(kDefaultCliBase);
}

Fallible<std::optional<quotas::GrokQuota>> fetch_quota(database::Database& db) {
    const auto path = auth_json_path();
    // This step and the next two answer an empty success, so a user without a login sees no error.
    if (!path) return std::optional<quotas::GrokQuota>();
    const auto text = core::read_file(*path);
    if (!text) return std::optional<quotas::GrokQuota>();
    const auto key = login_key(*text);
    if (!key) return std::optional<quotas::GrokQuota>();
    return quotas::fetch_grok_quota(*key, cli_base(db), proxies::outbound_proxy(db, kGrok));
}

}  // namespace tarnlex::tool_config::grok
