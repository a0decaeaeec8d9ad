/*
 * Builds GTK windows that each hold one WebKitGTK view, and keeps a record of each in a map keyed
 * by label, through which the public functions find their window. Signals from GTK and WebKit
 * arrive with the record as their data and are turned into calls of the handlers registered for
 * that window. An unknown label makes a call do nothing or answer false, none or an empty value.
 * create_window must come before any other call for a label, and handlers added later hear only
 * what happens after that. Navigation, downloads, microphone requests and events sent to the page
 * are also decided here, from what the record holds.
 */
#include "core/json_utils.h"
#include "core/say.h"
#include "platform/window.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/automation.h"
#include "platform/gtk_internal.h"
#include "platform/limits.h"
#include "platform/main_loop.h"
#include "platform/opener.h"
#include "platform/uri_schemes.h"

namespace tarnlex::platform {
namespace {

constexpr std::string_view kWindowLogTarget = "tarnlex_lib::platform";

// The widget pointers are borrowed: GTK owns the window, the window holds the overlay and the
// overlay holds the view, so destroying the window releases all three. The record itself belongs
// to g_windows.
struct WindowRecord {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkOverlay* overlay = nullptr;  // holds the view; browser tab surfaces are laid over it
    std::vector<WindowEventHandler> handlers;
    std::vector<WebProcessHandler> process_handlers;
    // The physical rectangle at the last configure event; on_configure compares against it to tell
    // a resize from a move.
    Rect last{};
    std::string own_origin;
    DownloadHooks downloads;
    bool shares_process = false;  // runs in another window's web process (share_process_with)
};

// Signal handlers keep bare pointers to the records, so each record sits in its own heap
// allocation, which stays put while the map changes. There is no lock: main thread only. Entries
// leave through on_destroy alone.
std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> g_windows;

// The pointer is good until the record is erased. Code that runs in a later turn of the main loop
// must keep the label and look it up again.
WindowRecord* find(std::string_view label) {
    auto it = g_windows.find(label);
    return it == g_windows.end() ? nullptr : it->second.get();
}

// At least 1, because set_inner_size and set_outer_position divide by it.
int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

// GTK answers in logical pixels, callers get physical ones: at scale 2 a window at (100, 50) of
// 800 by 600 becomes {200, 100, 1600, 1200}. On Wayland x and y stay 0.
Rect current_rect(WindowRecord* r) {
    int x = 0, y = 0, w = 0, h = 0;
    // A Wayland client never learns where its window is.
    if (!is_wayland()) gtk_window_get_position(GTK_WINDOW(r->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(r->window), &w, &h);
    int s = scale_of(r->window);
    return {x * s, y * s, w * s, h * s};
}

// One flag is shared by all handlers in the order they were added, so a later one sees, and may
// change, what an earlier one set. For events that cannot be prevented it goes to a dummy. A
// handler added during the event is not called for it.
void fire(WindowRecord* r, WindowEvent event, bool* prevent = nullptr) {
    bool dummy = false;
    bool& p = prevent ? *prevent : dummy;
    // Handlers may destroy the window; work on a copy of the list and the label.
    auto handlers = r->handlers;
    for (auto& h : handlers) h(event, p);
}

// focused starts false, which already suits a loss of focus; only on_focus_in has to set it.
WindowEvent make_event(WindowRecord* r, WindowEventKind kind) {
    return {kind, current_rect(r), static_cast<double>(scale_of(r->window)), false};
}

// Runs for the close button and for request_close, but not for destroy_window, which skips the
// question and goes straight to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    bool prevent = false;
    fire(r, make_event(r, WindowEventKind::CloseRequested), &prevent);
    return prevent ? TRUE : FALSE;  // FALSE lets GTK destroy the window
}

// Until the posted task has run, the label still counts as taken and create_window refuses it. So
// the erase by label cannot hit a newer window of the same name.
void on_destroy(GtkWidget*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    // The task outlives this call, so it carries the label by value instead of the record's
    // pointer.
    std::string label = r->label;
    fire(r, make_event(r, WindowEventKind::Destroyed));
    // Drop the record only after the signal returned; handlers may still look it up.
    post_to_main([label] { g_windows.erase(label); });
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    auto ev = make_event(r, WindowEventKind::Focused);
    ev.focused = true;
    fire(r, ev);
    // FALSE passes the event on to GTK's own handling, which keeps the record that is_active
    // reads.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    fire(r, make_event(r, WindowEventKind::Focused));
    return FALSE;
}

// GTK sends this event for moves and resizes alike, and also when nothing changed. From {0, 0,
// 800, 600} to {10, 0, 800, 600} only Moved is fired; when both differ, Resized comes first. On
// Wayland the position reads as 0 each time, so Moved never comes from here.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    Rect now = current_rect(r);
    if (now.width != r->last.width || now.height != r->last.height) fire(r, make_event(r, WindowEventKind::Resized));
    if (now.x != r->last.x || now.y != r->last.y) fire(r, make_event(r, WindowEventKind::Moved));
    r->last = now;
    return FALSE;
}

// The record's last rectangle is left as it was, in pixels of the old scale. A window of 800 by
// 600 going from scale 1 to 2 measures 1600 by 1200 at the next configure event and is then
// reported as Resized too.
void on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    fire(r, make_event(r, WindowEventKind::ScaleChanged));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    // Any reason other than a crash or the memory limit is reported as TerminatedByApi, which also
    // keeps it from triggering the reload below.
    WebProcessFailure f = reason == WEBKIT_WEB_PROCESS_CRASHED                    ? WebProcessFailure::Crashed
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WebProcessFailure::ExceededMemory
                                                                                : WebProcessFailure::TerminatedByApi;
    // Copied for the same reason as in fire: a handler may add to the list while it is being
    // walked.
    auto handlers = r->process_handlers;
    for (auto& h : handlers) h(f);
    // A companion dies with the window whose process it shares; that window is reloaded by its
    // own handlers, and the companion's page is loaded again here (in a process of its own now).
    if (r->shares_process && f != WebProcessFailure::TerminatedByApi)
        post_to_main([label = r->label] {
            // Looked up afresh, since the handlers above may have destroyed the window before this
            // task runs.
            if (auto* again = find(label)) webkit_web_view_reload(again->view);
        });
}

