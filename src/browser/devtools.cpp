/*
 * Opens and closes Chromium's DevTools for a tab and keeps the list of which tab is inspected by
 * which front-end. Opening starts a relay for the tab's page target, then adds a front-end tab
 * whose address names that relay. Closing takes the entry out of the shared map first and only
 * then stops the relay and closes the front-end's tab, with the mutex already released.
 */
#include "browser/devtools.h"

#include <atomic>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "browser/devtools_relay.h"
#include "browser/labels.h"
#include "browser/routes.h"
#include "browser/tabs.h"
#include "browser/views.h"
#include "core/log.h"
#include "core/say.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kDevtoolsLog = "tarnlex_lib::commands::browser";
// The front-end Chromium carries; its `ws` parameter names the socket it speaks DevTools on.
constexpr std::string_view kFrontEndPage = "devtools://devtools/bundled/devtools_app.html?ws=";

struct Opened {
    std::string front_end;
    std::shared_ptr<DevtoolsRelay> relay;
};

// Never destroyed: a view's keeper thread may report its page gone (and so end its developer
// tools) while the process exits, after the statics are gone.
struct DevtoolsRegistry {
    std::mutex mu;
    std::map<std::string, Opened> opened;  // inspected tab → its developer tools
};
DevtoolsRegistry& g_devtools = *new DevtoolsRegistry;
std::mutex& g_devtools_mu = g_devtools.mu;
auto& g_opened = g_devtools.opened;
// Starts at 1 and only grows, so labels run embed-devtools-1, embed-devtools-2 and are not reused
// while the process lives.
std::atomic<std::uint64_t> g_front_end_counter{1};

// Takes the developer tools the label belongs to (as either tab) out of the list.
std::optional<Opened> take(const std::string& label, std::string* inspected) {
    std::lock_guard lock(g_devtools_mu);
    for (auto it = g_opened.begin(); it != g_opened.end(); ++it) {
        // The map is keyed by the inspected tab only, so finding a front-end's label needs a scan.
        // With embed-a → embed-devtools-1, either label takes the same entry.
        if (it->first != label && it->second.front_end != label) continue;
        if (inspected) *inspected = it->first;
        auto opened = std::move(it->second);
        g_opened.erase(it);
        return opened;
    }
    return std::nullopt;
}

std::string no_live_view(const std::string& label) {
    return core::say("browser.no_live_view", "此标签页没有活的子 webview: {label}", {label});
}

Fallible<void> open_devtools(const std::string& label) {
    auto route = view_route(label);
    auto target = view_target_id(label);
    auto pipe = route ? Routes::instance().pipe(*route) : nullptr;
    // A view can go between the caller's check and these lookups, so a missing target or pipe gets
    // the same answer as a dead view.
    if (!target || !pipe) return std::unexpected(no_live_view(label));
    auto relay = TRY(DevtoolsRelay::start(CdpTarget{pipe, *target}));
    const auto front_end = fmt::format("{}{}", kDevtoolsLabelPrefix, g_front_end_counter.fetch_add(1));
    {
        std::lock_guard lock(g_devtools_mu);
        // Listed before the tab is added; if adding fails, the entry is taken out again and the
        // relay stopped, so no half-opened tools stay in the list.
        g_opened[label] = Opened{front_end, relay};
    }
    if (auto added = add_tab_beside(front_end, label, std::string(kFrontEndPage) + relay->front_end_address()); !added) {
        (void)take(label, nullptr);
        relay->stop();
        return std::unexpected(core::say("browser.devtools_unopened", "打开开发者工具失败: {reason}", {added.error()}));
    }
    core::log::info(kDevtoolsLog, "[browser] 打开 {} 的开发者工具（{}）", label, front_end);
    return {};
}

}  // namespace

Fallible<void> toggle_tab_devtools(const std::string& label) {
    if (auto refused = check_embed_label(label)) return std::unexpected(*refused);
    if (!view_alive(label)) return std::unexpected(no_live_view(label));
    // The lookup is by inspected tab only: toggling on a front-end's own tab goes on to open tools
    // for that front-end.
    if (auto front_end = devtools_front_end(label)) return close_tab(*front_end, true);
    return open_devtools(label);
}

void close_tab_devtools(const std::string& label) {
    // A front-end's tab may have developer tools of its own: both end.
    std::string inspected;
    // Each pass removes one entry, so the loop ends. If embed-devtools-1 inspects embed-a and is
    // itself inspected by embed-devtools-2, closing embed-devtools-1 takes both entries.
    while (auto opened = take(label, &inspected)) {
        opened->relay->stop();
        core::log::info(kDevtoolsLog, "[browser] 关闭 {} 的开发者工具（{}）", inspected, opened->front_end);
        // When the label is the front-end itself, closing its tab is left to the caller.
        if (label != opened->front_end) (void)close_tab(opened->front_end, false);
    }
}

std::vector<std::string> end_all_tab_devtools() {
    std::map<std::string, Opened> all;
    {
        std::lock_guard lock(g_devtools_mu);
        // The swap empties the shared list in one step, so the relays can be stopped without
        // holding the mutex.
        all.swap(g_opened);
    }
    std::vector<std::string> front_ends;
    for (auto& [inspected, opened] : all) {
        opened.relay->stop();
        front_ends.push_back(opened.front_end);
    }
    return front_ends;
}

std::optional<std::string> devtools_front_end(const std::string& label) {
    std::lock_guard lock(g_devtools_mu);
    auto it = g_opened.find(label);
    if (it == g_opened.end()) return std::nullopt;
    return it->second.front_end;
}

std::optional<std::uint16_t> devtools_relay_port(const std::string& label) {
    std::lock_guard lock(g_devtools_mu);
    auto it = g_opened.find(label);
    if (it == g_opened.end()) return std::nullopt;
    return it->second.relay->port();
}

}  // namespace tarnlex::browser
