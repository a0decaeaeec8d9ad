/*
 * Binds global keys through the desktop portal and routes their presses and releases to handlers.
 * bind() and unbind_all() run on the caller's thread but pass the work to the portal thread, where
 * bind_on_thread() opens the session on first use, asks for all shortcuts together and records the
 * new one once it is granted. on_trigger() later finds the handler by session and id. All of them
 * share one Shortcuts object, whose session, subscriptions and bound keys are set up and dropped
 * together.
 */
#include "platform/shortcut_portal.h"

#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/say.h"
#include "platform/desktop_portal.h"

namespace tarnlex::platform::shortcut_portal {
namespace {

constexpr std::string_view kPortalLogTarget = "tarnlex_lib::platform";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

struct Bound {
    // The text from trigger_of: at once the portal's shortcut id, the preferred trigger and the
    // key for finding duplicates.
    std::string id;
    std::function<void(bool)> handler;
};

// The application's one shortcut session; its bound keys are read by the signals' handler.
struct Shortcuts {
    // Held by bind and unbind_all while they hand over their work and wait, so two requests do not
    // overlap. It is taken before mu, which the portal thread locks meanwhile.
    std::mutex one_at_a_time;
    // Guards session and bound, and is held only for short reads and changes, not during a portal
    // request.
    std::mutex mu;
    std::string session;  // empty while none is open
    std::vector<Bound> bound;
    // Zero means not subscribed.
    guint activated = 0, deactivated = 0;
};

Shortcuts& shortcuts() {
    static auto* made = new Shortcuts;  // heard by the portal thread for the life of the process
    return *made;
}

void on_trigger(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params, gpointer) {
    Shortcuts& s = shortcuts();
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get_child(params, 0, "&o", &session);
    g_variant_get_child(params, 1, "&s", &id);
    // Copied under the lock and called after its release, so a slow handler does not hold mu.
    std::function<void(bool)> handler;
    {
        std::lock_guard hold(s.mu);
        // The subscription matches the portal's path, not a session, so the session is compared
        // here. After a close the stored one is empty and matches no object path, which drops late
        // signals.
        if (s.session != session) return;
        for (const auto& b : s.bound)
            if (b.id == id) handler = b.handler;
    }
    if (handler) handler(g_strcmp0(signal, "Activated") == 0);
}

Fallible<void> open_session(GDBusConnection* bus, Shortcuts& s) {
    std::string error;
    auto session = desktop_portal::create_session(kShortcuts, error);
    if (!session) return std::unexpected(error);
    {
        std::lock_guard hold(s.mu);
        // Stored before the subscriptions, so the first signal heard already finds its session.
        s.session = *session;
    }
    s.activated = g_dbus_connection_signal_subscribe(bus, desktop_portal::kName, kShortcuts, "Activated", desktop_portal::kPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_trigger, nullptr, nullptr);
    s.deactivated = g_dbus_connection_signal_subscribe(bus, desktop_portal::kName, kShortcuts, "Deactivated", desktop_portal::kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_trigger, nullptr, nullptr);
    return {};
}

// Returns a floating reference, which the "@" in the caller's g_variant_new takes over.
GVariant* shortcut_list(const std::vector<std::string>& ids) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& id : ids) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string("Tarnlex voice input"));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(id.c_str()));
        g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&details));
    }
    return g_variant_builder_end(&list);
}

// True only if the answer lists the id. Null results, a missing "shortcuts" entry or one of
// another type all give false.
bool granted(GVariant* results, const std::string& id) {
    bool found = false;
    if (GVariant* given = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr) {
        for (gsize i = 0, n = g_variant_n_children(given); i < n && !found; ++i) {
            const gchar* each = nullptr;
            g_variant_get_child(given, i, "(&s@a{sv})", &each, nullptr);
            found = id == each;
        }
        g_variant_unref(given);
    }
    return found;
}

