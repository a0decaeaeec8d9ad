#pragma once
// The proxy variables handed to child processes: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, their
// lower-case twins and NO_PROXY/no_proxy, from the settings and the tool's active profile.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/child_env.h"
#include "core/error.h"
#include "database/settings.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::proxies {

using ProxyEnv = core::EnvMap;

// What the launch rule reads of the tool's active API profile.
struct ProfileProxyInfo {
    std::string base_url;
    bool use_proxy = false;
};

// The tools that keep the proxy for other hosts when their profile's own endpoint goes direct:
// "grok", "pi", "claude-code", "codex", "antigravity".
bool tool_takes_proxy_env(std::string_view tool_id);

// The six proxy variables set to the proxy URL, and NO_PROXY/no_proxy to network.proxyNoProxy
// exactly as stored when it is not empty; empty when there is no proxy URL.
ProxyEnv proxy_env_vars(const database::SettingPairs& settings);

// The launch rule: no profile follows the tool's switch; a profile that uses the proxy gets it;
// one that does not gets it only for a tool of the fixed list whose switch is on, with the
// profile's API host added to NO_PROXY.
ProxyEnv child_proxy_env(std::string_view tool_id, const std::optional<ProfileProxyInfo>& profile,
                         const database::SettingPairs& settings);

// The host of a base URL as NO_PROXY names it: no scheme, user, port, path, query or fragment;
// an IPv6 address without its brackets. Empty when there is none.
std::string api_host_of(std::string_view base_url);
// Adds the base URL's host to NO_PROXY and no_proxy unless it is there already (any letter
// case, blanks around the entries ignored); nothing when env is empty or the host is.
void add_no_proxy_host(ProxyEnv& env, std::string_view base_url);

// The variables for starting the tool: its active local profile and the settings read now.
// Never fails: a read failure gives an empty map.
ProxyEnv tool_launch_proxy_env(database::Database& db, std::string_view tool_id);

// get_proxy_env: the same, except that a profile without the proxy of a tool outside the fixed
// list answers empty before the settings are read. Read failures as their text.
Fallible<ProxyEnv> proxy_env_for_tool(database::Database& db, std::string_view tool_id);

// What the official login's proxy switch shows for a tool: whether it starts on, and the variables.
struct LoginProxy {
    bool default_enabled = false;
    ProxyEnv proxy_env;
    bool has_proxy_config = false;
};
nlohmann::ordered_json to_json(const LoginProxy& proxy);
Fallible<LoginProxy> official_login_proxy(database::Database& db, std::string_view tool_id);

// True when the application's own environment sets HTTP_PROXY, http_proxy, HTTPS_PROXY,
// https_proxy, ALL_PROXY or all_proxy to something that is not blank.
bool has_ambient_proxy_env();

}  // namespace tarnlex::proxies
