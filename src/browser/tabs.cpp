/*
 * Keeps the ordered list of browser tabs with its active label, and makes views, routes, tunnels
 * and surfaces follow it. Most views come from activate_child, which chooses the route, gets its
 * browser pipe and creates the view; layout_tabs then places the active tab and parks the rest,
 * and emit_tabs_changed publishes the list. A tab is blank (no page yet), dormant (address kept
 * for waking) or live. Publishing prunes live tabs whose view is gone, so a tab meant to outlive
 * its view must be marked dormant. Tabs, owners, addresses, routes and surfaces each have their
 * own mutex.
 */
#include "browser/tabs.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/devices.h"
#include "browser/devtools.h"
#include "browser/emulation.h"
#include "browser/errors.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/proxy_route.h"
#include "browser/routes.h"
#include "browser/site_devices.h"
#include "browser/tunnels.h"
#include "browser/url.h"
#include "browser/views.h"
#include "browser/windows.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_json.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "http/client.h"
#include "ipc/events.h"
#include "platform/chromium.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kTabsLog = "tarnlex_lib::commands::browser";
// The size counts only when the host window cannot be measured; otherwise layout_tabs replaces it
// with the visible tab's size.
constexpr TabBounds kParkedFallback{kParkedPosition, kParkedPosition, 1200, 800};
// The host window is opened by the front-end; a new tab waits for it this many times 200 ms.
constexpr int kHostWaits = 25;
constexpr auto kHostWaitStep = std::chrono::milliseconds(200);
constexpr auto kDeviceReapplyDelay = std::chrono::milliseconds(700);

// Guards g_tabs and g_active together. It is not recursive, and prune, collect_tabs,
// emit_tabs_changed and layout_tabs all take it, so they must be called with it released.
std::mutex g_tabs_mu;
std::vector<BrowserTab> g_tabs;
std::optional<std::string> g_active;
std::atomic<std::uint64_t> g_label_counter{1};

std::mutex g_owner_mu;
std::map<std::string, TabOwnerRecord> g_owners;

std::mutex g_url_mu;
std::map<std::string, std::string> g_urls;

// Guards both route maps and also g_proxy_server further down. Closing a tab leaves its entries in
// the maps, so a label found there need not belong to a listed tab.
std::mutex g_routes_mu;
std::map<std::string, bool> g_proxy_routes;  // label → view created on the proxy route
std::map<std::string, Route> g_view_routes;  // label → the route its view was last created on

std::mutex g_surfaces_mu;
std::shared_ptr<TabSurfaces> g_surfaces;

bool core_trim_empty(std::string_view text) { return core::trim(text).empty(); }

// Hands out a shared pointer, so callers use the surfaces without the lock, and a replaced object
// lives until its last user is done.
std::shared_ptr<TabSurfaces> surfaces() {
    std::lock_guard lock(g_surfaces_mu);
    return g_surfaces;
}

// Blocks the calling thread for up to about 5 seconds: host_exists is asked 26 times with 25
// sleeps between. Without installed surfaces it fails at once.
bool wait_host() {
    auto s = surfaces();
    if (!s) return false;
    for (int i = 0;; ++i) {
        if (s->host_exists()) return true;
        if (i == kHostWaits) return false;
        std::this_thread::sleep_for(kHostWaitStep);
    }
}

// A tab that is gone takes its device state with it.
void forget_device(const std::string& label) {
    stop_emulation_keeper(label);
    set_tab_device_mode(label, std::nullopt);
    mark_explicit_desktop(label, false);
}

// Keeps blank, dormant and live tabs; moves the active label to the last tab when it is gone.
void prune() {
    auto live = view_labels();
    std::set<std::string> alive(live.begin(), live.end());
    std::lock_guard lock(g_tabs_mu);
    std::erase_if(g_tabs, [&](const BrowserTab& t) {
        bool drop = !t.blank && !t.dormant && !alive.contains(t.childLabel);
        // Runs with g_tabs_mu held, so nothing that forget_device calls may take that mutex.
        if (drop) forget_device(t.childLabel);
        return drop;
    });
    bool active_ok = g_active && std::any_of(g_tabs.begin(), g_tabs.end(), [](const BrowserTab& t) { return t.childLabel == *g_active; });
    if (!active_ok) g_active = g_tabs.empty() ? std::nullopt : std::optional<std::string>(g_tabs.back().childLabel);
}


std::function<std::optional<std::string>()> g_proxy_server;

}  // namespace

std::optional<std::string> proxy_server_address() {
    // The source is copied under the lock and called after it is released, so a slow source does
    // not hold up route lookups and may itself use the route maps.
    std::function<std::optional<std::string>()> source;
    {
        std::lock_guard lock(g_routes_mu);
        source = g_proxy_server;
    }
    return source ? source() : std::nullopt;
}