// On the portal thread: the session's shortcuts so far with the new one, bound in one request.
Fallible<void> bind_on_thread(GDBusConnection* bus, const KeyChord& chord, std::function<void(bool)> handler) {
    Shortcuts& s = shortcuts();
    // Read without mu because only tasks on this same thread change it. A session stays open when
    // the binding below fails, and the next bind uses it again.
    if (s.session.empty()) TRY(open_session(bus, s));
    const std::string id = trigger_of(chord);
    std::vector<std::string> ids;
    {
        std::lock_guard hold(s.mu);
        for (const auto& b : s.bound) {
            // Chords are compared by their trigger text, before the desktop is asked anything.
            if (b.id == id) return std::unexpected(core::say("voice.shortcut_taken_here", "快捷键已被本程序注册"));
            ids.push_back(b.id);
        }
    }
    // The request repeats the keys already bound: with CTRL+h held, adding ALT+j asks for both. A
    // refused key is not recorded, so it is absent from the next request.
    ids.push_back(id);
    const std::string token = desktop_portal::next_token("request");
    std::string error;
    auto answer = desktop_portal::ask(kShortcuts, "BindShortcuts",
                                      g_variant_new("(o@a(sa{sv})s@a{sv})", s.session.c_str(), shortcut_list(ids), "",
                                                    desktop_portal::options(token)),
                                      token, error);
    if (!answer) return std::unexpected(error);
    // The id is looked up before the results are released. Code 0 alone is not enough: an answer
    // that leaves the new id out ends in the "not bound" error, while code 1 has its own message.
    const bool ok = answer->code == 0 && granted(answer->results, id);
    if (answer->results) g_variant_unref(answer->results);
    if (answer->code == 1) return std::unexpected(core::say("voice.shortcut_not_allowed", "快捷键未被允许"));
    if (!ok) return std::unexpected(core::say("voice.shortcut_unbound", "桌面没有绑定这个快捷键"));
    std::lock_guard hold(s.mu);
    s.bound.push_back({id, std::move(handler)});
    return {};
}

void close_on_thread(GDBusConnection* bus) {
    Shortcuts& s = shortcuts();
    std::string session;
    {
        std::lock_guard hold(s.mu);
        // Emptied under the lock before unsubscribing, so a signal already on its way finds
        // neither session nor handler.
        session.swap(s.session);
        s.bound.clear();
    }
    // Each id is set back to zero as it is dropped, so a second close does not unsubscribe it
    // again.
    for (guint* sub : {&s.activated, &s.deactivated})
        if (*sub) g_dbus_connection_signal_unsubscribe(bus, std::exchange(*sub, 0u));
    desktop_portal::close_session(session);
}

}  // namespace

bool offered() { return desktop_portal::offers(kShortcuts, 1); }

std::string trigger_of(const KeyChord& chord) {
    std::string out;
    // The fixed order gives one text per chord, which the comparison of ids relies on: Alt and
    // Super with keysym "F9" always give "ALT+LOGO+F9". Without modifiers the keysym stands alone.
    const std::pair<unsigned, const char*> names[] = {{kModControl, "CTRL"}, {kModAlt, "ALT"}, {kModShift, "SHIFT"}, {kModSuper, "LOGO"}};
    for (const auto& [bit, name] : names)
        if (chord.modifiers & bit) out += fmt::format("{}+", name);
    return out + chord.keysym;
}

Fallible<void> bind(const KeyChord& chord, std::function<void(bool pressed)> handler) {
    std::string error;
    GDBusConnection* bus = desktop_portal::bus(error);
    if (!bus) return std::unexpected(error);
    std::lock_guard one(shortcuts().one_at_a_time);
    // The task owns what it works on: past the wait it may still run after this call returned.
    auto done = std::make_shared<Fallible<void>>(std::unexpected(core::say("voice.portal_silent", "桌面门户没有回答")));
    if (!desktop_portal::on_portal_thread([bus, chord, done, handler = std::move(handler)]() mutable {
            *done = bind_on_thread(bus, chord, std::move(handler));
        }))
        return std::unexpected(core::say("voice.portal_silent", "桌面门户没有回答"));
    if (*done) core::log::info(kPortalLogTarget, "[shortcuts] 桌面门户绑定了 {}", trigger_of(chord));
    return *done;
}

// Does nothing when the bus cannot be reached. The wait's result is dropped, so a caller does not
// learn whether the close finished in time.
void unbind_all() {
    std::string error;
    GDBusConnection* bus = desktop_portal::bus(error);
    if (!bus) return;
    std::lock_guard one(shortcuts().one_at_a_time);
    (void)desktop_portal::on_portal_thread([bus] { close_on_thread(bus); });
}

}  // namespace tarnlex::platform::shortcut_portal
