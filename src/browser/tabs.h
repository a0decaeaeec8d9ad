#pragma once
// The tab registry and the tab commands: one ordered list of tabs and the active label, each
// change announced with `browser://tabs-changed` carrying the whole list.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/route_plan.h"
#include "browser/surfaces.h"
#include "core/error.h"

namespace tarnlex::browser {

inline constexpr std::string_view kTabsChangedEvent = "browser://tabs-changed";
inline constexpr std::string_view kUrlEvent = "embed://url";

struct BrowserTab {
    std::string childLabel;
    std::string url;
    std::string title;
    std::optional<std::string> ownerSessionId;
    bool blank = false;
    bool dormant = false;
    bool pinned = false;
    std::optional<std::string> tunnelHost;
};
void to_json(nlohmann::ordered_json& j, const BrowserTab& t);

struct BrowserTabsDto {
    std::vector<BrowserTab> tabs;
    std::optional<std::string> active;
};
void to_json(nlohmann::ordered_json& j, const BrowserTabsDto& d);

struct AddTabRequest {
    std::string url;
    std::optional<std::string> ownerSessionId;
    std::optional<std::string> forceChildLabel;
    bool background = false;
    bool reposition = false;
    std::optional<bool> forceProxy;
    std::optional<std::string> remoteHostId;
};

// The surfaces of the application (the desktop shell sets them at start; tests a fake).
void set_tab_surfaces(std::shared_ptr<TabSurfaces> surfaces);
std::shared_ptr<TabSurfaces> tab_surfaces();

// The proxy address of proxied tabs ("http://host:port"), none without settings.
void set_proxy_server_source(std::function<std::optional<std::string>()> source);
std::optional<std::string> proxy_server_address();

Fallible<std::string> add_tab(const AddTabRequest& request);
// A tab of the application's own beside another (after it, owned as it is, made active), its
// view on the direct route at url; the list names its address as listed_url() gives it.
Fallible<void> add_tab_beside(const std::string& label, const std::string& beside, const std::string& url);
Fallible<void> activate_tab(const std::string& label);
Fallible<void> close_tab(const std::string& label, bool focus);
Fallible<void> pin_tab(const std::string& label, bool pinned);
BrowserTabsDto collect_tabs();
void emit_tabs_changed();
// Shows the active tab and parks the others (the layout of the host window).
void layout_tabs(const std::string& active, bool focus);
Fallible<void> reposition_active();
// Lays one tab out again (its device frame may have changed); nothing when it has no view.
void relayout_tab(const std::string& label);
// Loads a URL into a tab: a tab with a view is navigated; a blank one gets its view (device
// guess first) and becomes the active tab.
Fallible<void> load_url(const std::string& label, const std::string& url);
void park_behind_main(bool reposition);

// The owner of a tab an agent opened (the MCP host's access rule reads it).
struct TabOwnerRecord {
    std::optional<std::string> owner;
    std::vector<std::string> shared_with;
    bool shared_with_everyone = false;
};
void register_tab_entry(const std::string& label, std::optional<std::string> owner);
std::optional<TabOwnerRecord> tab_owner(const std::string& label);
// Widens a tab's sharing: "all" (exactly) shares it with every session, any other text adds that
// session. Only the owner may share an owned tab; an unowned one anyone. Errors carry their kind tag.
Fallible<void> share_tab(const std::string& label, const std::optional<std::string>& caller, const std::string& target);

// Stores the URL noted for a label; announces `embed://url` and the list when it changed.
void note_panel_url(const std::string& label, const std::string& url);
void forget_panel_url(const std::string& label);
// The URL noted last for a label.
std::optional<std::string> noted_url(const std::string& label);

// The host window was destroyed: live tabs turn dormant (one event, one log line).
void on_host_destroyed();
// The tab's page failed to load for a network reason: a tab reached directly is rebuilt on the
// proxy route when that works (once until it turns dormant); a page failing both ways is told.
void proxy_decide(const std::string& label);
void spawn_proxy_decide(const std::string& label);
// The route of these tabs ended: they turn dormant, to be woken on their stored URL.
void on_route_dead(Route route);

// The route a tab's view would use (tunnel record, then proxy record, then direct).
Route route_of(const std::string& label);

// Called once: wires the views' and routes' reports into the registry.
void install_tab_handlers();

}  // namespace tarnlex::browser
