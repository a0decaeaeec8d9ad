/*
 * Works out the proxy environment variables a tool's child process gets. The database entry points
 * load the settings and the active local profile and hand them to child_proxy_env, which weighs
 * the profile's own choice against the tool's switch. proxy_env_vars then builds the map, and
 * add_no_proxy_host may exempt the profile's API host. An empty ProxyEnv means that no proxy
 * variables are added.
 */
#include "proxies/proxy_env.h"

#include <array>
#include <cstdlib>

#include "api_config/profile_store.h"
#include "core/agent_tools.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "database/database.h"
#include "proxies/network_proxy.h"

namespace tarnlex::proxies {
namespace {

// Tools that still get the proxy when their profile declines it, with the profile's API host
// exempted; any other tool then gets no variables.
constexpr std::array<std::string_view, 5> kToolsKeepingProxy = {core::kGrok, core::kPi, core::kClaudeCode, core::kCodex,
                                                                    core::kAntigravity};
constexpr std::array<std::string_view, 6> kProxyVarNames = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                            "http_proxy", "https_proxy", "all_proxy"};

const std::string* find_env_setting(const database::SettingPairs& settings, std::string_view key) {
    for (const auto& [k, v] : settings)
        if (k == key) return &v;
    return nullptr;
}

// The active local profile's part of the rule; a read failure counts as no profile.
std::optional<ProfileProxyInfo> local_profile_info(database::Database& db, std::string_view tool_id) {
    auto profile = api_config::active_profile_for_tool(db, tool_id, api_config::kLocalWorkspace);
    // The first test catches a failed read, the second a tool without an active profile.
    if (!profile || !*profile) return std::nullopt;
    return ProfileProxyInfo{(*profile)->base_url, (*profile)->use_proxy};
}

}  // namespace

bool tool_takes_proxy_env(std::string_view tool_id) {
    for (auto id : kToolsKeepingProxy)
        if (id == tool_id) return true;
    return false;
}

ProxyEnv proxy_env_vars(const database::SettingPairs& settings) {
    ProxyEnv env;
    const auto url = proxy_url(read_proxy_settings(settings));
    if (!url) return env;
    // Both spellings are set because programs differ in which one they read.
    for (auto name : kProxyVarNames) env[std::string(name)] = *url;
    if (const std::string* no_proxy = find_env_setting(settings, "network.proxyNoProxy"); no_proxy && !no_proxy->empty()) {
        env["NO_PROXY"] = *no_proxy;
        env["no_proxy"] = *no_proxy;
    }
    return env;
}

// The bare host, without user, port or brackets: me@host:8443/v1 gives host, and me@[::1]:8443/v1
// gives ::1. An unclosed bracket gives an empty string.
std::string api_host_of(std::string_view base_url) {
    std::string_view rest = base_url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // The path goes first, so that an "@" or ":" in it is not taken for the end of the user part
    // or the start of a port.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

void add_no_proxy_host(ProxyEnv& env, std::string_view base_url) {
    const std::string host = api_host_of(base_url);
    // An empty map stays empty: without a proxy there is nothing to exempt a host from.
    if (host.empty() || env.empty()) return;
    const auto existing_it = env.find("NO_PROXY");
    const std::string existing = existing_it == env.end() ? std::string() : existing_it->second;
    std::size_t start = 0;
    // Compares whole entries, trimmed and without regard to ASCII case, so "example.com" does not
    // count as "api.example.com". The `<=` lets an empty list or a trailing comma yield one last
    // empty piece, after which the loop breaks.
    while (start <= existing.size()) {
        const auto comma = existing.find(',', start);
        const auto piece = existing.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (core::ascii_lower(core::trim_unicode(piece)) == core::ascii_lower(host)) return;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string value;
    if (core::trim_unicode(existing).empty()) {
        value = host;
    } else {
        // Trailing commas are dropped before joining: "a,b," becomes "a,b,host", with no empty
        // entry between.
        value = existing;
        while (!value.empty() && value.back() == ',') value.pop_back();
        value += "," + host;
    }
    env["NO_PROXY"] = value;
    env["no_proxy"] = value;
}

// Without a profile the tool's switch alone decides. A profile that asks for the proxy gets it
// even with the switch off. One that declines it gets variables only if the tool is in
// kToolsKeepingProxy and its switch is on, and then its API host bypasses the proxy.
ProxyEnv child_proxy_env(std::string_view tool_id, const std::optional<ProfileProxyInfo>& profile,
                         const database::SettingPairs& settings) {
    if (!profile) return proxy_enabled_for(settings, tool_id) ? proxy_env_vars(settings) : ProxyEnv{};
    if (profile->use_proxy) return proxy_env_vars(settings);
    if (!tool_takes_proxy_env(tool_id) || !proxy_enabled_for(settings, tool_id)) return {};
    ProxyEnv env = proxy_env_vars(settings);
    add_no_proxy_host(env, profile->base_url);
    return env;
}

// Never reports an error: a failed profile read leaves the decision to the switch, and failed
// settings give an empty map. proxy_env_for_tool passes both failures on instead.
ProxyEnv tool_launch_proxy_env(database::Database& db, std::string_view tool_id) {
    const auto profile = local_profile_info(db, tool_id);
    auto settings = database::get_all_settings(db, db.main());
    if (!settings) return {};
    return child_proxy_env(tool_id, profile, *settings);
}

Fallible<ProxyEnv> proxy_env_for_tool(database::Database& db, std::string_view tool_id) {
    const auto profile = TRY_MSG(api_config::active_profile_for_tool(db, tool_id, api_config::kLocalWorkspace));
    std::optional<ProfileProxyInfo> info;
    if (profile) info = ProfileProxyInfo{profile->base_url, profile->use_proxy};
    // child_proxy_env would also return an empty map here; leaving early means a settings failure
    // cannot turn that answer into an error.
    if (info && !info->use_proxy && !tool_takes_proxy_env(tool_id)) return ProxyEnv{};
    const auto settings = TRY_MSG(database::get_all_settings(db, db.main()));
    return child_proxy_env(tool_id, info, settings);
}

constexpr auto fields_of(const LoginProxy*) {
    using R = LoginProxy;
    return std::tuple{core::field("defaultEnabled", &R::default_enabled), core::field("proxyEnv", &R::proxy_env),
                      core::field("hasProxyConfig", &R::has_proxy_config)};
}
nlohmann::ordered_json to_json(const LoginProxy& proxy) { return core::record_json(proxy); }
core::RecordType record_type(const LoginProxy*) { return core::record_type_of<LoginProxy>("LoginProxy"); }

Fallible<LoginProxy> official_login_proxy(database::Database& db, std::string_view tool_id) {
    const auto settings = TRY_MSG(database::get_all_settings(db, db.main()));
    // The variables are built whatever the switch says; its state travels beside them as a
    // separate value.
    ProxyEnv env = proxy_env_vars(settings);
    // Taken before env is moved into the result.
    const bool configured = !env.empty();
    return LoginProxy{proxy_enabled_for(settings, tool_id), std::move(env), configured};
}

// One usable variable is enough; a value that is blank or not valid UTF-8 counts as unset.
bool has_ambient_proxy_env() {
    for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        const char* value = std::getenv(name);
        if (value && core::is_valid_utf8(value) && !core::trim_unicode(value).empty()) return true;
    }
    return false;
}

}  // namespace tarnlex::proxies