namespace {

// Builds the browser command line arguments for a route. Direct gives none, and so does a proxy or
// tunnel route whose address or record is missing.
std::vector<std::string> route_arguments(Route route, const std::string& label) {
    if (route.kind == RouteKind::Proxy) {
        if (auto server = proxy_server_address())
            return {fmt::format("--proxy-server={}", *server), "--proxy-bypass-list=<local>;localhost;127.0.0.1"};
        return {};
    }
    if (route.kind == RouteKind::Tunnel) {
        // The tunnel's browser goes through the local SOCKS port. Chromium normally keeps loopback
        // addresses off a proxy; the <-loopback> rule lifts that, so localhost in such a tab is
        // reached through the tunnel too.
        if (auto t = find_tunnel_entry(label))
            return {fmt::format("--proxy-server=socks5://127.0.0.1:{}", t->socks_port), "--proxy-bypass-list=<-loopback>"};
    }
    return {};
}

// A new view gets its stored device back once its page has started, and is probed for a phone site.
void after_view_created(const std::string& label) {
    if (tab_device_mode(label)) {
        std::thread([label] {
            std::this_thread::sleep_for(kDeviceReapplyDelay);
            // Everything is read again after the sleep, because the tab may have been closed or
            // its device mode cleared or changed in the meantime.
            auto mode = tab_device_mode(label);
            auto s = surfaces();
            if (!mode || !s || !view_alive(label)) return;
            std::string ignored;
            (void)start_emulation_keeper(s->host_size(&ignored), label, *mode);
        }).detach();
    }
    start_mobile_autodetect(label);
}

// Creates the tab's view on its route: the tunnel record's slot, else proxy when proxied, else direct.
Fallible<void> activate_child(const std::string& label, const std::string& raw_url, bool proxied) {
    auto url = TRY(normalize_url(raw_url));
    Route route{proxied ? RouteKind::Proxy : RouteKind::Direct};
    // A tunnel record outranks the proxied argument, so set_up_tunnel has to come before this call
    // for a tab that is to use a remote host.
    auto tunnel = find_tunnel_entry(label);
    if (tunnel) {
        route = Route{RouteKind::Tunnel, tunnel->slot};
        core::log::info(kTabsLog, "[browser] {} 建窗：经远程主机 {} 出网（SOCKS 127.0.0.1:{}）", label, tunnel->host, tunnel->socks_port);
    }
    auto pipe = TRY(Routes::instance().ensure(route, route_arguments(route, label)));
    if (auto notice = runtime_change_notice(route)) return std::unexpected(*notice);
    auto s = surfaces();
    // This text remains when no surfaces are installed, as host_size then never runs to replace
    // it.
    std::string size_error = "no host window";
    // The measured size is not used here; the read serves as a check, so no view is created
    // without a host window that can hold it.
    if (!s || !s->host_size(&size_error)) return std::unexpected(core::say("browser.host_size_unread", "读宿主窗尺寸失败: {reason}", {size_error}));
    // The flag is written before create_view, so a lookup during creation sees the new route, and
    // the former state is kept for undoing it. If a tab recorded on the proxy fails to open
    // directly, its flag goes back to true. A label with no earlier flag is erased again, so
    // has_recorded_route stays false and the next wake decides afresh.
    std::optional<bool> previous;
    {
        std::lock_guard lock(g_routes_mu);
        if (auto it = g_proxy_routes.find(label); it != g_proxy_routes.end()) previous = it->second;
        g_proxy_routes[label] = route.kind == RouteKind::Proxy;
    }
    if (auto created = create_view({label, url, route, pipe}); !created) {
        std::lock_guard lock(g_routes_mu);
        if (previous) g_proxy_routes[label] = *previous;
        else g_proxy_routes.erase(label);
        return std::unexpected(core::say("browser.view_uncreated", "add_child 失败: {reason}", {created.error()}));
    }
    {
        std::lock_guard lock(g_routes_mu);
        // Recorded after success, so it still names the route of the previous view when creation
        // fails.
        g_view_routes[label] = route;
    }
    // A tab being added is not in the list yet: the address is stored and announced here, and
    // add_tab picks it up through noted_url.
    note_panel_url(label, url);
    after_view_created(label);
    return {};
}

// The route of a new view for url: the caller's choice, else the proxy decision (an unreachable
// page is confirmed in the background).
bool choose_proxy(const std::string& url, std::optional<bool> forced) {
    if (forced) return *forced;
    auto normal = normalize_url(url);
    // An address that cannot be normalized counts as direct; activate_child normalizes it again
    // and reports the error.
    if (!normal) return false;
    auto decision = decide_tab_proxy(*normal);
    if (decision.unreachable) spawn_recheck_unreachable(*normal);
    return decision.use_proxy;
}

// Tells a label recorded as direct from one with no record, which route_of would both report as
// Direct.
bool has_recorded_route(const std::string& label) {
    std::lock_guard lock(g_routes_mu);
    return g_proxy_routes.contains(label);
}

void remove_owner(const std::string& label) {
    std::lock_guard lock(g_owner_mu);
    g_owners.erase(label);
}

}  // namespace

