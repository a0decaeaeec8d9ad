/*
 * Talks to the desktop portal over one shared session-bus connection, with a detached thread
 * running a main loop for its signals. The first use of client() sets up both. Callers hand work
 * to on_portal_thread(); inside it, ask() subscribes to the Response, makes the call and turns the
 * loop itself until the answer or a deadline comes. create_session() is built on ask(), while
 * offers() and close_session() make plain blocking calls that need no signal and so no portal
 * thread.
 */
#include "platform/desktop_portal.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <thread>

#include "platform/limits.h"
#include "platform/session_bus.h"

namespace tarnlex::platform::desktop_portal {
namespace {

constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// The connection and the portal thread's context. Lives as long as the process, like that thread.
struct Client {
    GMainContext* context = nullptr;
    GDBusConnection* bus = nullptr;
    std::string open_error;
};

// The static initialiser runs once, so the first outcome, a failure included, stays for the life
// of the process. The context is made only after the connection succeeded: a non-null context
// therefore implies a non-null bus, which on_portal_thread() relies on.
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
            // GDBus delivers a signal to the context that was thread-default where it was
            // subscribed. This makes subscriptions from this thread arrive in c->context, the one
            // ask() iterates.
            g_main_context_push_thread_default(c->context);
            g_main_loop_run(g_main_loop_new(c->context, FALSE));
        }).detach();
        return c;
    }();
    return *made;
}

struct Waiting {
    bool done = false;
    Answer answer;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    // The "@a{sv}" format yields a new reference, which ask() passes on to its caller inside the
    // Answer.
    g_variant_get(params, "(u@a{sv})", &waiting->answer.code, &waiting->answer.results);
    waiting->done = true;
}

// The bus's name for us, as a request's object path spells it: ":1.42" is "1_42".
std::string path_part_of_sender(GDBusConnection* bus) {
    std::string name = g_dbus_connection_get_unique_name(bus);
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    for (auto& c : name)
        if (c == '.') c = '_';
    return name;
}

}  // namespace

// The connection is borrowed from the client and must not be unreferenced. The error text is
// written only when there is none.
GDBusConnection* bus(std::string& error) {
    Client& c = client();
    if (!c.bus) error = c.open_error;
    return c.bus;
}

bool offers(const char* interface, guint32 version) {
    std::string error;
    GDBusConnection* connection = bus(error);
    if (!connection) return false;
    GVariant* reply = g_dbus_connection_call_sync(connection, kName, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The type is checked before the value is read. An interface at version 4 passes for a
    // requested 3 and fails for 5; a failed call counts as not offered.
    const bool found = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) >= version;
    g_variant_unref(value);
    g_variant_unref(reply);
    return found;
}

bool on_portal_thread(std::function<void()> fn) {
    Client& c = client();
    if (!c.context) return false;
    // Shared with the task, so the promise still exists if fn finishes after the caller stopped
    // waiting.
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    auto* task = new std::function<void()>([promise, fn = std::move(fn)] {
        fn();
        promise->set_value();
    });
    // From another thread this queues the task for the loop; from the portal thread itself it runs
    // at once. The last argument frees the task after its single run.
    g_main_context_invoke_full(
        c.context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // The wait is longer than ask()'s wait for a Response, to leave room for the D-Bus call before
    // it. A timeout doesn't cancel fn, so whatever fn refers to must outlive a false return.
    return future.wait_for(limits::kPortalAnswerWait + std::chrono::seconds(5)) == std::future_status::ready;
}

std::string next_token(const char* prefix) {
    static std::atomic<unsigned> counter{0};
    // One counter serves all prefixes: a first create_session() gets "tarnlex_request1" and then
    // "tarnlex_session2".
    return fmt::format("tarnlex_{}{}", prefix, ++counter);
}

GVariant* options(const std::string& token, const std::string& session_token, std::function<void(GVariantBuilder&)> more) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (!session_token.empty()) g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    if (more) more(b);
    // The result is a floating reference, taken over by the parameter tuple it is put into.
    return g_variant_builder_end(&b);
}

std::optional<Answer> ask(const char* interface, const char* method, GVariant* params, const std::string& token, std::string& error) {
    Client& c = client();
    // For sender ":1.42" and token "tarnlex_request1" the path ends in
    // "/request/1_42/tarnlex_request1". The token must be the handle_token inside params, or the
    // Response comes on another path and the wait runs out. The client must already be connected;
    // it is not checked here.
    const std::string request = fmt::format("{}/request/{}/{}", kPath, path_part_of_sender(c.bus), token);
    Waiting waiting;
    guint sub = g_dbus_connection_signal_subscribe(c.bus, kName, kRequest, "Response", request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                   on_response, &waiting, nullptr);
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c.bus, kName, kPath, interface, method, params, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, &err);
    if (!reply) {
        error = fmt::format("桌面门户拒绝了 {}: {}", method, err ? err->message : "unknown error");
        if (err) g_error_free(err);
        g_dbus_connection_signal_unsubscribe(c.bus, sub);
        return std::nullopt;
    }
    g_variant_unref(reply);
    const auto deadline = std::chrono::steady_clock::now() + limits::kPortalAnswerWait;
    // A Response that came in during the call above is queued in the context and handled by the
    // first iteration. on_response runs inside that iteration on this same thread, so waiting
    // needs no lock. Other tasks queued for the portal thread may also run here, nested in this
    // wait.
    while (!waiting.done && std::chrono::steady_clock::now() < deadline) {
        // Wakes the iteration now and then, so the deadline is seen without a message.
        GSource* tick = g_timeout_source_new(static_cast<guint>(limits::kMainLoopRecheck.count() * 10));
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, c.context);
        g_main_context_iteration(c.context, TRUE);
        // The message may have come before the tick fired; removing the source keeps old ticks
        // from piling up in the context.
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    // The subscription points at waiting on this stack frame, so it has to end before the function
    // returns.
    g_dbus_connection_signal_unsubscribe(c.bus, sub);
    if (!waiting.done) {
        error = fmt::format("桌面门户没有回答 {}", method);
        return std::nullopt;
    }
    // A cancelled or failed request is still an Answer, with a non-zero code for the caller to
    // check; none means a refused call or no Response in time.
    return waiting.answer;
}

std::optional<std::string> create_session(const char* interface, std::string& error) {
    const std::string token = next_token("request"), session_token = next_token("session");
    auto answer = ask(interface, "CreateSession", g_variant_new("(@a{sv})", options(token, session_token)), token, error);
    if (!answer) return std::nullopt;
    std::string session;
    if (answer->results) {
        // The handle is accepted as a string or as an object path. Both formats borrow the text
        // from the results, so it is copied into session before they are released.
        const gchar* handle = nullptr;
        if (g_variant_lookup(answer->results, "session_handle", "&s", &handle) || g_variant_lookup(answer->results, "session_handle", "&o", &handle))
            session = handle;
        g_variant_unref(answer->results);
    }
    if (answer->code != 0 || session.empty()) {
        error = "桌面门户没有开启会话";
        return std::nullopt;
    }
    return session;
}

void close_session(const std::string& session) {
    // The handle is itself the session's object path, on which Close is called. A failure is
    // ignored, and without a connection nothing happens.
    if (session.empty() || !client().bus) return;
    if (GVariant* r = g_dbus_connection_call_sync(client().bus, kName, session.c_str(), kSession, "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, limits::kDbusCallTimeoutMs, nullptr, nullptr))
        g_variant_unref(r);
}

}  // namespace tarnlex::platform::desktop_portal
