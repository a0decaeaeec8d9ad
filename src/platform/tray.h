#pragma once
// The notification-area icon and its menu: a StatusNotifierItem (libayatana-appindicator) whose
// menu is a GTK menu exported over D-Bus. Menu entries are shared handles, changed on the main
// thread only. Where no tray host listens on the session bus the icon cannot be shown;
// tray_host_available() says so and callers keep the window reachable.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/session_bus.h"

namespace tarnlex::platform {

// Straight (not premultiplied) RGBA, 8 bits per channel, rows from the top, no padding.
struct RgbaImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

struct MenuEntry;   // a GTK menu item, separator or submenu item
using MenuEntryPtr = std::shared_ptr<MenuEntry>;
struct Menu;
using MenuPtr = std::shared_ptr<Menu>;

// An item with an id (reported on activation), a text, an enabled flag and an optional icon.
Fallible<MenuEntryPtr> make_menu_item(std::string id, std::string_view text, bool enabled, const RgbaImage* icon);
Fallible<MenuEntryPtr> make_check_item(std::string id, std::string_view text, bool enabled, bool checked);
Fallible<MenuEntryPtr> make_separator();
Fallible<MenuEntryPtr> make_submenu(std::string_view text, bool enabled, const std::vector<MenuEntryPtr>& children);
Fallible<MenuPtr> make_menu(const std::vector<MenuEntryPtr>& entries);

Fallible<void> set_entry_text(const MenuEntryPtr& entry, std::string_view text);
Fallible<void> set_entry_enabled(const MenuEntryPtr& entry, bool enabled);
Fallible<void> set_entry_checked(const MenuEntryPtr& entry, bool checked);
Fallible<void> set_entry_icon(const MenuEntryPtr& entry, const RgbaImage& icon);
bool entry_checked(const MenuEntryPtr& entry);
std::string entry_text(const MenuEntryPtr& entry);

struct TrayIcon;
using TrayIconPtr = std::shared_ptr<TrayIcon>;

struct TrayIconOptions {
    std::string id;
    std::string tooltip;
    RgbaImage image;
    MenuPtr menu;
    // The id of an activated menu item; runs on the main thread. StatusNotifierItem hosts open
    // the menu on a left click, so the menu is the icon's only handler.
    std::function<void(const std::string& id)> on_menu;
    // Once, on the main thread, when the session bus turns out to have no tray host (the icon
    // still appears if one starts later). The start never waits to find out.
    std::function<void()> on_no_host;
};

Fallible<TrayIconPtr> create_tray_icon(TrayIconOptions options);
Fallible<void> set_tray_menu(const TrayIconPtr& icon, const MenuPtr& menu);
Fallible<void> set_tray_image(const TrayIconPtr& icon, const RgbaImage& image);
Fallible<void> set_tray_tooltip(const TrayIconPtr& icon, std::string_view text);

// Whether a StatusNotifierWatcher owns its name on the session bus right now.
bool tray_host_present();
// Whether the icon is registered with a tray host (updated as hosts come and go).
bool tray_host_available();

}  // namespace tarnlex::platform
