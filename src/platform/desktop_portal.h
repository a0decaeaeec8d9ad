#pragma once
// The desktop portal (org.freedesktop.portal.Desktop on the session bus) as the platform's
// portal clients use it: one connection, whose calls are made and whose signals are heard on a
// thread of its own, and the request pattern (a Request object's Response, subscribed before the
// call). Included by the portal clients' bodies alone: it names GLib's types.
#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

namespace tarnlex::platform::desktop_portal {

inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// What a request answered: 0 success, 1 cancelled by the person, 2 another end; the results are
// the caller's to unref.
struct Answer {
    guint32 code = 2;
    GVariant* results = nullptr;
};

// The connection; none (with the reason) without a session bus.
GDBusConnection* bus(std::string& error);
// Whether the portal offers the interface at this version or later.
bool offers(const char* interface, guint32 version);
// fn run on the portal thread; false when it did not end within the portal's wait.
bool on_portal_thread(std::function<void()> fn);
// A fresh token for a request or a session.
std::string next_token(const char* prefix);
// Options holding the request's handle_token, a session_handle_token when given, and more entries.
GVariant* options(const std::string& token, const std::string& session_token = {}, std::function<void(GVariantBuilder&)> more = {});
// On the portal thread: calls `method` of `interface` and waits for its Request's Response.
std::optional<Answer> ask(const char* interface, const char* method, GVariant* params, const std::string& token, std::string& error);
// On the portal thread: a session opened by `interface`'s CreateSession; its handle, or none.
std::optional<std::string> create_session(const char* interface, std::string& error);
// Closes a session (its handle); nothing for an empty one.
void close_session(const std::string& session);

}  // namespace tarnlex::platform::desktop_portal
