/*
 * Carries the context menu of a tab from request to close. open_tab_menu keeps the payload as the
 * pending copy, makes sure the menu window exists and emits the data event; show_tab_menu then
 * sizes, places and shows that window. Closing hides it and emits the closed event with the label
 * taken from the pending copy, so the copy has to outlive the showing. The copy sits behind one
 * mutex and is replaced by the next open, not cleared on close.
 */
#include "browser/tab_menu.h"

#include <mutex>

#include "browser/labels.h"
#include "browser/windows.h"
#include "core/json_decode.h"
#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "ipc/events.h"

namespace tarnlex::browser {
namespace {

// Held just to copy g_pending in or out, never across a window call or an emit.
std::mutex g_pending_mu;
std::optional<TabMenuPayload> g_pending;

}  // namespace

constexpr auto fields_of(const TabMenuPayload*) {
    using T = TabMenuPayload;
    return std::tuple{core::field("childLabel", &T::childLabel), core::field("x", &T::x), core::field("y", &T::y),
                      core::field("pinned", &T::pinned), core::field("blank", &T::blank), core::field("dormant", &T::dormant),
                      core::field("hasOwner", &T::hasOwner), core::field("canCloseOthers", &T::canCloseOthers),
                      core::field("canCloseRight", &T::canCloseRight), core::field("canReopenClosed", &T::canReopenClosed)};
}

core::RecordType record_type(const TabMenuPayload*) { return core::record_type_of<TabMenuPayload>("TabMenuPayload"); }
void to_json(nlohmann::ordered_json& j, const TabMenuPayload& p) { j = core::record_json(p); }

// Reads the members by hand rather than through fields_of, so a new member has to be added in both
// places.
void from_json(const nlohmann::json& j, TabMenuPayload& p) {
    p.childLabel = core::field<std::string>(j, "childLabel");
    p.x = core::field<double>(j, "x");
    p.y = core::field<double>(j, "y");
    p.pinned = core::field<bool>(j, "pinned");
    p.blank = core::field<bool>(j, "blank");
    p.dormant = core::field<bool>(j, "dormant");
    p.hasOwner = core::field<bool>(j, "hasOwner");
    p.canCloseOthers = core::field<bool>(j, "canCloseOthers");
    p.canCloseRight = core::field<bool>(j, "canCloseRight");
    p.canReopenClosed = core::field<bool>(j, "canReopenClosed");
}

// Succeeds at once when the window is there, so it can be called ahead of time and again before
// each menu.
Fallible<void> ensure_tab_menu_window() {
    auto windows = browser_windows();
    if (!windows) return std::unexpected(core::say("browser.menu_uncreated", "创建菜单窗失败: {reason}", {core::say("browser.no_window_layer", "无窗口层")}));
    if (windows->exists(kMenuWindowLabel)) return {};
    if (auto notice = windows->runtime_notice()) return std::unexpected(*notice);
    if (auto created = windows->create_menu_window(); !created) return std::unexpected(core::say("browser.menu_uncreated", "创建菜单窗失败: {reason}", {created.error()}));
    return {};
}

Fallible<void> open_tab_menu(const TabMenuPayload& payload) {
    if (auto refused = check_embed_label(payload.childLabel)) return std::unexpected(*refused);
    {
        // Stored before the window is made and the event goes out, so a menu page that starts too
        // late for the event can still get the payload from pending_tab_menu. If making the window
        // fails, the payload stays pending.
        std::lock_guard lock(g_pending_mu);
        g_pending = payload;
    }
    TRY(ensure_tab_menu_window());
    nlohmann::ordered_json data = payload;
    ipc::emit(kTabMenuDataEvent, core::parse_json(core::dump_json(data)));
    return {};
}

std::optional<TabMenuPayload> pending_tab_menu() {
    std::lock_guard lock(g_pending_mu);
    return g_pending;
}

// Does not create the window: without an earlier ensure_tab_menu_window it fails. Size and
// position are set before show, so the menu does not appear with the bounds of its last use, and a
// failing step ends the call with the later ones undone.
Fallible<void> show_tab_menu(double x, double y, double width, double height) {
    auto windows = browser_windows();
    if (!windows || !windows->exists(kMenuWindowLabel)) return std::unexpected(core::say("browser.menu_missing", "菜单窗不存在"));
    if (auto r = windows->set_size(kMenuWindowLabel, width, height); !r) return std::unexpected(core::say("browser.menu_unsized", "设置菜单窗尺寸失败: {reason}", {r.error()}));
    if (auto r = windows->set_position(kMenuWindowLabel, x, y); !r) return std::unexpected(core::say("browser.menu_unplaced", "设置菜单窗位置失败: {reason}", {r.error()}));
    if (auto r = windows->show(kMenuWindowLabel); !r) return std::unexpected(core::say("browser.menu_unshown", "显示菜单窗失败: {reason}", {r.error()}));
    windows->focus(kMenuWindowLabel);
    return {};
}

void tab_menu_closed() {
    auto windows = browser_windows();
    if (!windows || !windows->exists(kMenuWindowLabel)) return;
    // Only a showing menu is closed, so an explicit close and the focus loss after it announce once.
    if (windows->visible(kMenuWindowLabel) != true) return;
    windows->hide(kMenuWindowLabel);
    // Stays JSON null when no menu was ever opened, so the event still carries the childLabel key.
    nlohmann::json label;
    if (auto pending = pending_tab_menu()) label = pending->childLabel;
    ipc::emit(kTabMenuClosedEvent, {{"childLabel", label}});
}

// The closed event goes out before the host window gets the focus. With focus_host the host is
// focused even if no menu was showing.
void close_tab_menu(bool focus_host) {
    tab_menu_closed();
    auto windows = browser_windows();
    if (focus_host && windows && windows->exists(kHostWindowLabel)) windows->focus(kHostWindowLabel);
}

}  // namespace tarnlex::browser