// The property changes in both directions; only the change to unresponsive is passed on, and a
// recovery is not reported.
void on_responsive(GObject*, GParamSpec*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (webkit_web_view_get_is_web_process_responsive(r->view)) return;
    auto handlers = r->process_handlers;
    for (auto& h : handlers) h(WebProcessFailure::Unresponsive);
}

// GDK gives logical pixels, so everything is multiplied by the monitor's whole-number scale. A
// work area without width or height is left unset instead of being handed on as an empty
// rectangle.
MonitorInfo monitor_info(GdkMonitor* m) {
    MonitorInfo info;
    if (const char* model = gdk_monitor_get_model(m)) info.name = model;
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle g{}, w{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    info.area = {g.x * s, g.y * s, g.width * s, g.height * s};
    if (w.width > 0 && w.height > 0) info.work_area = Rect{w.x * s, w.y * s, w.width * s, w.height * s};
    const int margin = limits::kGuessedPanelMargin;
    // Replaces whatever work area was read above. The margin comes off every side: were it 40, a
    // 1920 by 1080 monitor would give 1840 by 1000 at (40, 40). A monitor no larger than four
    // margins in either direction is left alone, so the margins can never eat up half of it.
    if (is_wayland() && g.width > 4 * margin && g.height > 4 * margin)
        info.work_area = Rect{(g.x + margin) * s, (g.y + margin) * s, (g.width - 2 * margin) * s, (g.height - 2 * margin) * s};
    info.scale = s;
    info.primary = gdk_monitor_is_primary(m);
    return info;
}

// A window bound to its own origin navigates only there; a link elsewhere the user followed opens
// in the system browser, anything else (a script's redirect, a pop-up) is dropped.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    // Only these two kinds carry a navigation action, so the cast below depends on this check.
    // Others, such as the decision on a response, return FALSE and keep WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    // A request for a new window never passes here, even for a page of the window's own origin: it
    // goes on to be ignored below. about:blank belongs to no origin and has to be let through by
    // name.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_on_origin(target, r->own_origin) || target == "about:blank"))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    // A closed list of schemes, mailto included, so that a link cannot start whatever program is
    // registered for some other scheme.
    const bool external = target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:");
    if (external && webkit_navigation_action_is_user_gesture(action)) {
        if (auto opened = open_url(target); !opened)
            core::log::warn(kWindowLogTarget, "[shell] 用系统浏览器打开 {} 失败: {}", target, opened.error());
    } else {
        core::log::warn(kWindowLogTarget, "[shell] window {} 拒绝离开应用页面: {}", r->label, target);
    }
    // TRUE tells WebKit that the decision has been made, here by the ignore call above.
    return TRUE;
}

