#pragma once
// The tab context menu: the record of the tab under the menu, its one pending copy, and the menu
// window `preview-ext-menu` (created ahead, hidden between uses) that the menu page shows itself
// in. Each showing ends with exactly one `browser://tab-menu-closed`.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::browser {

inline constexpr std::string_view kTabMenuDataEvent = "browser://tab-menu-data";
inline constexpr std::string_view kTabMenuClosedEvent = "browser://tab-menu-closed";

struct TabMenuPayload {
    std::string childLabel;
    double x = 0, y = 0;
    bool pinned = false, blank = false, dormant = false, hasOwner = false;
    bool canCloseOthers = false, canCloseRight = false, canReopenClosed = false;
};
void to_json(nlohmann::ordered_json& j, const TabMenuPayload& p);
void from_json(const nlohmann::json& j, TabMenuPayload& p);

Fallible<void> ensure_tab_menu_window();
Fallible<void> open_tab_menu(const TabMenuPayload& payload);
std::optional<TabMenuPayload> pending_tab_menu();
Fallible<void> show_tab_menu(double x, double y, double width, double height);
// Hides a showing menu and announces the close; nothing when it is not showing.
void tab_menu_closed();
void close_tab_menu(bool focus_host);

}  // namespace tarnlex::browser