constexpr auto fields_of(const BrowserTab*) {
    using T = BrowserTab;
    return std::tuple{core::field("childLabel", &T::childLabel), core::field("url", &T::url),
                      core::field("title", &T::title), core::field("ownerSessionId", &T::ownerSessionId),
                      core::field("blank", &T::blank), core::field("dormant", &T::dormant),
                      core::field("pinned", &T::pinned), core::field("tunnelHost", &T::tunnelHost)};
}

core::RecordType record_type(const BrowserTab*) { return core::record_type_of<BrowserTab>("BrowserTab"); }
void to_json(nlohmann::ordered_json& j, const BrowserTab& t) {
    j = core::record_json(t);
}

constexpr auto fields_of(const BrowserTabsDto*) {
    using T = BrowserTabsDto;
    return std::tuple{core::field("tabs", &T::tabs), core::field("active", &T::active)};
}

core::RecordType record_type(const BrowserTabsDto*) { return core::record_type_of<BrowserTabsDto>("BrowserTabsDto"); }
void to_json(nlohmann::ordered_json& j, const BrowserTabsDto& d) {
    j = core::record_json(d);
}

void set_tab_surfaces(std::shared_ptr<TabSurfaces> s) {
    std::lock_guard lock(g_surfaces_mu);
    g_surfaces = std::move(s);
}

std::shared_ptr<TabSurfaces> tab_surfaces() { return surfaces(); }

void set_proxy_server_source(std::function<std::optional<std::string>()> source) {
    std::lock_guard lock(g_routes_mu);
    g_proxy_server = std::move(source);
}

// Prunes before copying, so merely asking for the list can drop tabs and move the active label.
// List and active label are copied under one lock and therefore match.
BrowserTabsDto collect_tabs() {
    prune();
    std::lock_guard lock(g_tabs_mu);
    return {g_tabs, g_active};
}

void emit_tabs_changed() {
    nlohmann::ordered_json payload = collect_tabs();
    // The ordered JSON goes through text to become the type that parse_json returns, which is what
    // emit is given.
    ipc::emit(kTabsChangedEvent, core::parse_json(core::dump_json(payload)));
}

void register_tab_entry(const std::string& label, std::optional<std::string> owner) {
    std::lock_guard lock(g_owner_mu);
    // Replaces an older record under the same label whole, so shares granted to an earlier tab do
    // not pass to the new one.
    g_owners[label] = TabOwnerRecord{std::move(owner), {}, false};
}

std::optional<TabOwnerRecord> tab_owner(const std::string& label) {
    std::lock_guard lock(g_owner_mu);
    auto it = g_owners.find(label);
    if (it == g_owners.end()) return std::nullopt;
    return it->second;
}

// Adds one session, or everybody, to those a tab is shared with; nothing here takes a share back.
Fallible<void> share_tab(const std::string& label, const std::optional<std::string>& caller, const std::string& target) {
    std::lock_guard lock(g_owner_mu);
    auto it = g_owners.find(label);
    if (it == g_owners.end()) return std::unexpected(fmt::format("[notfound] 面板不存在或已关闭: {}", label));
    auto& entry = it->second;
    // With owner s1, a call from s2 or from no session is denied. A tab without an owner can be
    // shared by any caller.
    if (entry.owner && (!caller || *caller != *entry.owner))
        return std::unexpected(fmt::format("[denied] 只有面板归属会话可设置共享: {}", label));
    // The word all is a marker, not a session id. Naming the same session twice leaves one entry.
    if (target == "all") entry.shared_with_everyone = true;
    else if (std::find(entry.shared_with.begin(), entry.shared_with.end(), target) == entry.shared_with.end())
        entry.shared_with.push_back(target);
    return {};
}