// One download of a window with hooks: they stay with it, the window may close before it ends.
struct DownloadRun {
    // A copy taken from the record, which may be erased while the download is still running.
    DownloadHooks hooks;
    std::string url, path;
    bool failed = false;
};

// Returning FALSE leaves the choice of place to WebKit. That happens when the hook answers an
// empty path, and also when the path cannot be made into a file URI, as with a relative one:
// g_filename_to_uri takes absolute paths only.
gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* run = static_cast<DownloadRun*>(data);
    run->path = run->hooks.destination(run->url, suggested ? suggested : "");
    if (run->path.empty()) return FALSE;
    gchar* uri = g_filename_to_uri(run->path.c_str(), nullptr, nullptr);
    if (!uri) return FALSE;
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadRun*>(data)->failed = true; }

// Comes after "failed" too: the one end of every download.
void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* run = static_cast<DownloadRun*>(data);
    std::string path;
    // After a failure the path stays empty even if a destination had been set, so the hook is
    // never given the name of an incomplete file.
    if (!run->failed)
        if (const char* uri = webkit_download_get_destination(download))
            if (gchar* file = g_filename_from_uri(uri, nullptr, nullptr)) {
                path = file;
                g_free(file);
            }
    if (run->hooks.finished) run->hooks.finished(run->url, path, !run->failed);
}

// Connected to the web context, not to a view, so it hears the downloads of every window using
// that context and has to find the window from the view. Without a destination hook nothing is
// connected, and the finished hook is then not called either.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* r = view ? find(detail::label_of_view(view)) : nullptr;
    if (!r || !r->downloads.destination) return;
    auto* run = new DownloadRun{r->downloads, {}, {}, false};
    // Read once at the start, so both hooks are given the same address for one download.
    if (const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download))) run->url = uri;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), run);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), run);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), run);
    // Frees the run when the download object itself goes away. Deleting it in on_download_finished
    // would leave the other connected handlers with a dangling pointer for as long as the download
    // lives.
    g_object_weak_ref(G_OBJECT(download), [](gpointer data, GObject*) { delete static_cast<DownloadRun*>(data); }, run);
}

// A JSON string is also a valid JavaScript literal: the name a"b becomes "a\"b", quotes included,
// and can be put into a script as it is.
std::string js_string(std::string_view s) { return core::dump_json(nlohmann::json(std::string(s)), -1, core::JsonText::ascii); }

}  // namespace

namespace detail {
// Goes through all windows, which is fine for a handful. An unknown view gives an empty label.
std::string label_of_view(WebKitWebView* view) {
    for (auto& [label, r] : g_windows)
        if (r->view == view) return label;
    return {};
}
// Empty means either a view that is not in the map or a window bound to no origin; label_of_view
// tells the two apart.
std::string own_origin_of_view(WebKitWebView* view) {
    for (auto& [label, r] : g_windows)
        if (r->view == view) return r->own_origin;
    return {};
}
WebKitWebView* view_of_label(std::string_view label) {
    auto* r = find(label);
    return r ? r->view : nullptr;
}
GtkOverlay* overlay_of_label(std::string_view label) {
    auto* r = find(label);
    return r ? r->overlay : nullptr;
}
}  // namespace detail

