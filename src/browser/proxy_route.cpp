#include "browser/proxy_route.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "browser/tabs.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "database/settings.h"
#include "http/client.h"
#include "http/host_scope.h"
#include "ipc/events.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kLog = "tarnlex_lib::commands::browser";
constexpr auto kProxyConnectLimit = std::chrono::milliseconds(1200);
constexpr auto kPageProbeLimit = std::chrono::milliseconds(4000);

std::mutex g_proxy_sources_mu;
ProxySources g_proxy_sources;

std::mutex g_rebuilt_mu;
// Labels that have used up their rebuild; each stays until forget_proxy_rebuilds removes it.
std::set<std::string> g_rebuilt;

// Returns a copy so that slow probes and lookups run without the mutex. The copied shared pointer
// keeps the database alive if the sources are replaced meanwhile.
ProxySources proxy_sources() {
    std::lock_guard lock(g_proxy_sources_mu);
    return g_proxy_sources;
}

std::uint64_t now_secs(const ProxySources& s) { return s.now ? s.now() : unix_now_secs(); }

bool probe(const ProxySources& s, const std::string& url, const std::optional<std::string>& proxy) {
    return s.probe ? s.probe(url, proxy) : http_probe(url, proxy);
}

// No database, a failed read and an unset key all give nullopt, so callers fall back to their
// defaults.
std::optional<std::string> read_setting(const ProxySources& s, std::string_view key) {
    if (!s.db) return std::nullopt;
    auto value = database::get_setting(*s.db, s.db->read(), key);
    if (!value || !*value) return std::nullopt;
    return **value;
}

bool is_web_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

void remember(const std::string& host, bool use_proxy) {
    if (!host.empty()) set_proxy_pref(host, use_proxy);
}

void report_unreachable(const std::string& url, bool proxy_tried) {
    ipc::emit(kProxyUnreachableEvent, {{"url", url}, {"proxyTried", proxy_tried}});
    core::log::warn(kLog, "[browser] 已二次确认不可达（proxyTried={}）: {}", proxy_tried, url);
}

}  // namespace

void set_proxy_sources(ProxySources s) {
    std::lock_guard lock(g_proxy_sources_mu);
    g_proxy_sources = std::move(s);
}

// A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge one.
std::uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Other text is returned as it stands. decide_tab_proxy compares it with "never" and "always"
// only, so an unknown mode acts like "smart".
std::string proxy_mode() {
    auto mode = core::trim(read_setting(proxy_sources(), kProxyModeSetting).value_or(""));
    return mode.empty() ? "smart" : mode;
}

bool is_local_host(std::string_view raw) {
    const std::string host = core::trim(raw);
    if (host.empty() || http::host_scope(host) != http::HostScope::Public) return true;
    // A literal address that passed the scope test is public, so the resolver need not be asked.
    if (http::host_address(host)) return false;
    // A public-looking name may still lead inside: what the resolver answers decides, so the
    // proxy is never asked for a page on its own machine or network.
    auto s = proxy_sources();
    const auto addresses = s.resolve ? s.resolve(host) : http::resolve_host(host);
    // One inside address among several is enough. A name with no addresses counts as not local,
    // which leaves the proxy a chance to resolve it.
    return std::any_of(addresses.begin(), addresses.end(),
                       [](const std::string& a) { return http::address_scope(a) != http::HostScope::Public; });
}

bool proxy_pref_fresh(const nlohmann::json& entry, std::uint64_t now) {
    double t = 0;  // no number: learnt at 0, so stale
    if (entry.is_object())
        if (auto it = entry.find("t"); it != entry.end() && it->is_number()) t = std::max(0.0, it->get<double>());
    const auto n = static_cast<double>(now);
    // An entry learnt at 1000 is still fresh at 44199, where the difference is 43199, and stale at
    // 44200.
    return t >= n || n - t <= static_cast<double>(kProxyPrefFreshSecs);
}

nlohmann::json proxy_prefs() {
    auto text = read_setting(proxy_sources(), kProxyPrefsSetting);
    auto prefs = text ? core::parse_json(*text) : nlohmann::json();
    return prefs.is_object() ? prefs : nlohmann::json::object();
}

// Rewrites the whole stored object with this host's entry replaced and stamped with the current
// time. A failed write is ignored: it costs only the preferred order next time.
void set_proxy_pref(const std::string& host, bool use_proxy) {
    auto s = proxy_sources();
    if (!s.db) return;
    auto prefs = proxy_prefs();
    prefs[host] = {{"p", use_proxy}, {"t", now_secs(s)}};
    (void)database::set_setting(*s.db, s.db->main(), kProxyPrefsSetting, prefs.dump());
}

