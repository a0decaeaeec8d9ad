#pragma once
// Private to src/platform/: the GTK and WebKit types behind the window layer. Include only from
// this folder's .cpp files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tarnlex::platform::detail {

// The label of the window holding view, or empty.
std::string label_of_view(WebKitWebView* view);
// The own origin of the window holding view (WindowOptions::own_origin), empty for none.
std::string own_origin_of_view(WebKitWebView* view);
// The web view of the window with that label, or null.
WebKitWebView* view_of_label(std::string_view label);
// The overlay holding that window's web view (surfaces are laid over it), or null.
GtkOverlay* overlay_of_label(std::string_view label);
// Registers both schemes on the shared web context; called once from init_display.
void register_uri_schemes(WebKitWebContext* context);
// Lets view's pages post calls to the IPC message handler; view holds a content manager of its own.
void accept_ipc_messages(WebKitWebView* view);
WebKitWebContext* web_context();
// Loads the application's web-process extension (web_collection.h) into the context's web
// processes; called once from init_display, before the first web view.
void load_web_extensions(WebKitWebContext* context);
// A web view's settings: the engine's timed collections run when due (web_collection.h).
void run_timed_collections_when_due(WebKitSettings* settings);

}  // namespace tarnlex::platform::detail