// A user-media request is granted only for audio without video, and only to a page of the
// application's origin; every other user-media request is refused. Other kinds keep WebKit's
// default (refused).
static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Null while the view has no page, and the request is then refused. The address is compared
    // with the application's origin and not with the window's own_origin, since an empty
    // own_origin would match any page.
    const char* uri = webkit_web_view_get_uri(view);
    const bool audio_only =
        webkit_user_media_permission_is_for_audio_device(media) && !webkit_user_media_permission_is_for_video_device(media);
    if (audio_only && uri && is_on_origin(uri, kAppOrigin)) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    return TRUE;
}

// Both refusals come before any widget exists, so there is nothing to undo; past them the function
// has no failing path.
Fallible<void> create_window(const WindowOptions& o) {
    if (!display_ready()) return std::unexpected(core::say("window.no_display", "图形显示未初始化"));
    if (find(o.label)) return std::unexpected(core::say("window.label_taken", "窗口标签已存在: {label}", {o.label}));
    auto rec = std::make_unique<WindowRecord>();
    WindowRecord* r = rec.get();
    r->label = o.label;
    r->own_origin = o.own_origin;
    r->downloads = o.downloads;
    r->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(r->window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(o.width), static_cast<int>(o.height));
    gtk_window_set_decorated(win, o.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(win, o.resizable ? TRUE : FALSE);
    if (o.min_width > 0 || o.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(o.min_width);
        hints.min_height = static_cast<int>(o.min_height);
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // Wayland places windows itself; GTK's centring there only asks the pointer's monitor, which a
    // session without a seat does not have.
    if (!is_wayland()) {
        // One coordinate is enough to turn centring off, and the missing one counts as 0: x = 40
        // alone puts the window at (40, 0).
        if (o.center && !o.x && !o.y) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        if (o.x || o.y) gtk_window_move(win, o.x.value_or(0), o.y.value_or(0));
    }
    gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(win, o.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_keep_above(win, o.keep_above ? TRUE : FALSE);
    gtk_window_set_focus_on_map(win, o.focus_on_show ? TRUE : FALSE);
    // The owner must already exist; with an unknown label the window is created without one.
    if (!o.transient_for.empty())
        if (auto* owner = find(o.transient_for)) gtk_window_set_transient_for(win, GTK_WINDOW(owner->window));
    // The visual has to be chosen before the window is realized further down, as GTK cannot change
    // it afterwards. Being app-paintable stops GTK from drawing its own background behind the
    // page.
    if (o.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(r->window)))
            gtk_widget_set_visual(r->window, visual);
        gtk_widget_set_app_paintable(r->window, TRUE);
    }

    // Only a view made automation-controlled at construction can be driven by WebDriver. A view
    // related to another runs its pages in that view's web process.
    WindowRecord* related = o.share_process_with.empty() ? nullptr : find(o.share_process_with);
    // Set once and kept for the window's life, also after its page has been reloaded into another
    // process.
    r->shares_process = related != nullptr;
    // Each view has a content manager of its own, also a related one: a message to the IPC
    // handler then speaks for the one window it came from.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // A related view takes its context and automation from the view it is related to, and WebKit
    // refuses (with a warning) to be given them again.
    r->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "related-view",
                                                     related->view, nullptr))
                      : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", detail::web_context(),
                                                     "is-controlled-by-automation", automation_allowed() ? TRUE : FALSE,
                                                     "user-content-manager", content, nullptr));
    // The view holds its own reference by now; this drops the one from the manager's creation.
    g_object_unref(content);
    detail::accept_ipc_messages(r->view);
    // Channels go from 0..255 to 0..1, so 51 becomes 0.2. A transparent window gets alpha 0
    // whatever alpha the options carry.
    GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.transparent ? 0.0 : o.background.a / 255.0};
    webkit_web_view_set_background_color(r->view, &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(r->view);
    // The inspector can run script in the page: only for tests and a developer who asks.
    webkit_settings_set_enable_developer_extras(settings, automation_allowed() || inspector_requested() ? TRUE : FALSE);
    if (o.disable_gpu)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Voice input records in the page; on_permission_request grants the microphone alone, and
    // only to the application's own pages.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    detail::run_timed_collections_when_due(settings);
    r->overlay = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(r->overlay), GTK_WIDGET(r->view));
    gtk_container_add(GTK_CONTAINER(r->window), GTK_WIDGET(r->overlay));

    // The handlers receive the bare record pointer. It stays right when the unique_ptr is moved
    // into the map below, since only the ownership moves and not the record.
    g_signal_connect(r->window, "delete-event", G_CALLBACK(on_delete), r);
    g_signal_connect(r->window, "destroy", G_CALLBACK(on_destroy), r);
    g_signal_connect(r->window, "focus-in-event", G_CALLBACK(on_focus_in), r);
    g_signal_connect(r->window, "focus-out-event", G_CALLBACK(on_focus_out), r);
    g_signal_connect(r->window, "configure-event", G_CALLBACK(on_configure), r);
    g_signal_connect(r->window, "notify::scale-factor", G_CALLBACK(on_scale), r);
    g_signal_connect(r->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), r);
    // Left out for an empty origin: is_on_origin would accept every address, but the handler would
    // still refuse all new windows.
    if (!r->own_origin.empty()) g_signal_connect(r->view, "decide-policy", G_CALLBACK(on_decide_policy), r);
    g_signal_connect(r->view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), r);
    g_signal_connect(r->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    // Once per run, because the windows share one context: a connection per window would start
    // several runs, and ask for several destinations, for a single download.
    static const bool downloads_watched = [] {
        g_signal_connect(detail::web_context(), "download-started", G_CALLBACK(on_download_started), nullptr);
        return true;
    }();
    (void)downloads_watched;

    // Must come before the page is loaded, as the lookups by view go through the map and would not
    // know the page's window yet.
    g_windows.emplace(o.label, std::move(rec));
    gtk_widget_show(GTK_WIDGET(r->view));
    gtk_widget_show(GTK_WIDGET(r->overlay));
    // Creates the underlying GDK window even when the window is to stay hidden, so state and
    // monitor queries work before it is first shown.
    gtk_widget_realize(r->window);
    // Starts the comparison in on_configure from the real rectangle; from zeros, the first
    // configure event would report a resize that never took place.
    r->last = current_rect(r);
    webkit_web_view_load_uri(r->view, o.url.c_str());
    if (o.visible) gtk_widget_show(r->window);
    core::log::info(kWindowLogTarget, "[shell] window {} created ({})", o.label, o.url);
    return {};
}

