#include "platform/shortcut_portal.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/limits.h"
#include "platform/session_bus.h"

namespace tarnlex::platform::shortcut_portal {
namespace {

constexpr std::string_view kPortalLogTarget = "tarnlex_lib::platform";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

struct Bound {
    std::string id;
    std::function<void(bool)> handler;
};

// The portal client: its own main context on a thread of its own, where every call is made and
// every signal of the portal is heard. Lives as long as the process, like that thread.
struct Client {
    std::mutex one_at_a_time;
    GMainContext* context = nullptr;
    GDBusConnection* bus = nullptr;
    std::string open_error;
    std::string session;  // the session's object path; empty while none is open
    guint activated = 0, deactivated = 0;
    unsigned tokens = 0;
    std::mutex handlers_mu;
    std::vector<Bound> bound;
};

// What a Request object answered: the Response's code (0 success, 1 cancelled by the person,
// 2 other) and its results.
struct Answer {
    bool done = false;
    guint32 code = 2;
    GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    g_variant_get(params, "(u@a{sv})", &answer->code, &answer->results);
    answer->done = true;
}

void on_trigger(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params, gpointer data) {
    auto* client = static_cast<Client*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get_child(params, 0, "&o", &session);
    g_variant_get_child(params, 1, "&s", &id);
    std::function<void(bool)> handler;
    {
        std::lock_guard hold(client->handlers_mu);
        if (client->session != session) return;
        for (const auto& b : client->bound)
            if (b.id == id) handler = b.handler;
    }
    if (handler) handler(g_strcmp0(signal, "Activated") == 0);
}

// The bus's name for us, as a request's object path spells it: ":1.42" is "1_42".
std::string path_part_of_sender(GDBusConnection* bus) {
    std::string name = g_dbus_connection_get_unique_name(bus);
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    for (auto& c : name)
        if (c == '.') c = '_';
    return name;
}

// Calls a portal method that answers through a Request object, and waits on this thread's own
// context for the Response: subscribed before the call, so an answer cannot come first.
std::optional<Answer> ask(Client& c, const char* method, GVariant* params, const std::string& token, std::string& error) {
    const std::string request = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", path_part_of_sender(c.bus), token);
    Answer answer;
    guint sub = g_dbus_connection_signal_subscribe(c.bus, kPortalName, kRequest, "Response", request.c_str(), nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c.bus, kPortalName, kPortalPath, kShortcuts, method, params, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, &err);
    if (!reply) {
        error = fmt::format("桌面门户拒绝了 {}: {}", method, err ? err->message : "unknown error");
        if (err) g_error_free(err);
        g_dbus_connection_signal_unsubscribe(c.bus, sub);
        return std::nullopt;
    }
    g_variant_unref(reply);
    const auto deadline = std::chrono::steady_clock::now() + limits::kShortcutPortalWait;
    while (!answer.done && std::chrono::steady_clock::now() < deadline) {
        // Wakes the iteration now and then, so the deadline is seen without a message.
        GSource* tick = g_timeout_source_new(static_cast<guint>(limits::kMainLoopRecheck.count() * 10));
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, c.context);
        g_main_context_iteration(c.context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    g_dbus_connection_signal_unsubscribe(c.bus, sub);
    if (!answer.done) {
        error = fmt::format("桌面门户没有回答 {}", method);
        return std::nullopt;
    }
    return answer;
}

GVariant* options_with_tokens(const std::string& token, const char* session_token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (session_token) g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token));
    return g_variant_builder_end(&options);
}

Fallible<void> open_session(Client& c) {
    const std::string token = fmt::format("tarnlex{}", ++c.tokens);
    const std::string session_token = fmt::format("tarnlex_session{}", c.tokens);
    std::string error;
    auto answer = ask(c, "CreateSession", g_variant_new("(@a{sv})", options_with_tokens(token, session_token.c_str())), token, error);
    if (!answer) return std::unexpected(error);
    std::string session;
    if (answer->results) {
        const gchar* handle = nullptr;
        if (g_variant_lookup(answer->results, "session_handle", "&s", &handle) || g_variant_lookup(answer->results, "session_handle", "&o", &handle))
            session = handle;
        g_variant_unref(answer->results);
    }
    if (answer->code != 0 || session.empty()) return std::unexpected(std::string("桌面门户没有开启快捷键会话"));
    {
        std::lock_guard hold(c.handlers_mu);
        c.session = session;
    }
    for (const char* signal : {"Activated", "Deactivated"}) {
        guint& sub = std::string_view(signal) == "Activated" ? c.activated : c.deactivated;
        sub = g_dbus_connection_signal_subscribe(c.bus, kPortalName, kShortcuts, signal, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 on_trigger, &c, nullptr);
    }
    return {};
}

// The session's shortcuts so far with the new one, bound in one request.
Fallible<void> bind_on_thread(Client& c, const KeyChord& chord, std::function<void(bool)> handler) {
    if (c.session.empty()) TRY(open_session(c));
    const std::string id = trigger_of(chord);
    std::vector<std::string> ids;
    {
        std::lock_guard hold(c.handlers_mu);
        for (const auto& b : c.bound) {
            if (b.id == id) return std::unexpected(std::string("快捷键已被本程序注册"));
            ids.push_back(b.id);
        }
    }
    ids.push_back(id);
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& each : ids) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string("Tarnlex voice input"));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(each.c_str()));
        g_variant_builder_add(&shortcuts, "(s@a{sv})", each.c_str(), g_variant_builder_end(&details));
    }
    const std::string token = fmt::format("tarnlex{}", ++c.tokens);
    std::string error;
    auto answer = ask(c, "BindShortcuts",
                      g_variant_new("(o@a(sa{sv})s@a{sv})", c.session.c_str(), g_variant_builder_end(&shortcuts), "",
                                    options_with_tokens(token, nullptr)),
                      token, error);
    if (!answer) return std::unexpected(error);
    bool granted = false;
    if (answer->results) {
        GVariant* given = g_variant_lookup_value(answer->results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        if (given) {
            for (gsize i = 0, n = g_variant_n_children(given); i < n && !granted; ++i) {
                const gchar* each = nullptr;
                g_variant_get_child(given, i, "(&s@a{sv})", &each, nullptr);
                granted = id == each;
            }
            g_variant_unref(given);
        }
        g_variant_unref(answer->results);
    }
    if (answer->code == 1) return std::unexpected(std::string("快捷键未被允许"));
    if (answer->code != 0 || !granted) return std::unexpected(std::string("桌面没有绑定这个快捷键"));
    std::lock_guard hold(c.handlers_mu);
    c.bound.push_back({id, std::move(handler)});
    return {};
}

