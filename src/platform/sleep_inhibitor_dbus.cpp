/*
 * Turns two D-Bus Inhibit calls into one owned request. acquire runs screensaver() and, on any
 * error from it, logind(); each returns a State holding just what undoing its own call takes: a
 * cookie with its connection, or an open descriptor. State's destructor is where the request is
 * given back. The calls are synchronous, so the calling thread waits for the reply or the time
 * limit.
 */
#include "platform/sleep_inhibitor.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <string>
#include <unistd.h>

#include "platform/limits.h"
#include "platform/session_bus.h"

namespace tarnlex::platform {

// One half is filled at a time, bus and cookie by screensaver() or logind_fd by logind(). The
// defaults mean there is nothing to undo.
struct SleepInhibitor::State {
    GDBusConnection* bus = nullptr;   // session bus holding the ScreenSaver cookie
    guint32 cookie = 0;
    int logind_fd = -1;               // logind's inhibitor lasts while this descriptor is open
    ~State() {
        if (bus) {
            // Sent on the connection that made the request. Destruction can block here up to the
            // time limit, and an error is ignored: the reply is then null.
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                      "org.freedesktop.ScreenSaver", "UnInhibit",
                                                      g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      limits::kDbusCallTimeoutMs, nullptr, nullptr);
            if (r) g_variant_unref(r);
            g_object_unref(bus);
        }
        if (logind_fd >= 0) ::close(logind_fd);
    }
};

namespace {

// Frees err, so an error may be passed only once; null gives "unknown error".
std::string take_message(GError* err) {
    std::string m = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return m;
}

Fallible<std::unique_ptr<SleepInhibitor::State>> screensaver(std::string_view app, std::string_view reason) {
    if (!session_bus_configured()) return std::unexpected(std::string("no session bus"));
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return std::unexpected(take_message(err));
    // A string_view need not end in a null byte, hence the std::string copies, which live until
    // g_variant_new has copied them.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit",
        g_variant_new("(ss)", std::string(app).c_str(), std::string(reason).c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, &err);
    if (!r) {
        g_object_unref(bus);
        return std::unexpected(take_message(err));
    }
    auto state = std::make_unique<SleepInhibitor::State>();
    g_variant_get(r, "(u)", &state->cookie);
    g_variant_unref(r);
    // Set once the cookie is known, since a non-null bus is what makes the destructor call
    // UnInhibit.
    state->bus = bus;
    return state;
}

Fallible<std::unique_ptr<SleepInhibitor::State>> logind(std::string_view app, std::string_view reason) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) return std::unexpected(take_message(err));
    GUnixFDList* fds = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", std::string(app).c_str(), std::string(reason).c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, &fds, nullptr, &err);
    // The inhibitor hangs on the descriptor, not on the connection, so the bus can go at once.
    g_object_unref(bus);
    if (!r) return std::unexpected(take_message(err));
    gint32 index = -1;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    // The reply carries only an index into the descriptor list. g_unix_fd_list_get returns a
    // duplicate, which stays open after the list is released and is then State's to close.
    int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return std::unexpected(take_message(err));
    auto state = std::make_unique<SleepInhibitor::State>();
    state->logind_fd = fd;
    return state;
}

}  // namespace

Fallible<SleepInhibitor> SleepInhibitor::acquire(std::string_view app, std::string_view reason) {
    auto session = screensaver(app, reason);
    if (session) return SleepInhibitor(std::move(*session));
    auto system = logind(app, reason);
    if (system) return SleepInhibitor(std::move(*system));
    return std::unexpected(fmt::format("ScreenSaver: {}; logind: {}", session.error(), system.error()));
}

SleepInhibitor::SleepInhibitor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs in order to delete it. A moved-from
// object holds null and releases nothing.
SleepInhibitor::SleepInhibitor(SleepInhibitor&&) noexcept = default;
SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&&) noexcept = default;
SleepInhibitor::~SleepInhibitor() = default;

}  // namespace tarnlex::platform
