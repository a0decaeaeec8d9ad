/*
 * Wraps GTK menu items and menus in shared handles and shows them through an indicator that is
 * created late. create_tray_icon saves the picture as a PNG, installs the click handler and starts
 * a bus-name watch; the indicator is built when that watch reports a host. Until then the tray
 * setters only store values, afterwards they also update the live indicator. Clicks travel from
 * the id stored on the widget to the one global handler, so they do nothing before an icon exists.
 * The indicator's connection signal feeds the flag behind tray_host_available.
 */
#include "platform/tray.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <utility>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/say.h"
#include "platform/gtk_internal.h"
#include "platform/limits.h"

namespace tarnlex::platform {

// Keeps a GTK item alive independently of the menu it sits in.
struct MenuEntry {
    GtkWidget* widget = nullptr;   // owned reference
    std::string id;
    bool separator = false;
    // Guards the casts to GtkCheckMenuItem in set_entry_checked and entry_checked.
    bool check = false;
    GtkWidget* submenu = nullptr;  // owned by widget
    // Drops this handle's reference only; a menu containing the widget holds its own.
    ~MenuEntry() {
        if (widget) g_object_unref(widget);
    }
};

struct Menu {
    GtkWidget* widget = nullptr;   // owned reference
    std::vector<MenuEntryPtr> entries;
    ~Menu() {
        if (widget) g_object_unref(widget);
    }
};

// Without a tray host the indicator would fall back to a GtkStatusIcon, which no Wayland desktop
// shows (and which asserts there): the indicator is made only once a host is on the bus, with the
// menu, picture and title the icon has by then.
struct TrayIcon {
    // Null until a host has appeared, so each use has to test it.
    AppIndicator* indicator = nullptr;
    std::string id;
    std::string title;
    MenuPtr menu;
    // The PNG on disk that the indicator names; set_tray_image replaces and deletes it.
    std::filesystem::path image_file;
    std::function<void(const std::string&)> on_menu;
    // Emptied when it is called, so it runs at most once.
    std::function<void()> on_no_host;
    // Id of the running name watch, 0 once a host has been found.
    guint host_watch = 0;
};

namespace {

constexpr std::string_view kTrayAppindicatorLogTarget = "tarnlex_lib::platform";
// Atomic, so tray_host_available can be read off the main thread.
std::atomic<bool> g_tray_connected{false};
// The one tray icon's menu handler; items exist before the icon does.
std::function<void(const std::string&)>* g_menu_handler = nullptr;

// Takes the id from the widget rather than from a MenuEntry, so a click still works after the
// handle is gone.
void on_item_activate(GtkMenuItem* item, gpointer) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarnlex-id"));
    if (id && g_menu_handler && *g_menu_handler) (*g_menu_handler)(id);
}

// Returns a new reference the caller must release, or null unless the buffer holds exactly width *
// height * 4 bytes: a 16 x 16 image needs 1024. The cast keeps that product from being computed in
// int.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return nullptr;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's image. The
    // pixbuf holds its own reference to the bytes, which is why this one is dropped right after.
    auto* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                              image.width * 4);
    g_bytes_unref(bytes);
    return pb;
}

// Last step of the item makers. Sinking the floating reference makes the handle an owner whatever
// later happens to the menu. An empty id connects no handler, so separators and submenu items
// report no activation.
MenuEntryPtr own(GtkWidget* widget, std::string id) {
    auto e = std::make_shared<MenuEntry>();
    e->widget = GTK_WIDGET(g_object_ref_sink(widget));
    e->id = std::move(id);
    if (!e->id.empty()) {
        // The widget owns this copy of the id and frees it when it goes away.
        g_object_set_data_full(G_OBJECT(widget), "tarnlex-id", g_strdup(e->id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), nullptr);
    }
    // GTK 3 widgets start hidden, and a hidden item would be missing from the menu.
    gtk_widget_show(widget);
    return e;
}

// Shared check of the entry setters. Separators are refused along with null handles; submenu items
// pass.
Fallible<void> need_entry(const MenuEntryPtr& entry) {
    if (!entry || !entry->widget || entry->separator) return std::unexpected(core::say("tray.item_invalid", "菜单项无效"));
    return {};
}

// Hosts cache icons by name, so every image gets a file name of its own.
Fallible<std::filesystem::path> write_icon_file(const RgbaImage& image) {
    // Process 812 writes icon-812-0.png, then icon-812-1.png; the process id keeps two running
    // instances apart.
    static std::atomic<unsigned> counter{0};
    auto dir = TRY(core::private_temp_subdir("tray"));
    GdkPixbuf* pb = pixbuf_of(image);
    if (!pb) return std::unexpected(core::say("tray.image_size_invalid", "托盘图像尺寸无效"));
    auto path = dir / fmt::format("icon-{}-{}.png", ::getpid(), counter++);
    GError* err = nullptr;
    // The closing null ends the list of PNG options, which is read as varargs.
    bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
        std::string message = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return std::unexpected(message);
    }
    return path;
}