std::optional<std::string> proxy_reachable() {
    auto address = proxy_server_address();
    if (!address) return std::nullopt;
    std::string_view rest = *address;
    for (std::string_view scheme : {"http://", "https://"})
        if (rest.starts_with(scheme)) rest.remove_prefix(scheme.size());
    rest = core::trim_trailing_slashes(rest);
    // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:8080" gives
    // "[::1]" and "8080", and the brackets come off below because the resolver takes the bare
    // address. An address without a colon counts as unreachable.
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(rest.substr(0, colon)), port(rest.substr(colon + 1));
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::socket socket(io);
    bool connected = false;
    // The connection starts inside the resolver's handler, so the single run_for below limits
    // lookup and connection together. It returns early once both are done; at the limit, connected
    // is still false.
    resolver.async_resolve(host, port, [&](const boost::system::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        if (ec || results.empty()) return;
        asio::async_connect(socket, results, [&](const boost::system::error_code& e, const asio::ip::tcp::endpoint&) { connected = !e; });
    });
    io.run_for(kProxyConnectLimit);
    boost::system::error_code ignored;
    socket.close(ignored);
    if (!connected) return std::nullopt;
    return *address;
}

// A redirect or an error status still proves the route works. A proxy address that does not parse
// fails the probe, since going direct instead would say nothing about the proxy.
bool http_probe(const std::string& url, const std::optional<std::string>& proxy_url) {
    http::Request req;
    req.url = url;
    req.timeout = kPageProbeLimit;
    req.follow_redirects = false;
    if (proxy_url) {
        auto proxy = http::parse_proxy_url(*proxy_url);
        if (!proxy) return false;
        req.proxy = *proxy;
    }
    return http::send(req).has_value();
}

bool page_reachable(const std::string& url, const std::optional<std::string>& proxy_url) { return probe(proxy_sources(), url, proxy_url); }

ProxyDecision decide_tab_proxy(const std::string& url) {
    auto mode = proxy_mode();
    if (mode == "never") return {false, false};
    // The page is not probed in this mode; with the proxy down, the tab goes direct.
    if (mode == "always") return {proxy_reachable().has_value(), false};
    if (!is_web_url(url)) return {false, false};
    auto host = http::url_host(url);
    if (is_local_host(host)) return {false, false};
    auto proxy = proxy_reachable();
    // With no proxy there is no choice to make, so the page goes direct unprobed and is not
    // flagged.
    if (!proxy) return {false, false};
    auto s = proxy_sources();
    auto prefs = proxy_prefs();
    auto it = prefs.find(host);
    // A missing, stale or malformed entry means direct is tried first.
    bool prefer_proxy = it != prefs.end() && proxy_pref_fresh(*it, now_secs(s)) && it->is_object() && it->contains("p") &&
                        (*it)["p"].is_boolean() && (*it)["p"].get<bool>();
    // The route that worked last is tried first; the other one when it fails.
    for (bool through_proxy : {prefer_proxy, !prefer_proxy}) {
        if (!probe(s, url, through_proxy ? proxy : std::nullopt)) continue;
        // Stored even when the preference was right, which renews its twelve hours.
        remember(host, through_proxy);
        return {through_proxy, false};
    }
    // Nothing is stored when both routes fail, so an outage does not change the host's entry.
    return {false, true};
}

// Stops silently as soon as a route answers. The event's proxyTried is true only if the proxy
// accepted a connection and the page still failed through it; local hosts and a dead proxy report
// false.
void recheck_unreachable(const std::string& url) {
    if (!is_web_url(url)) return;
    auto s = proxy_sources();
    if (probe(s, url, std::nullopt)) return;
    if (is_local_host(http::url_host(url))) return report_unreachable(url, false);
    auto proxy = proxy_reachable();
    if (!proxy) return report_unreachable(url, false);
    if (probe(s, url, proxy)) return;
    report_unreachable(url, true);
}

void spawn_recheck_unreachable(std::string url) {
    std::thread([url = std::move(url)] { recheck_unreachable(url); }).detach();
}

// Test and insertion are one step under the lock, so of two callers with the same label only one
// gets true.
bool claim_proxy_rebuild(const std::string& label) {
    std::lock_guard lock(g_rebuilt_mu);
    return g_rebuilt.insert(label).second;
}

void forget_proxy_rebuilds(const std::vector<std::string>& labels) {
    std::lock_guard lock(g_rebuilt_mu);
    for (const auto& l : labels) g_rebuilt.erase(l);
}

}  // namespace tarnlex::browser
