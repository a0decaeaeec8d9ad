/*
 * Connects WebKit's automation to the application's existing windows. allow_automation opens the
 * web context once and listens for sessions; each session that starts gets its own handler, which
 * hands the driver the view of the labelled window. The label is kept in a global because the
 * handlers run later, from signals.
 */
#include "platform/automation.h"

#include <cstdlib>

#include "core/log.h"
#include "platform/gtk_internal.h"

namespace tarnlex::platform {
namespace {

constexpr std::string_view kAutomationLogTarget = "tarnlex_lib::platform";

bool g_allowed = false;
std::string g_driven_label;

// A driver asks for a browsing context: it gets the driven window's existing view.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
    // Looked up at each request, so the window may be created after automation was allowed. With
    // no such window the driver gets null.
    WebKitWebView* view = detail::view_of_label(g_driven_label);
    if (!view) core::log::warn(kAutomationLogTarget, "[automation] no window {} to drive", g_driven_label);
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    core::log::info(kAutomationLogTarget, "[automation] WebDriver session {} started", webkit_automation_session_get_id(session));
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tarnlex");
    webkit_automation_session_set_application_info(session, info);
    // The session holds its own reference, so ours is released here.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

void allow_automation(std::string driven_label) {
    WebKitWebContext* context = detail::web_context();
    // A second call changes nothing and the first label stays. Without a context g_allowed remains
    // false, so a later call can still succeed.
    if (g_allowed || !context) return;
    g_allowed = true;
    g_driven_label = std::move(driven_label);
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    core::log::warn(kAutomationLogTarget, "[automation] WebDriver automation allowed (test switch)");
}

bool automation_allowed() { return g_allowed; }

bool inspector_requested() {
    const char* v = std::getenv("TARNLEX_WEB_INSPECTOR");
    // The null test comes first because a string_view must not be built from a null pointer. Only
    // exactly "1" counts; "true" does not.
    return v && std::string_view(v) == "1";
}

bool automation_permitted_by_environment() {
    const char* v = std::getenv("TARNLEX_ALLOW_AUTOMATION");
    return v && std::string_view(v) == "1";
}

}  // namespace tarnlex::platform
