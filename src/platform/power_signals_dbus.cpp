/*
 * Listens for sleep and screen blanking on a thread with its own GLib context, and for monitor
 * changes on the GDK display. start() hands the thread a State holding the handlers, the context
 * and the loop; run() connects, subscribes, sets ready and then serves signals until the
 * destructor quits the loop. The handlers and the notes about an unreachable bus therefore run on
 * that thread, not on the caller's. The monitor watch shares none of this state.
 */
#include "platform/power_signals.h"

#include <atomic>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <thread>

#include "platform/session_bus.h"

namespace tarnlex::platform {

// Owned by the PowerSignalWatch and used by its thread through a raw pointer, so it has to outlive
// the thread. Only ready is atomic: it is polled from outside while the thread sets it.
struct PowerSignalWatch::State {
    PowerBuses buses;
    PowerSignalHandlers handlers;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::atomic<bool> ready{false};
    std::thread thread;
};

namespace {

// Returns a connection the caller must unref, or null with the reason in why; why is left as it
// was on success. A given address gets a connection of its own, and the message-bus flag makes GIO
// register with the bus there as g_bus_get_sync does for the standard ones.
GDBusConnection* connect(const std::optional<std::string>& address, GBusType type, std::string& why) {
    GError* err = nullptr;
    GDBusConnection* c =
        address ? g_dbus_connection_new_for_address_sync(
                      address->c_str(),
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &err)
                : g_bus_get_sync(type, nullptr, &err);
    if (!c) {
        why = err ? err->message : "unknown error";
        if (err) g_error_free(err);
    }
    return c;
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* signal, GVariant* params,
               gpointer data) {
    auto* s = static_cast<PowerSignalWatch::State*>(data);
    // g_variant_get needs the exact type, so a signal with other arguments is dropped before it is
    // unpacked.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean value = FALSE;
    g_variant_get(params, "(b)", &value);
    if (g_strcmp0(signal, "PrepareForSleep") == 0 && g_strcmp0(iface, "org.freedesktop.login1.Manager") == 0) {
        if (s->handlers.prepare_for_sleep) s->handlers.prepare_for_sleep(value);
    } else if (g_strcmp0(signal, "ActiveChanged") == 0 && s->handlers.screensaver_active) {
        s->handlers.screensaver_active(value);
    }
}

void run(PowerSignalWatch::State* s) {
    // GDBus delivers a signal in the context that was the thread's default when it was subscribed,
    // so this must come before the subscriptions; otherwise on_signal would run in the global
    // default context.
    g_main_context_push_thread_default(s->context);
    std::vector<GDBusConnection*> held;
    auto subscribe = [&](GDBusConnection* c, const char* iface, const char* path, const char* signal) {
        g_dbus_connection_signal_subscribe(c, nullptr, iface, signal, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, s,
                                           nullptr);
    };
    std::string why;
    if (GDBusConnection* system = connect(s->buses.system, G_BUS_TYPE_SYSTEM, why)) {
        subscribe(system, "org.freedesktop.login1.Manager", "/org/freedesktop/login1", "PrepareForSleep");
        held.push_back(system);
    } else if (s->handlers.note) {
        s->handlers.note("system bus: " + why);
    }
    // An address passed in skips the check, which looks only at the environment.
    if (!s->buses.session && !session_bus_configured()) {
        if (s->handlers.note) s->handlers.note("session bus: not configured");
    } else if (GDBusConnection* session = connect(s->buses.session, G_BUS_TYPE_SESSION, why)) {
        // GNOME and KDE name the interface alike; GNOME's shell also sends it on its own path.
        subscribe(session, "org.freedesktop.ScreenSaver", nullptr, "ActiveChanged");
        subscribe(session, "org.gnome.ScreenSaver", nullptr, "ActiveChanged");
        held.push_back(session);
    } else if (s->handlers.note) {
        s->handlers.note("session bus: " + why);
    }
    // A round trip on each bus makes sure the match rules are in place before anyone is told.
    for (GDBusConnection* c : held) {
        // The bus handles one connection's messages in order, so a reply here means the earlier
        // match requests were handled. The reply's content is unused, and a failed call only ends
        // the wait, at most 5 s a bus.
        GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
    }
    // Set even when no bus was reached. Signals that arrive between here and the loop's start wait
    // in the context's queue.
    s->ready = true;
    g_main_loop_run(s->loop);
    for (GDBusConnection* c : held) g_object_unref(c);
    g_main_context_pop_thread_default(s->context);
}

}  // namespace

PowerSignalWatch::PowerSignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<PowerSignalWatch> PowerSignalWatch::start(PowerBuses buses, PowerSignalHandlers handlers) {
    auto s = std::make_unique<State>();
    s->buses = std::move(buses);
    s->handlers = std::move(handlers);
    s->context = g_main_context_new();
    s->loop = g_main_loop_new(s->context, FALSE);
    // Moving the unique_ptr below does not move the State itself, so this pointer stays good.
    State* raw = s.get();
    s->thread = std::thread([raw] { run(raw); });
    return std::unique_ptr<PowerSignalWatch>(new PowerSignalWatch(std::move(s)));
}

PowerSignalWatch::~PowerSignalWatch() {
    g_main_context_invoke(
        state_->context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    // The thread still uses the loop and the context until it returns, so the join comes before
    // both are released.
    if (state_->thread.joinable()) state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

bool PowerSignalWatch::ready() const { return state_->ready; }

bool watch_monitor_topology(std::function<void()> fn) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    auto* held = new std::function<void()>(std::move(fn));  // lives with the display
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast. The
    // monitor is not passed on: fn has to look up the layout itself.
    auto changed = +[](GdkDisplay*, GdkMonitor*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); };
    g_signal_connect(display, "monitor-added", G_CALLBACK(changed), held);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(changed), held);
    return true;
}

}  // namespace tarnlex::platform