// Availability follows the indicator's own registration, not the mere presence of a host on the
// bus.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    g_tray_connected = connected != FALSE;
    core::log::info(kTrayAppindicatorLogTarget, "[tray] 托盘宿主{}", connected ? "已连接" : "已断开");
}

}  // namespace

// An icon of invalid size is left out and the item is still made, whereas set_entry_icon reports
// it as an error.
Fallible<MenuEntryPtr> make_menu_item(std::string id, std::string_view text, bool enabled, const RgbaImage* icon) {
    // A string_view need not end in a null byte, which GTK expects.
    std::string label(text);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* item = gtk_image_menu_item_new_with_label(label.c_str());
    if (icon) {
        if (GdkPixbuf* pb = pixbuf_of(*icon)) {
            gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pb));
            // Without this GTK may hide the picture, depending on its menu-images setting.
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
            g_object_unref(pb);
        }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_set_sensitive(item, enabled);
    return own(item, std::move(id));
}

Fallible<MenuEntryPtr> make_check_item(std::string id, std::string_view text, bool enabled, bool checked) {
    std::string label(text);
    GtkWidget* item = gtk_check_menu_item_new_with_label(label.c_str());
    // Done before own connects the handler, so the initial state is not reported as a click.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    gtk_widget_set_sensitive(item, enabled);
    auto e = own(item, std::move(id));
    e->check = true;
    return e;
}

Fallible<MenuEntryPtr> make_separator() {
    auto e = own(gtk_separator_menu_item_new(), {});
    e->separator = true;
    return e;
}

Fallible<MenuEntryPtr> make_submenu(std::string_view text, bool enabled, const std::vector<MenuEntryPtr>& children) {
    std::string label(text);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* item = gtk_image_menu_item_new_with_label(label.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    GtkWidget* sub = gtk_menu_new();
    for (auto& c : children) {
        if (!c || !c->widget) return std::unexpected(core::say("tray.subitem_invalid", "子菜单项无效"));
        // A GTK widget has one parent, so an entry can sit in only one menu at a time.
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), c->widget);
    }
    // The item takes over the submenu, so the handle stores a plain pointer to it.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    gtk_widget_set_sensitive(item, enabled);
    auto e = own(item, {});
    e->submenu = sub;
    return e;
}

Fallible<MenuPtr> make_menu(const std::vector<MenuEntryPtr>& entries) {
    auto m = std::make_shared<Menu>();
    // The handle's own reference keeps the menu alive when the indicator switches to another one.
    m->widget = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (auto& e : entries) {
        if (!e || !e->widget) return std::unexpected(core::say("tray.item_invalid", "菜单项无效"));
        gtk_menu_shell_append(GTK_MENU_SHELL(m->widget), e->widget);
    }
    m->entries = entries;
    gtk_widget_show(m->widget);
    return m;
}

Fallible<void> set_entry_text(const MenuEntryPtr& entry, std::string_view text) {
    if (auto ok = need_entry(entry); !ok) return ok;
    gtk_menu_item_set_label(GTK_MENU_ITEM(entry->widget), std::string(text).c_str());
    return {};
}

Fallible<void> set_entry_enabled(const MenuEntryPtr& entry, bool enabled) {
    if (auto ok = need_entry(entry); !ok) return ok;
    gtk_widget_set_sensitive(entry->widget, enabled);
    return {};
}

Fallible<void> set_entry_checked(const MenuEntryPtr& entry, bool checked) {
    if (auto ok = need_entry(entry); !ok) return ok;
    // Also protects the cast below, since plain items are not GtkCheckMenuItems.
    if (!entry->check) return std::unexpected(core::say("tray.not_checkable", "不是勾选项"));
    // GTK's set_active activates the item as a click does: the handler is held back, so a change
    // made here never reads as the user's choice (which would present the window, and under a
    // display without a window manager wait for it forever).
    g_signal_handlers_block_by_func(entry->widget, reinterpret_cast<gpointer>(on_item_activate), nullptr);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget), checked);
    // Blocks are counted, so each needs its unblock, or the user's later clicks on this item would
    // go unheard.
    g_signal_handlers_unblock_by_func(entry->widget, reinterpret_cast<gpointer>(on_item_activate), nullptr);
    return {};
}

Fallible<void> set_entry_icon(const MenuEntryPtr& entry, const RgbaImage& icon) {
    if (auto ok = need_entry(entry); !ok) return ok;
    // Check items stop here, while submenu items can take an icon. Testing before the pixbuf is
    // made leaves nothing to release.
    if (!GTK_IS_IMAGE_MENU_ITEM(entry->widget)) return std::unexpected(core::say("tray.item_without_icon", "该菜单项不能带图标"));
    GdkPixbuf* pb = pixbuf_of(icon);
    if (!pb) return std::unexpected(core::say("tray.item_icon_size_invalid", "菜单图标尺寸无效"));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(entry->widget), gtk_image_new_from_pixbuf(pb));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(entry->widget), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pb);
    return {};
}