// Takes in an address reported for a label and spreads it to the address map, the url event and
// the tab list. The two mutexes are taken one after the other, and both events go out with neither
// held, since emit_tabs_changed locks the list itself.
void note_panel_url(const std::string& label, const std::string& address) {
    const auto url = listed_url(address);
    if (url.empty()) return;
    {
        std::lock_guard lock(g_url_mu);
        auto& stored = g_urls[label];
        // A repeated report ends here and causes neither event.
        if (stored == url) return;
        stored = url;
    }
    ipc::emit(kUrlEvent, {{"label", label}, {"url", url}});
    bool changed = false;
    {
        std::lock_guard lock(g_tabs_mu);
        for (auto& t : g_tabs) {
            // A label that is not listed changes nothing here, so just the url event has gone out
            // for it.
            if (t.childLabel != label) continue;
            if (t.url != url) {
                t.url = url;
                changed = true;
            }
            break;
        }
    }
    if (changed) emit_tabs_changed();
}

void forget_panel_url(const std::string& label) {
    std::lock_guard lock(g_url_mu);
    g_urls.erase(label);
}

std::optional<std::string> noted_url(const std::string& label) {
    std::lock_guard lock(g_url_mu);
    auto it = g_urls.find(label);
    if (it == g_urls.end()) return std::nullopt;
    return it->second;
}

Route route_of(const std::string& label) {
    // The tunnel record is asked first because activate_child stores false in g_proxy_routes for a
    // tunnelled tab, which alone would read as Direct. A label without any record is Direct as
    // well.
    if (auto t = find_tunnel_entry(label)) return Route{RouteKind::Tunnel, t->slot};
    std::lock_guard lock(g_routes_mu);
    auto it = g_proxy_routes.find(label);
    return Route{it != g_proxy_routes.end() && it->second ? RouteKind::Proxy : RouteKind::Direct};
}

namespace {
// A tab turns dormant before its ended view is dropped, so for a moment a dead browser's view is
// still listed: only a view whose browser answers is woken in place.
bool view_answers(const std::string& label) {
    auto route = view_route(label);
    return route && list_page_targets(Routes::instance().pipe(*route)).has_value();
}
}  // namespace

// Puts the active tab into the visible area and moves the other tabs that have a view off-screen.
// The labels are copied first, so the surfaces are called without the tab lock. An active label
// that is empty or not listed parks them all.
void layout_tabs(const std::string& active, bool focus) {
    auto s = surfaces();
    if (!s) return;
    std::vector<std::string> labels;
    {
        std::lock_guard lock(g_tabs_mu);
        for (const auto& t : g_tabs) labels.push_back(t.childLabel);
    }
    std::string ignored;
    // When the size cannot be read, the active tab is not moved, but the others are still parked,
    // with the fallback size.
    auto size = s->host_size(&ignored);
    for (const auto& label : labels) {
        if (!view_alive(label)) continue;
        auto mode = tab_device_mode(label);
        std::optional<TabBounds> bounds;
        if (size) bounds = tab_bounds(*size, mode);
        if (label == active) {
            if (bounds) s->place(label, *bounds, focus);
            if (mode) update_emulation(label, emulation_metrics(size, *mode));
        } else {
            // A parked tab keeps the size it would have when visible, so switching tabs alone does
            // not make its page lay itself out again.
            auto parked = kParkedFallback;
            if (bounds) {
                parked.width = bounds->width;
                parked.height = bounds->height;
            }
            s->place(label, parked, false);
        }
    }
}

