// The keyboard focus as the display server has it. GTK's record of it (is_active) changes only
// when the focus events have been read, which on a busy machine comes well after the change.
#include <optional>

#include "platform/gtk_internal.h"
#include "platform/window.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tarnlex::platform {
namespace {

#ifdef GDK_WINDOWING_X11
// Whether the server has the focus on window or on a window inside it (GTK takes the focus on a
// child of its own when a window manager offers it); nothing when the focus follows the pointer,
// which only GTK tracks.
std::optional<bool> x11_focus_within(GdkWindow* window) {
    Display* d = GDK_WINDOW_XDISPLAY(window);
    const Window target = GDK_WINDOW_XID(window);
    Window focus = 0;
    int revert = 0;
    // A round trip: every focus change asked for before it has been made.
    XGetInputFocus(d, &focus, &revert);
    if (focus == PointerRoot) return std::nullopt;
    GdkDisplay* display = gdk_window_get_display(window);
    // The focus window may be gone by the time its parent is asked for.
    gdk_x11_display_error_trap_push(display);
    while (focus != target && focus != None) {
        Window root = None, parent = None, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, focus, &root, &parent, &children, &n)) parent = None;
        if (children) XFree(children);
        focus = parent == root ? None : parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return focus == target;
}
#endif

}  // namespace

bool holds_keyboard_focus(std::string_view label) {
    auto* view = detail::view_of_label(label);
    if (!view) return false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(top);
    if (window && GDK_IS_X11_WINDOW(window))
        if (auto within = x11_focus_within(window)) return *within;
#endif
    // Wayland tells a client of the focus only through its events: GTK's record is all there is.
    return GTK_IS_WINDOW(top) && gtk_window_is_active(GTK_WINDOW(top));
}

}  // namespace tarnlex::platform