// Null handles and items that are not check items read as unchecked.
bool entry_checked(const MenuEntryPtr& entry) {
    return entry && entry->check && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry->widget));
}

std::string entry_text(const MenuEntryPtr& entry) {
    if (!entry || entry->separator) return {};
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(entry->widget));
    return label ? label : "";
}


namespace {

void make_indicator(TrayIcon& icon) {
    icon.indicator = app_indicator_new(icon.id.c_str(), icon.image_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon.indicator) {
        core::log::warn(kTrayAppindicatorLogTarget, "[tray] 无法创建托盘图标");
        return;
    }
    // Connected before the menu and status are set, so a registration they set off is not missed.
    g_signal_connect(icon.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), nullptr);
    app_indicator_set_title(icon.indicator, icon.title.c_str());
    app_indicator_set_menu(icon.indicator, GTK_MENU(icon.menu->widget));
    app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Runs on the main loop once the watcher name has an owner, possibly right after the watch starts.
// The watch then ends, as the indicator follows later host changes itself.
void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* icon = static_cast<TrayIcon*>(data);
    g_bus_unwatch_name(icon->host_watch);
    icon->host_watch = 0;
    if (!icon->indicator) make_indicator(*icon);
}

// GLib also calls this at the start when the name has no owner or the bus cannot be reached, which
// is how a missing host is noticed. The callback is moved out before it runs, so a repeated call
// finds it empty.
void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* icon = static_cast<TrayIcon*>(data);
    if (auto told = std::exchange(icon->on_no_host, nullptr)) told();
}

}  // namespace

Fallible<TrayIconPtr> create_tray_icon(TrayIconOptions options) {
    auto file = write_icon_file(options.image);
    if (!file) return std::unexpected(core::say("tray.icon_unwritten", "写入托盘图标失败: {cause}", {file.error()}));
    if (!options.menu) return std::unexpected(core::say("tray.menu_missing", "托盘菜单缺失"));
    auto icon = std::make_shared<TrayIcon>();
    icon->on_menu = std::move(options.on_menu);
    // There is a single handler pointer, so creating another icon would redirect the clicks of
    // existing items too.
    g_menu_handler = &icon->on_menu;   // the icon lives for the process
    icon->id = options.id;
    icon->title = options.tooltip;
    icon->image_file = *file;
    icon->menu = options.menu;
    icon->on_no_host = std::move(options.on_no_host);
    // The host is looked for without waiting: the watch says on the main loop whether one owns
    // its name, now or later. The icon lives for the process, so the watch may hold it bare.
    icon->host_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                        on_host_appeared, on_host_vanished, icon.get(), nullptr);
    // Success means the watch is running, not that an icon is visible yet.
    return icon;
}

Fallible<void> set_tray_menu(const TrayIconPtr& icon, const MenuPtr& menu) {
    if (!icon) return std::unexpected(core::say("tray.icon_missing", "托盘图标不存在"));
    if (!menu) return std::unexpected(core::say("tray.menu_missing", "托盘菜单缺失"));
    // The indicator switches while icon->menu still holds the old menu; the assignment below may
    // release it.
    if (icon->indicator) app_indicator_set_menu(icon->indicator, GTK_MENU(menu->widget));
    icon->menu = menu;
    return {};
}

Fallible<void> set_tray_image(const TrayIconPtr& icon, const RgbaImage& image) {
    if (!icon) return std::unexpected(core::say("tray.icon_missing", "托盘图标不存在"));
    auto file = TRY(write_icon_file(image));
    // The new file is shown before the old one is removed, so the indicator is not left naming a
    // deleted picture.
    if (icon->indicator) app_indicator_set_icon_full(icon->indicator, file.c_str(), "Tarnlex");
    std::error_code ec;
    // The error code is ignored: a leftover file does not affect the icon.
    std::filesystem::remove(icon->image_file, ec);
    icon->image_file = file;
    return {};
}

Fallible<void> set_tray_tooltip(const TrayIconPtr& icon, std::string_view text) {
    if (!icon) return std::unexpected(core::say("tray.icon_missing", "托盘图标不存在"));
    // StatusNotifierItem hosts show the title where other trays show a tooltip.
    icon->title = std::string(text);
    if (icon->indicator) app_indicator_set_title(icon->indicator, icon->title.c_str());
    return {};
}

// Asks the bus and blocks for the answer, up to the call timeout, where tray_host_available only
// reads a flag. A failed connection or call counts as no host.
bool tray_host_present() {
    if (!session_bus_configured()) return false;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return false;
    }
    // NameHasOwner only looks the name up and does not start a service. A failed call gives a null
    // reply and sets err, so present stays false.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, &err);
    bool present = false;
    if (reply) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        present = has != FALSE;
        g_variant_unref(reply);
    }
    if (err) g_error_free(err);
    g_object_unref(bus);
    return present;
}

// Stays false until the indicator first reports a connection, even if tray_host_present already
// says true.
bool tray_host_available() { return g_tray_connected; }

}  // namespace tarnlex::platform