void close_on_thread(Client& c) {
    std::string session;
    {
        std::lock_guard hold(c.handlers_mu);
        session.swap(c.session);
        c.bound.clear();
    }
    for (guint* sub : {&c.activated, &c.deactivated})
        if (*sub) g_dbus_connection_signal_unsubscribe(c.bus, std::exchange(*sub, 0u));
    if (session.empty()) return;
    if (GVariant* r = g_dbus_connection_call_sync(c.bus, kPortalName, session.c_str(), kSession, "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, nullptr))
        g_variant_unref(r);
}

Client& client() {
    static Client* made = [] {
        auto* c = new Client;
        if (!session_bus_configured()) {
            c->open_error = "没有 D-Bus 会话总线";
            return c;
        }
        GError* err = nullptr;
        c->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!c->bus) {
            c->open_error = fmt::format("无法连接会话总线: {}", err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return c;
        }
        c->context = g_main_context_new();
        std::thread([c] {
            g_main_context_push_thread_default(c->context);
            GMainLoop* loop = g_main_loop_new(c->context, FALSE);
            g_main_loop_run(loop);
        }).detach();
        return c;
    }();
    return *made;
}

// fn run on the portal thread, where its signals are heard; its outcome, or none past the wait.
template <class T>
std::optional<T> on_portal_thread(Client& c, std::function<T()> fn) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto* task = new std::function<void()>([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    g_main_context_invoke_full(
        c.context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    if (future.wait_for(limits::kShortcutPortalWait + std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

bool offered() {
    if (!session_bus_configured()) return false;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, &err);
    bool found = false;
    if (reply) {
        GVariant* version = nullptr;
        g_variant_get(reply, "(v)", &version);
        found = g_variant_is_of_type(version, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(version) >= 1;
        g_variant_unref(version);
        g_variant_unref(reply);
    }
    if (err) g_error_free(err);
    g_object_unref(bus);
    return found;
}

std::string trigger_of(const KeyChord& chord) {
    std::string out;
    const std::pair<unsigned, const char*> names[] = {{kModControl, "CTRL"}, {kModAlt, "ALT"}, {kModShift, "SHIFT"}, {kModSuper, "LOGO"}};
    for (const auto& [bit, name] : names)
        if (chord.modifiers & bit) out += fmt::format("{}+", name);
    return out + chord.keysym;
}

Fallible<void> bind(const KeyChord& chord, std::function<void(bool pressed)> handler) {
    Client& c = client();
    if (!c.bus) return std::unexpected(c.open_error);
    std::lock_guard one(c.one_at_a_time);
    auto done = on_portal_thread<Fallible<void>>(c, [&c, chord, handler = std::move(handler)]() mutable {
        return bind_on_thread(c, chord, std::move(handler));
    });
    if (!done) return std::unexpected(std::string("桌面门户没有回答"));
    if (*done) core::log::info(kPortalLogTarget, "[shortcuts] 桌面门户绑定了 {}", trigger_of(chord));
    return *done;
}

void unbind_all() {
    Client& c = client();
    if (!c.bus) return;
    std::lock_guard one(c.one_at_a_time);
    (void)on_portal_thread<bool>(c, [&c] {
        close_on_thread(c);
        return true;
    });
}

}  // namespace tarnlex::platform::shortcut_portal