bool window_exists(std::string_view label) { return find(label) != nullptr; }

bool is_on_origin(std::string_view uri, std::string_view origin) {
    if (origin.empty()) return true;
    if (!uri.starts_with(origin)) return false;
    const auto rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// A copy in label order, so a caller may create or destroy windows while going through it.
std::vector<std::string> window_labels() {
    std::vector<std::string> out;
    for (auto& [label, r] : g_windows) out.push_back(label);
    return out;
}

// For an unknown label the handler is dropped without a word, unlike add_web_process_handler,
// which answers false.
void add_window_event_handler(std::string_view label, WindowEventHandler handler) {
    if (auto* r = find(label)) r->handlers.push_back(std::move(handler));
}

bool add_web_process_handler(std::string_view label, WebProcessHandler handler) {
    auto* r = find(label);
    if (!r) return false;
    r->process_handlers.push_back(std::move(handler));
    return true;
}

// A hidden window is shown, and focus_on_show then decides about the keyboard; one already visible
// is raised and asks for the focus.
void show_window(std::string_view label) {
    if (auto* r = find(label)) gtk_window_present(GTK_WINDOW(r->window));
}
void hide_window(std::string_view label) {
    if (auto* r = find(label)) gtk_widget_hide(r->window);
}
void maximize_window(std::string_view label) {
    if (auto* r = find(label)) gtk_window_maximize(GTK_WINDOW(r->window));
}
void destroy_window(std::string_view label) {
    if (auto* r = find(label)) gtk_widget_destroy(r->window);
}
// GTK delivers the close request from a later turn of the main loop, so the window is still there
// when this returns.
void request_close(std::string_view label) {
    if (auto* r = find(label)) gtk_window_close(GTK_WINDOW(r->window));
}
void set_window_title(std::string_view label, std::string_view title) {
    if (auto* r = find(label)) gtk_window_set_title(GTK_WINDOW(r->window), std::string(title).c_str());
}

void minimize_window(std::string_view label) {
    if (auto* r = find(label)) gtk_window_iconify(GTK_WINDOW(r->window));
}
void unminimize_window(std::string_view label) {
    if (auto* r = find(label)) gtk_window_deiconify(GTK_WINDOW(r->window));
}
void unmaximize_window(std::string_view label) {
    if (auto* r = find(label)) gtk_window_unmaximize(GTK_WINDOW(r->window));
}
// The time of the event being handled lets the window manager see that the request follows from
// the user's action; outside an event it is GDK_CURRENT_TIME.
void focus_window(std::string_view label) {
    if (auto* r = find(label)) gtk_window_present_with_time(GTK_WINDOW(r->window), gtk_get_current_event_time());
}
void set_keep_above(std::string_view label, bool above) {
    if (auto* r = find(label)) gtk_window_set_keep_above(GTK_WINDOW(r->window), above ? TRUE : FALSE);
}
void set_ignore_cursor_events(std::string_view label, bool ignore) {
    auto* r = find(label);
    if (!r) return;
    if (!ignore) {
        // A null region removes the shape, and the whole window takes pointer input again; the
        // empty region below takes none.
        gtk_widget_input_shape_combine_region(r->window, nullptr);
        return;
    }
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(r->window, nothing);
    cairo_region_destroy(nothing);
}
void start_move_drag(std::string_view label) {
    auto* r = find(label);
    if (!r) return;
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Comes before the drag begins, since window managers may refuse to move a maximized window.
    if (gtk_window_is_maximized(GTK_WINDOW(r->window))) gtk_window_unmaximize(GTK_WINDOW(r->window));
    // Button 1 is the primary one, whose release ends the drag.
    gtk_window_begin_move_drag(GTK_WINDOW(r->window), 1, x, y, gtk_get_current_event_time());
}
// Takes logical pixels as GTK does, so nothing is divided, unlike in set_inner_size. GTK rejects
// sizes below 1, hence the lower bound.
void set_logical_size(std::string_view label, int width, int height) {
    if (auto* r = find(label)) gtk_window_resize(GTK_WINDOW(r->window), std::max(1, width), std::max(1, height));
}
// Centres in the work area of the monitor the window is on, else of the primary one, all in
// logical pixels. With an area of 1920 by 1050 at (0, 30), a window of 800 by 600 goes to (560,
// 255).
void center_window(std::string_view label) {
    auto* r = find(label);
    if (!r) return;
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* w = gtk_widget_get_window(r->window);
    GdkMonitor* m = d && w ? gdk_display_get_monitor_at_window(d, w) : nullptr;
    if (!m && d) m = gdk_display_get_primary_monitor(d);
    if (!m) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(m, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(r->window), &width, &height);
    if (!is_wayland()) gtk_window_move(GTK_WINDOW(r->window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

bool is_visible(std::string_view label) {
    auto* r = find(label);
    return r && gtk_widget_get_visible(r->window);
}
bool is_maximized(std::string_view label) {
    auto* r = find(label);
    return r && gtk_window_is_maximized(GTK_WINDOW(r->window));
}
bool is_minimized(std::string_view label) {
    auto* r = find(label);
    if (!r) return false;
    GdkWindow* w = gtk_widget_get_window(r->window);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}
bool is_keep_above(std::string_view label) {
    auto* r = find(label);
    if (!r) return false;
    GdkWindow* w = gtk_widget_get_window(r->window);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ABOVE);
}
bool is_active(std::string_view label) {
    auto* r = find(label);
    return r && gtk_window_is_active(GTK_WINDOW(r->window));
}
// Tells where the focus sits within the window, whether or not the window is the active one.
FocusSpot focus_spot(std::string_view label) {
    auto* r = find(label);
    if (!r) return FocusSpot::None;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(r->window));
    if (!focus) return FocusSpot::None;
    return focus == GTK_WIDGET(r->view) ? FocusSpot::WebView : FocusSpot::OtherWidget;
}
// A widget may decline the focus, so the answer is read back from the window. This does not
// activate the window; focus_window does.
bool focus_web_view(std::string_view label) {
    auto* r = find(label);
    if (!r) return false;
    gtk_widget_grab_focus(GTK_WIDGET(r->view));
    return gtk_window_get_focus(GTK_WINDOW(r->window)) == GTK_WIDGET(r->view);
}
std::optional<double> scale_factor(std::string_view label) {
    auto* r = find(label);
    if (!r) return std::nullopt;
    return static_cast<double>(scale_of(r->window));
}
std::optional<Rect> inner_rect(std::string_view label) {
    auto* r = find(label);
    if (!r) return std::nullopt;
    return current_rect(r);
}

std::optional<MonitorInfo> current_monitor(std::string_view label) {
    auto* r = find(label);
    if (!r) return std::nullopt;
    GdkWindow* w = gtk_widget_get_window(r->window);
    GdkDisplay* d = gdk_display_get_default();
    if (!w || !d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, w);
    if (!m) return std::nullopt;
    return monitor_info(m);
}

std::vector<MonitorInfo> monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* d = display_ready() ? gdk_display_get_default() : nullptr;
    if (!d) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_info(m));
    return out;
}