Fallible<std::string> add_tab(const AddTabRequest& request) {
    // The steps run in a lambda so that every early return, those of TRY included, reaches the
    // failure record below it.
    auto result = [&]() -> Fallible<std::string> {
        if (!wait_host()) return std::unexpected(core::say("browser.host_not_ready", "会话浏览器宿主窗未就绪"));
        // Drops tabs whose view is gone first, so a forced label that such a tab still held is
        // free again.
        prune();
        std::string label;
        if (request.forceChildLabel) {
            if (auto refused = check_forced_label(*request.forceChildLabel)) return std::unexpected(*refused);
            label = *request.forceChildLabel;
            std::lock_guard lock(g_tabs_mu);
            // Another tab's records (owner, buffers, files) would be taken over.
            if (std::any_of(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == label; }))
                return std::unexpected(core::say("browser.label_taken", "标签名已被占用: {label}", {label}));
        } else {
            label = fmt::format("embed-ext-{}", g_label_counter.fetch_add(1));
        }
        auto s = surfaces();
        // The host is out of sight while the tab is built and is put behind the main window near
        // the end.
        if (request.background && request.reposition && s) s->hide_host();
        bool tunnelled = false;
        if (request.remoteHostId) {
            // Set up even for a blank tab: it gets no view now, but a later load_url finds the
            // tunnel record and opens the page through it.
            TRY(set_up_tunnel(label, *request.remoteHostId));
            tunnelled = true;
        }
        bool blank = core_trim_empty(request.url);
        if (!blank) {
            // A tab on a remote host skips the proxy decision, since its route is the tunnel.
            bool proxied = !request.remoteHostId && choose_proxy(request.url, request.forceProxy);
            (void)mobile_first_guess(label, request.url, request.ownerSessionId);
            if (auto created = activate_child(label, request.url, proxied); !created) {
                // A failed tab keeps no tunnel slot or record: four such failures would lock out all tunnels.
                if (tunnelled) release_tunnel(label);
                forget_device(label);
                return std::unexpected(created.error());
            }
        }
        // Registered before the tab is listed, so whoever finds the tab in the list also finds its
        // owner.
        register_tab_entry(label, request.ownerSessionId);
        {
            std::lock_guard lock(g_tabs_mu);
            BrowserTab t;
            t.childLabel = label;
            // activate_child has noted the normalized address by now; the text of the request is
            // the fallback when none was noted.
            t.url = blank ? "" : noted_url(label).value_or(request.url);
            // A title read before this record existed found no tab to name.
            t.title = view_title(label).value_or("");
            t.ownerSessionId = request.ownerSessionId;
            t.tunnelHost = request.remoteHostId;
            t.blank = blank;
            g_tabs.push_back(std::move(t));
            // A background tab becomes the active one too; it differs in getting no keyboard focus
            // and in the host going behind the main window.
            g_active = label;
        }
        layout_tabs(label, !request.background);
        if (request.background && s) s->park_host_behind_main(request.reposition);
        emit_tabs_changed();
        core::log::info(kTabsLog, "[browser] 新开 tab {} → {}", label, blank ? std::string("(blank 新标签页)") : request.url);
        return label;
    }();
    // Just a forced label is passed on; for a generated one the record has no label.
    if (!result) {
        auto split = split_error_kind(result.error());
        record_tool_failure("browser_add_tab", request.forceChildLabel, split.kind, split.message);
    }
    return result;
}

// Opens a tab next to an existing one, on the direct route and with the address as given. Unlike
// activate_child it does not normalize or note the address, and it neither reapplies a device nor
// probes for a phone site.
Fallible<void> add_tab_beside(const std::string& label, const std::string& beside, const std::string& url) {
    if (!wait_host()) return std::unexpected(core::say("browser.host_not_ready", "会话浏览器宿主窗未就绪"));
    const Route route{RouteKind::Direct};
    auto pipe = TRY(Routes::instance().ensure(route, route_arguments(route, label)));
    if (auto notice = runtime_change_notice(route)) return std::unexpected(*notice);
    if (auto created = create_view({label, url, route, pipe}); !created)
        return std::unexpected(core::say("browser.view_uncreated", "add_child 失败: {reason}", {created.error()}));
    {
        std::lock_guard lock(g_routes_mu);
        g_proxy_routes[label] = false;
        g_view_routes[label] = route;
    }
    // The new tab inherits the owner of the tab beside it, or has none when that tab is no longer
    // listed.
    std::optional<std::string> owner;
    {
        std::lock_guard lock(g_tabs_mu);
        if (auto it = std::find_if(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == beside; }); it != g_tabs.end())
            owner = it->ownerSessionId;
    }
    register_tab_entry(label, owner);
    {
        std::lock_guard lock(g_tabs_mu);
        BrowserTab t;
        t.childLabel = label;
        t.url = listed_url(url);
        t.title = view_title(label).value_or("");
        t.ownerSessionId = owner;
        // Looked up again because the lock was released since the owner was read. If the neighbour
        // is gone, the new tab goes to the end. With A and B pinned and C not, a tab opened beside
        // A is inserted between B and C.
        auto at = std::find_if(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == beside; });
        if (at != g_tabs.end()) ++at;
        // Pinned tabs stay in front.
        while (at != g_tabs.end() && at->pinned) ++at;
        g_tabs.insert(at, std::move(t));
        g_active = label;
    }
    layout_tabs(label, true);
    emit_tabs_changed();
    return {};
}

