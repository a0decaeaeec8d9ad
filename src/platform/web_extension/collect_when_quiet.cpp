// Loaded into each web process of the application. JavaScriptCore collects as a page allocates,
// and from timers set as it allocates: once a burst of work is over (tabs opened or closed, the
// screens of hidden tabs given up), the old objects it let go are taken only by a full
// collection, whose timer may not be armed any more. The application's own pages say when they
// let much go, by calling collectWhenQuiet() on this object; once no call has come for kQuietMs
// the engine is told that an object graph was abandoned (JSGarbageCollect, the only collection
// call the C API has: it arms the engine's full-collection timer, sooner the more was abandoned).
// Nothing runs between bursts: no timer is armed until a page calls.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

constexpr guint kQuietMs = 3000;
// The global object the pages call; named after the application.
constexpr const char* kObjectName = "tarnlexWebProcess";

WebKitWebExtension* g_extension = nullptr;
gchar* g_own_origin = nullptr;  // pages of this origin get the object
guint g_quiet = 0;
guint64 g_last_page = 0;  // the page that called last: its context reaches the process's engine

gboolean collect(gpointer) {
    g_quiet = 0;
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, g_last_page);
    if (!page) return G_SOURCE_REMOVE;
    // JSGarbageCollect takes the C API's context, which only these older calls give.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context) JSGarbageCollect(context);
    return G_SOURCE_REMOVE;
}

void collect_when_quiet(gpointer page_id) {
    g_last_page = GPOINTER_TO_SIZE(page_id);
    if (g_quiet) g_source_remove(g_quiet);
    g_quiet = g_timeout_add(kQuietMs, collect, nullptr);
}

bool own_page(WebKitFrame* frame) {
    const gchar* uri = webkit_frame_get_uri(frame);
    const std::size_t length = std::strlen(g_own_origin);
    return uri && std::strncmp(uri, g_own_origin, length) == 0 && (uri[length] == '/' || uri[length] == '\0');
}

void window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame) || !own_page(frame)) return;
    JSCContext* context = webkit_frame_get_js_context(frame);
    JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* call = jsc_value_new_function(context, "collectWhenQuiet", G_CALLBACK(collect_when_quiet),
                                            GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE, 0);
    jsc_value_object_set_property(object, "collectWhenQuiet", call);
    jsc_context_set_value(context, kObjectName, object);
    g_object_unref(call);
    g_object_unref(object);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* user_data) {
    if (!user_data || !g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE_STRING)) return;
    g_extension = extension;
    g_own_origin = g_variant_dup_string(const_cast<GVariant*>(user_data), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared), nullptr);
}
