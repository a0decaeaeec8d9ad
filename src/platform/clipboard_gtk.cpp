#include "platform/clipboard.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <memory>
#include <vector>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "platform/main_loop.h"

namespace tarnlex::platform::clipboard {
namespace {

std::atomic<std::uint64_t> g_foreign_changes{0};
std::atomic<std::uint64_t> g_owner_changes{0};
std::atomic<bool> g_owned_here{false};

// What we offer while we own the clipboard: one payload per target info number.
struct Offer {
    std::vector<std::string> payloads;
    bool text = false;
};

void on_owner_change(GtkClipboard*, GdkEvent* event, gpointer) {
    ++g_owner_changes;
    GdkWindow* owner = event ? event->owner_change.owner : nullptr;
    // Our own clipboard window is a window of this process; another program's is foreign.
    if (owner && gdk_window_get_window_type(owner) != GDK_WINDOW_FOREIGN) return;
    g_owned_here = false;
    ++g_foreign_changes;
}

GtkClipboard* board() {
    static GtkClipboard* cb = [] {
        GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        g_signal_connect(c, "owner-change", G_CALLBACK(on_owner_change), nullptr);
        return c;
    }();
    return cb;
}

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    auto* offer = static_cast<Offer*>(user);
    if (info >= offer->payloads.size()) return;
    const std::string& bytes = offer->payloads[info];
    if (offer->text) {
        gtk_selection_data_set_text(data, bytes.data(), static_cast<gint>(bytes.size()));
        return;
    }
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes.data()),
                           static_cast<gint>(bytes.size()));
}

void release(GtkClipboard*, gpointer user) {
    delete static_cast<Offer*>(user);
    g_owned_here = false;
}

bool take(std::vector<GtkTargetEntry> targets, Offer* offer) {
    if (!gtk_clipboard_set_with_data(board(), targets.data(), static_cast<guint>(targets.size()), serve, release, offer)) {
        delete offer;
        return false;
    }
    g_owned_here = true;
    return true;
}

using TextDone = std::function<void(std::optional<std::string>)>;
using ImageDone = std::function<void(std::optional<Contents>)>;

struct ImageRequest {
    ImageDone done;
    std::string mime;
};

void text_arrived(GtkClipboard*, const gchar* text, gpointer user) {
    std::unique_ptr<TextDone> done(static_cast<TextDone*>(user));
    (*done)(text ? std::optional<std::string>(text) : std::nullopt);
}

void contents_arrived(GtkClipboard*, GtkSelectionData* data, gpointer user) {
    std::unique_ptr<ImageRequest> req(static_cast<ImageRequest*>(user));
    const gint length = data ? gtk_selection_data_get_length(data) : -1;
    if (length < 0) {
        req->done(std::nullopt);
        return;
    }
    const guchar* bytes = gtk_selection_data_get_data(data);
    req->done(Contents{req->mime, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))});
}

void targets_arrived(GtkClipboard* cb, GdkAtom* atoms, gint count, gpointer user) {
    std::unique_ptr<ImageRequest> req(static_cast<ImageRequest*>(user));
    GdkAtom png = gdk_atom_intern_static_string("image/png");
    GdkAtom bmp = gdk_atom_intern_static_string("image/bmp");
    GdkAtom chosen = GDK_NONE;
    for (gint i = 0; i < count && atoms; ++i)
        if (atoms[i] == png) chosen = png;
    for (gint i = 0; i < count && atoms && chosen == GDK_NONE; ++i)
        if (atoms[i] == bmp) chosen = bmp;
    if (chosen == GDK_NONE) {
        req->done(std::nullopt);
        return;
    }
    req->mime = chosen == png ? "image/png" : "image/bmp";
    gtk_clipboard_request_contents(cb, chosen, contents_arrived, req.release());
}

#ifdef GDK_WINDOWING_WAYLAND
void note_primary_manager(void* found, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
    // The two primary-selection protocols GDK speaks.
    if (std::strcmp(interface, "zwp_primary_selection_device_manager_v1") == 0 || std::strcmp(interface, "gtk_primary_selection_device_manager") == 0)
        *static_cast<bool*>(found) = true;
}
void ignore_removal(void*, wl_registry*, std::uint32_t) {}