// Makes a listed tab the active one and wakes it first if it sleeps. The active label changes
// after a successful wake, so a failed one leaves the tab dormant and the previous tab active, and
// the call can be repeated.
Fallible<void> activate_tab(const std::string& label) {
    if (auto refused = check_embed_label(label)) return std::unexpected(*refused);
    prune();
    std::string url;
    bool blank = false, dormant = false;
    {
        std::lock_guard lock(g_tabs_mu);
        auto it = std::find_if(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == label; });
        if (it == g_tabs.end()) return std::unexpected(core::say("browser.tab_missing", "tab 不存在: {label}", {label}));
        url = it->url;
        blank = it->blank;
        dormant = it->dormant;
    }
    if (!wait_host()) return std::unexpected(core::say("browser.host_missing", "会话浏览器宿主窗不存在"));
    if (dormant && !blank) {
        // Searches by label each time, because the list may have changed while the lock was free.
        // It can turn blank on but never off.
        auto set_flags = [&](bool to_blank) {
            std::lock_guard lock(g_tabs_mu);
            for (auto& t : g_tabs)
                if (t.childLabel == label) {
                    t.dormant = false;
                    t.blank = t.blank || to_blank;
                }
        };
        if (core_trim_empty(url)) {
            // Without an address there is nothing to reload, so the sleeper becomes a blank tab.
            set_flags(true);
        } else if (view_alive(label) && view_answers(label)) {
            set_flags(false);
        } else {
            // A view of a dead browser may still be registered under this label and has to go
            // before a new one is created.
            close_view(label);
            // A tab opened before goes back to its recorded route, so one that was rebuilt on the
            // proxy wakes on the proxy. The proxy decision is made for tabs without a record. For
            // a tunnelled tab this gives false, and activate_child chooses the tunnel itself.
            bool proxied = has_recorded_route(label) ? route_of(label).kind == RouteKind::Proxy : choose_proxy(url, std::nullopt);
            TRY(activate_child(label, url, proxied));
            set_flags(false);
            core::log::info(kTabsLog, "[browser] 唤醒休眠 tab {} → {}", label, url);
        }
    }
    {
        std::lock_guard lock(g_tabs_mu);
        g_active = label;
    }
    layout_tabs(label, true);
    emit_tabs_changed();
    return {};
}

// Tears down whatever hangs on the label and then takes the tab off the list. A label that is not
// listed still succeeds, so the call can be repeated. focus says whether the tab that becomes
// visible gets the keyboard.
Fallible<void> close_tab(const std::string& label, bool focus) {
    if (auto refused = check_embed_label(label)) return std::unexpected(*refused);
    close_tab_devtools(label);
    close_view(label);
    forget_device(label);
    if (auto s = surfaces()) s->forget(label);
    remove_owner(label);
    forget_panel_url(label);
    release_tunnel(label);
    bool empty = false;
    std::optional<std::string> active;
    {
        std::lock_guard lock(g_tabs_mu);
        auto it = std::find_if(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == label; });
        // The tab may be missing already, since a prune on another thread can drop it once its
        // view is closed; prune has then chosen the active label.
        if (it != g_tabs.end()) {
            auto index = static_cast<std::size_t>(it - g_tabs.begin());
            bool was_active = g_active == label;
            g_tabs.erase(it);
            // The left neighbour takes over, or the new first tab when the first was closed: with
            // A, B and C, closing an active B activates A, and closing an active A activates B.
            // Closing an inactive tab leaves the active label alone.
            if (g_tabs.empty()) g_active.reset();
            else if (was_active) g_active = g_tabs[index == 0 ? 0 : index - 1].childLabel;
        }
        empty = g_tabs.empty();
        active = g_active;
    }
    auto s = surfaces();
    if (s && s->host_exists() && active) layout_tabs(*active, focus);
    emit_tabs_changed();
    // The host window goes with its last tab, after the empty list has been announced.
    if (empty && s) s->close_host();
    core::log::info(kTabsLog, "[browser] 关闭 tab {}", label);
    return {};
}

Fallible<void> pin_tab(const std::string& label, bool pinned) {
    if (auto refused = check_embed_label(label)) return std::unexpected(*refused);
    {
        std::lock_guard lock(g_tabs_mu);
        auto it = std::find_if(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == label; });
        if (it == g_tabs.end()) return std::unexpected(core::say("browser.tab_missing", "tab 不存在: {label}", {label}));
        it->pinned = pinned;
        // Pinned tabs come first and the order within each group is kept: pinning C in A, B, C
        // gives C, A, B. Unpinning does not restore the old place; C then stays in front.
        std::stable_sort(g_tabs.begin(), g_tabs.end(), [](const BrowserTab& a, const BrowserTab& b) { return a.pinned && !b.pinned; });
    }
    emit_tabs_changed();
    return {};
}

Fallible<void> reposition_active() {
    if (!surfaces() || !surfaces()->host_exists()) return std::unexpected(core::say("browser.host_missing", "会话浏览器宿主窗不存在"));
    std::optional<std::string> active;
    {
        std::lock_guard lock(g_tabs_mu);
        active = g_active;
    }
    // Having no active tab counts as success, with nothing to lay out.
    if (active) layout_tabs(*active, false);
    return {};
}

void relayout_tab(const std::string& label) {
    if (!view_alive(label)) return;
    std::optional<std::string> active;
    {
        std::lock_guard lock(g_tabs_mu);
        active = g_active;
    }
    // The label just decides whether there is anything to do; the layout covers all tabs, and
    // without an active one they are all parked.
    layout_tabs(active.value_or(""), false);
}

