#pragma once
// Which route a tab takes, direct or through the outbound proxy: decided per page by real
// connections (a TCP connection to the proxy, a GET of the page), remembered per host for twelve
// hours in `browser.proxyPrefs`, and governed by `browser.proxyMode` ("smart", "always",
// "never"). A page that fails both ways is confirmed in the background and told to the front-end
// with `browser://proxy-unreachable`.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace tarnlex::browser {

inline constexpr std::string_view kProxyUnreachableEvent = "browser://proxy-unreachable";
inline constexpr std::string_view kProxyModeSetting = "browser.proxyMode";
inline constexpr std::string_view kProxyPrefsSetting = "browser.proxyPrefs";
// A remembered route is used while it is younger than twelve hours.
inline constexpr std::uint64_t kProxyPrefFreshSecs = 43199;

// A GET of url (through the proxy when one is given): any response counts, failures do not.
using PageProbe = std::function<bool(const std::string& url, const std::optional<std::string>& proxy_url)>;

struct ProxySources {
    std::shared_ptr<database::Database> db;  // the two settings; none reads as unset
    std::function<std::uint64_t()> now;      // whole seconds since 1970; unix_now_secs when empty
    PageProbe probe;                         // http_probe when empty
    // The addresses a name resolves to; http::resolve_host when empty.
    std::function<std::vector<std::string>(const std::string& host)> resolve;
};
void set_proxy_sources(ProxySources sources);

std::uint64_t unix_now_secs();
// The trimmed mode, "smart" when unset or empty.
std::string proxy_mode();
// True for an empty host, a loopback, unspecified or private address in any spelling, a local
// name (http::host_scope), and a name the resolver answers with such an address.
bool is_local_host(std::string_view host);
// An entry {p, t} learnt at most 43,199 s before now (or in the future).
bool proxy_pref_fresh(const nlohmann::json& entry, std::uint64_t now);
void set_proxy_pref(const std::string& host, bool use_proxy);
// The stored per-host entries (an empty object when unset or not an object).
nlohmann::json proxy_prefs();

// The proxy address ("http://host:port") when one is configured and a TCP connection to it
// succeeds within 1.2 s.
std::optional<std::string> proxy_reachable();
// One GET with a 4-second limit, no redirects followed.
bool http_probe(const std::string& url, const std::optional<std::string>& proxy_url);

// The page probe of the sources (http_probe unless a test set another).
bool page_reachable(const std::string& url, const std::optional<std::string>& proxy_url);

struct ProxyDecision {
    bool use_proxy = false;
    bool unreachable = false;  // the caller starts the background confirmation
};
ProxyDecision decide_tab_proxy(const std::string& url);
// Confirms a page unreachable both ways; emits the event and logs when it is.
void recheck_unreachable(const std::string& url);
void spawn_recheck_unreachable(std::string url);

// A tab is rebuilt on the proxy route at most once until it turns dormant: true for the first
// claim of a label.
bool claim_proxy_rebuild(const std::string& label);
void forget_proxy_rebuilds(const std::vector<std::string>& labels);

}  // namespace tarnlex::browser