// The compositor's globals, read once on a queue of our own so GDK's events are left to GDK.
bool compositor_offers_primary(GdkDisplay* display) {
    wl_display* wl = gdk_wayland_display_get_wl_display(display);
    wl_event_queue* queue = wl_display_create_queue(wl);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(wl));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    wl_registry* registry = wl_display_get_registry(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    static const wl_registry_listener listener = {note_primary_manager, ignore_removal};
    bool found = false;
    wl_registry_add_listener(registry, &listener, &found);
    wl_display_roundtrip_queue(wl, queue);
    wl_registry_destroy(registry);
    wl_event_queue_destroy(queue);
    return found;
}
#endif

// Whether the desktop keeps a PRIMARY selection for other programs: every X server does, a
// Wayland compositor only with a primary-selection protocol. Without one, PRIMARY stays inside
// the process.
bool desktop_keeps_primary() {
#ifdef GDK_WINDOWING_WAYLAND
    static const bool keeps = [] {
        GdkDisplay* display = gdk_display_get_default();
        return !GDK_IS_WAYLAND_DISPLAY(display) || compositor_offers_primary(display);
    }();
    return keeps;
#else
    return true;
#endif
}

}  // namespace

void request_text(std::function<void(std::optional<std::string>)> done) {
    gtk_clipboard_request_text(board(), text_arrived, new TextDone(std::move(done)));
}

void request_image(std::function<void(std::optional<Contents>)> done) {
    gtk_clipboard_request_targets(board(), targets_arrived, new ImageRequest{std::move(done), {}});
}

std::optional<std::string> wait_for_text(std::chrono::milliseconds limit) {
    // Shared with the callback, which may still arrive after we stopped waiting.
    struct Answer {
        bool done = false;
        std::optional<std::string> text;
    };
    auto answer = std::make_shared<Answer>();
    request_text([answer](std::optional<std::string> text) {
        answer->text = std::move(text);
        answer->done = true;
    });
    pump_main_loop(limit, [&] { return answer->done; });
    return answer->done ? answer->text : std::nullopt;
}

void request_selection_text(std::function<void(std::optional<std::string>)> done) {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), text_arrived, new TextDone(std::move(done)));
}

bool set_selection_text(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), text.data(), static_cast<gint>(text.size()));
    gdk_display_flush(gdk_display_get_default());
    return true;
}

bool set_text(const std::string& text) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    std::vector<GtkTargetEntry> targets(entries, entries + count);
    auto* offer = new Offer{{text}, true};
    const bool ok = take(targets, offer);
    gtk_target_table_free(entries, count);
    // Other clients learn of the new owner now, not at the next loop turn: a paste that another
    // connection synthesises right after must find us.
    if (ok) gdk_display_flush(gdk_display_get_default());
    return ok;
}

bool set_image(std::string png, std::string bmp) {
    static char kPng[] = "image/png";
    static char kBmp[] = "image/bmp";
    std::vector<GtkTargetEntry> targets = {{kPng, 0, 0}, {kBmp, 0, 1}};
    return take(targets, new Offer{{std::move(png), std::move(bmp)}, false});
}

std::uint64_t foreign_changes() { return g_foreign_changes.load(); }

std::uint64_t owner_changes() { return g_owner_changes.load(); }

bool owned_here() { return g_owned_here.load(); }

}  // namespace tarnlex::platform::clipboard

#ifdef GDK_WINDOWING_WAYLAND
// GTK empties the one list of offered formats GDK keeps for CLIPBOARD and PRIMARY alike whenever
// anything in the process takes PRIMARY: a page's text selection (WebKit), a GTK entry, a
// terminal's selection. Where the compositor keeps no PRIMARY, nothing of PRIMARY is ever in that
// list, and emptying it leaves GDK answering every other program's request for our clipboard
// with nothing: there the list is left as it is. GTK calls this by GDK's exported name; the
// executable defines the name too, and the linker exports it because GTK's library refers to it,
// so GTK's calls come here first. Every other call goes on to GDK's own.
extern "C" __attribute__((visibility("default"))) void gdk_wayland_selection_clear_targets_libgtk_only(GdkDisplay* display, GdkAtom selection) {
    if (selection == GDK_SELECTION_PRIMARY && !tarnlex::platform::clipboard::desktop_keeps_primary()) return;
    using Clear = void (*)(GdkDisplay*, GdkAtom);
    static const auto gdk_clear = reinterpret_cast<Clear>(dlsym(RTLD_NEXT, "gdk_wayland_selection_clear_targets_libgtk_only"));
    if (gdk_clear) gdk_clear(display, selection);
}
#endif