// Navigates a live view in place, on the route it already has. A tab without a view gets a new
// one, with the proxy decision made again for this address. Unlike add_tab it does not wait for
// the host window but fails when there is none.
Fallible<void> load_url(const std::string& label, const std::string& url) {
    auto result = [&]() -> Fallible<void> {
        if (auto refused = check_embed_label(label)) return std::unexpected(*refused);
        if (view_alive(label)) {
            auto normal = TRY(normalize_url(url));
            // The address goes into the script as a JavaScript string literal, so quotes in it do
            // not end the string.
            return eval_in_target(label, "try{location.assign(" + js_string_literal(normal) + ");}catch(e){}");
        }
        auto s = surfaces();
        if (!s || !s->host_exists()) return std::unexpected(core::say("browser.host_missing", "会话浏览器宿主窗不存在"));
        std::optional<std::string> owner;
        {
            std::lock_guard lock(g_tabs_mu);
            auto it = std::find_if(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == label; });
            if (it != g_tabs.end()) owner = it->ownerSessionId;
        }
        bool proxied = choose_proxy(url, std::nullopt);
        (void)mobile_first_guess(label, url, owner);
        // On failure the flags below are not reached, so a blank tab stays blank and a dormant one
        // stays dormant.
        TRY(activate_child(label, url, proxied));
        {
            std::lock_guard lock(g_tabs_mu);
            auto it = std::find_if(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == label; });
            if (it != g_tabs.end()) {
                it->blank = false;
                it->dormant = false;
                it->url = url;
            }
            g_active = label;
        }
        layout_tabs(label, true);
        emit_tabs_changed();
        core::log::info(kTabsLog, "[browser] 物化 blank tab {} → {}", label, url);
        return {};
    }();
    if (!result) {
        auto split = split_error_kind(result.error());
        record_tool_failure("browser_load_url", label, split.kind, split.message);
    }
    return result;
}

void park_behind_main(bool reposition) {
    if (auto s = surfaces()) s->park_host_behind_main(reposition);
}

namespace {
// Turns the live tabs that affected picks into dormant ones; their labels.
template <class Pred>
std::vector<std::string> make_dormant(Pred affected) {
    std::vector<std::string> labels;
    std::lock_guard lock(g_tabs_mu);
    for (auto& t : g_tabs) {
        if (t.blank || t.dormant || !affected(t)) continue;
        t.dormant = true;
        labels.push_back(t.childLabel);
    }
    return labels;
}
}  // namespace

// Decides whether a tab whose page failed to load is rebuilt on the proxy route. It probes the
// network and sleeps, so it is meant for a thread of its own, which spawn_proxy_decide gives it.
void proxy_decide(const std::string& label) {
    if (proxy_mode() == "never") return;
    bool on_proxy = false;
    {
        std::lock_guard lock(g_routes_mu);
        if (auto it = g_proxy_routes.find(label); it != g_proxy_routes.end()) on_proxy = it->second;
    }
    std::string url;
    std::optional<std::string> active;
    {
        std::lock_guard lock(g_tabs_mu);
        auto it = std::find_if(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == label; });
        if (it == g_tabs.end()) return;
        url = it->url;
        active = g_active;
    }
    if (url.empty()) return;
    auto host = http::url_host(url);
    // For a local address, a tab already on the proxy, or a proxy that cannot be reached, a
    // rebuild would not help, so just the unreachable mark is checked again.
    if (is_local_host(host) || on_proxy || !proxy_reachable()) return recheck_unreachable(url);
    // The claim stops a page that also fails on the proxy from being rebuilt over and over;
    // on_host_destroyed gives the claims back.
    if (!claim_proxy_rebuild(label)) return;
    if (page_reachable(url, std::nullopt)) return;  // the failure was passing
    auto s = surfaces();
    if (!s || !s->host_exists()) return;
    close_view(label);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (auto created = activate_child(label, url, true); !created) {
        core::log::warn(kTabsLog, "[browser] 代理重建 tab {} 失败: {}", label, created.error());
        // Without a view the next prune would drop the tab: it sleeps until woken instead.
        if (!make_dormant([&](const BrowserTab& t) { return t.childLabel == label; }).empty()) emit_tabs_changed();
        return;
    }
    // The host is remembered as needing the proxy only once the rebuilt view exists, so a failed
    // rebuild does not affect later tabs.
    if (!host.empty()) set_proxy_pref(host, true);
    if (active == label) layout_tabs(label, false);
    core::log::info(kTabsLog, "[browser] 主文档直连失败 → 已带代理重建 tab {} → {}", label, url);
}