void set_inner_size(std::string_view label, int width, int height) {
    auto* r = find(label);
    if (!r) return;
    int s = scale_of(r->window);
    // Whole-number division loses the remainder: at scale 2 a width of 801 becomes 400 and reads
    // back as 800.
    gtk_window_resize(GTK_WINDOW(r->window), std::max(1, width / s), std::max(1, height / s));
}

void set_outer_position(std::string_view label, int x, int y) {
    auto* r = find(label);
    if (!r || is_wayland()) return;
    int s = scale_of(r->window);
    // Clears the centring that create_window may have asked for, so that it does not compete with
    // the position given here.
    gtk_window_set_position(GTK_WINDOW(r->window), GTK_WIN_POS_NONE);
    gtk_window_move(GTK_WINDOW(r->window), x / s, y / s);
}

void evaluate_script(std::string_view label, std::string_view script) {
    auto* r = find(label);
    if (!r) return;
    std::string code(script);
    // Without a callback the result and any exception are discarded, and the call returns without
    // waiting for the script.
    webkit_web_view_evaluate_javascript(r->view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

bool toggle_inspector(std::string_view label) {
    auto* r = find(label);
    if (!r) return false;
    // The inspector needs this setting, which is off for ordinary runs; it stays on for this view
    // after the inspector is closed.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(r->view), TRUE);
    auto* inspector = webkit_web_view_get_inspector(r->view);
    // The inspector has a view of its own only while it is open, which is how the two cases are
    // told apart.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return true;
}

void reload(std::string_view label) {
    if (auto* r = find(label)) webkit_web_view_reload(r->view);
}

// The download belongs to this view, so on_download_started finds the window and its hooks as it
// does for one the page started.
bool download_uri(std::string_view label, std::string_view url) {
    auto* r = find(label);
    if (!r) return false;
    // The download holds its own reference from here; the one returned is ours to drop.
    g_object_unref(webkit_web_view_download_uri(r->view, std::string(url).c_str()));
    return true;
}

void emit_to(std::string_view label, std::string_view event, std::string_view json_payload) {
    // The payload is parsed and written again in ASCII, so only a JSON value, never script text,
    // reaches the page. The page's bridge script defines the receiver; a page without it ignores it.
    auto value = core::parse_json(json_payload.empty() ? std::string_view("null") : json_payload);
    if (value.is_discarded()) {
        core::log::warn(kWindowLogTarget, "[shell] event {} dropped: payload is not JSON", event);
        return;
    }
    // The guard skips pages without the receiver. Event "x" with an empty payload ends as a call
    // with ("x", null).
    std::string script = fmt::format("window.__TARNLEX_EVENT__ && window.__TARNLEX_EVENT__({}, {});",
                                     js_string(event), core::dump_json(value, -1, core::JsonText::ascii));
    evaluate_script(label, script);
}

void emit_to_all(std::string_view event, std::string_view json_payload) {
    // Walks the copy of the labels; a window gone in the meantime is passed over by
    // evaluate_script.
    for (auto& label : window_labels()) emit_to(label, event, json_payload);
}

}  // namespace tarnlex::platform
