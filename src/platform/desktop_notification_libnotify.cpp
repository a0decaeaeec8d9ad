#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "core/say.h"
#include "platform/desktop_notification.h"
#include "platform/session_bus.h"

namespace tarnlex::platform {
namespace {

// libnotify keeps one connection and one proxy for the process and is not thread-safe.
std::mutex g_notify_mutex;

std::string take_notify_error(GError* err) {
    std::string m = err && err->message ? err->message : core::say("notification.server_refused", "通知服务拒绝了请求");
    if (err) g_error_free(err);
    return m;
}

}  // namespace

std::string escape_notification_markup(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

Fallible<void> show_desktop_notification(std::string_view title, std::string_view body) {
    // Without a configured bus GLib would launch one of its own on the X display.
    if (!session_bus_configured()) return std::unexpected(core::say("notification.no_session_bus", "没有可用的 D-Bus 会话总线"));
    std::lock_guard lock(g_notify_mutex);
    if (!notify_is_initted() && !notify_init("Tarnlex")) return std::unexpected(core::say("notification.libnotify_failed", "libnotify 初始化失败"));
    // Asking for the capabilities also tells whether any server answers on the bus.
    GList* caps = notify_get_server_caps();
    if (!caps) return std::unexpected(core::say("notification.no_server", "会话总线上没有通知服务"));
    const bool markup = g_list_find_custom(caps, "body-markup", reinterpret_cast<GCompareFunc>(g_strcmp0)) != nullptr;
    g_list_free_full(caps, g_free);
    const std::string shown = markup ? escape_notification_markup(body) : std::string(body);
    NotifyNotification* n = notify_notification_new(std::string(title).c_str(), shown.c_str(), nullptr);
    GError* err = nullptr;
    const bool ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!ok) return std::unexpected(take_notify_error(err));
    return {};
}

}  // namespace tarnlex::platform