void spawn_proxy_decide(const std::string& label) {
    // The caller returns at once, which matters because this is started from the view failure
    // handler.
    std::thread([label] { proxy_decide(label); }).detach();
}

// Puts the tabs to sleep when their window is gone, so that each can be reopened from its address.
// Developer tools tabs are removed instead of put to sleep.
void on_host_destroyed() {
    if (auto s = surfaces()) s->close_menu();
    // Developer tools end with the window they show in: a front-end woken later would find no relay.
    for (const auto& front_end : end_all_tab_devtools()) {
        remove_owner(front_end);
        std::lock_guard lock(g_tabs_mu);
        std::erase_if(g_tabs, [&](const BrowserTab& t) { return t.childLabel == front_end; });
    }
    // Comes before the views are closed: a prune triggered by a closing view would otherwise drop
    // the tabs.
    auto dormant = make_dormant([](const BrowserTab&) { return true; });
    for (const auto& label : view_labels())
        if (is_embed_label(label)) close_view(label);
    if (dormant.empty()) return;
    // A woken tab may be rebuilt on the proxy route once more.
    forget_proxy_rebuilds(dormant);
    core::log::info(kTabsLog, "[browser] 宿主窗已关闭，{} 个 tab 转入休眠（点终端 chip 可按原网址唤醒）", dormant.size());
    emit_tabs_changed();
}

// Puts the tabs of an exited browser to sleep, leaving those on other routes alone.
void on_route_dead(Route route) {
    std::set<std::string> on_route;
    {
        std::lock_guard lock(g_routes_mu);
        // The labels are copied so that the lock is free for the calls below, such as close_tab,
        // which do far more than look up routes.
        for (const auto& [label, r] : g_view_routes)
            if (r == route) on_route.insert(label);
    }
    // Developer tools on a dead route, or of a page on it, end: a front-end woken later would find no relay.
    for (const auto& label : on_route) {
        close_tab_devtools(label);
        // Route records outlast their tabs, so a label found on the route may have been closed
        // long ago.
        bool listed = false;
        {
            std::lock_guard lock(g_tabs_mu);
            listed = std::any_of(g_tabs.begin(), g_tabs.end(), [&](const BrowserTab& t) { return t.childLabel == label; });
        }
        // Closed before the rest turn dormant, so a developer tools tab is not left in the list as
        // a sleeper.
        if (listed && label.starts_with(kDevtoolsLabelPrefix)) (void)close_tab(label, false);
    }
    auto n = make_dormant([&](const BrowserTab& t) { return on_route.contains(t.childLabel); }).size();
    if (n == 0) return;
    core::log::warn(kTabsLog, "[browser] {} 路由的浏览器已退出，{} 个 tab 转入休眠", route_name(route), n);
    emit_tabs_changed();
}

void install_tab_handlers() {
    // A view that ends while its route still runs (the page crashed or was closed) is pruned; a
    // dead route turns its tabs dormant before their views are reported gone.
    Routes::instance().set_dead_route_handler([](Route r) { on_route_dead(r); });
    // The first handler settles whether the tab sleeps, and the second publishes the list. Its
    // emit prunes, so a tab that the first left live disappears there, while one made dormant
    // stays.
    set_view_gone_handlers(
        [](const std::string& label) {
            // Copied out under the lock, because asking the browser for its pages may take a
            // while.
            Route route;
            {
                std::lock_guard lock(g_routes_mu);
                auto it = g_view_routes.find(label);
                if (it == g_view_routes.end()) return;
                route = it->second;
            }
            // The page went with its browser when the route's browser no longer answers.
            if (!list_page_targets(Routes::instance().pipe(route))) {
                auto n = make_dormant([&](const BrowserTab& t) { return t.childLabel == label; }).size();
                if (n > 0) core::log::warn(kTabsLog, "[browser] {} 路由的浏览器已退出，tab {} 转入休眠", route_name(route), label);
            }
        },
        [](const std::string& label) {
            close_tab_devtools(label);
            emit_tabs_changed();
        });
    set_view_url_handler([](const std::string& label, const std::string& url) { note_panel_url(label, url); });
    set_view_title_handler([](const std::string& label, const std::string& title) {
        bool changed = false;
        {
            // A title for a tab that is not listed yet is dropped here; add_tab and add_tab_beside
            // read it through view_title when they make the record. An unchanged title causes no
            // event.
            std::lock_guard lock(g_tabs_mu);
            for (auto& t : g_tabs)
                if (t.childLabel == label && t.title != title) {
                    t.title = title;
                    changed = true;
                }
        }
        if (changed) emit_tabs_changed();
    });
    set_main_document_failure_handler([](const std::string& label) {
        if (is_embed_label(label)) spawn_proxy_decide(label);
    });
}

}  // namespace tarnlex::browser
