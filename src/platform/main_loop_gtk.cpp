#include "platform/main_loop.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <glib-unix.h>
#include <memory>
#include <pthread.h>

#include "core/file_logs.h"
#include "core/log.h"
#include "platform/gtk_internal.h"
#include "platform/limits.h"
#include "platform/web_data_folders.h"

namespace tarnlex::platform {
namespace {

constexpr std::string_view kMainLoopLogTarget = "tarnlex_lib::platform";

std::atomic<bool> g_ready{false};
pthread_t g_main_thread{};
WebKitWebContext* g_context = nullptr;

// WebKit's default context keeps WebKit's default memory-pressure settings (a limit of the RAM
// size up to 3 GiB); a context takes others only when it is made. With ours the web process
// hands back what a flood of terminal output or a closed transcript left behind within a poll or
// two. Never a kill threshold: a killed web process would be the whole window.
// The pages' site data holds project paths and tab state: it lives in the application's own 0700
// folder, not in the engine's default folder of the program's name, which is open to others.
WebKitWebsiteDataManager* make_website_data_manager() {
    auto data = core::app_data_dir();
    auto cache = core::app_cache_dir();
    if (!data || !cache) return nullptr;
    std::optional<std::filesystem::path> engine_default;
    if (const char* name = g_get_prgname(); name && *name) engine_default = std::filesystem::path(g_get_user_data_dir()) / name;
    auto folders = prepare_web_data_folders(*data, *cache, engine_default);
    if (!folders) return nullptr;
    return webkit_website_data_manager_new("base-data-directory", folders->data.c_str(), "base-cache-directory",
                                           folders->cache.c_str(), nullptr);
}

WebKitWebContext* make_web_context() {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, limits::kWebMemoryLimitMib);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, limits::kWebMemoryStrict);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, limits::kWebMemoryConservative);
    WebKitWebsiteDataManager* site_data = make_website_data_manager();
    auto* context = WEBKIT_WEB_CONTEXT(site_data ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                                                "website-data-manager", site_data, nullptr)
                                                 : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    if (site_data) g_object_unref(site_data);
    webkit_memory_pressure_settings_free(pressure);
    return context;
}

// A Wayland compositor may offer no seat at all (a headless one, a session before anyone logs in):
// GTK then asks the missing seat for its keyboard on every key binding and keymap look-up, and
// each such look-up asserts. The display is said to have no seat once; those assertions, and only
// they while no seat is there, go unprinted. Every seat query of ours is guarded (window_gtk.cpp).
bool seatless() {
    GdkDisplay* display = gdk_display_get_default();
    return display && !gdk_display_get_default_seat(display);
}

// While GTK starts there is no default display yet; a seat asked for then is one it does not have.
bool seatless_or_starting() { return !gdk_display_get_default() || seatless(); }

void drop_seatless_assertions(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    const std::string_view text = message ? message : "";
    const bool about_seat = text.find("GDK_IS_SEAT (seat)") != std::string_view::npos ||
                            text.find("GDK_IS_DEVICE (device)") != std::string_view::npos;
    if (about_seat && seatless_or_starting()) return;
    g_log_default_handler(domain, level, message, nullptr);
}

gboolean run_once(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

}  // namespace

namespace detail {
WebKitWebContext* web_context() { return g_context; }
}  // namespace detail

Fallible<void> init_display() {
    if (g_ready) return {};
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w))
        return std::unexpected(std::string("没有图形显示：未设置 DISPLAY 或 WAYLAND_DISPLAY，无法打开窗口"));
    g_log_set_handler("Gdk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), drop_seatless_assertions, nullptr);
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(fmt::format("无法连接图形显示 {}", x && *x ? x : (w ? w : "")));
    g_main_thread = pthread_self();
    if (seatless()) core::log::warn(kMainLoopLogTarget, "[shell] 此显示没有输入座位（seat）：没有键盘、指针和剪贴板");
    g_context = make_web_context();
    // Our windows show the application's own pages from the binary, not the web: no page or
    // resource caches worth the web process's memory.
    webkit_web_context_set_cache_model(g_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    detail::register_uri_schemes(g_context);
    detail::load_web_extensions(g_context);
    g_ready = true;
    core::log::info(kMainLoopLogTarget, "[shell] display ready (WebKitGTK {}.{}.{})", webkit_get_major_version(),
              webkit_get_minor_version(), webkit_get_micro_version());
    return {};
}

bool display_ready() { return g_ready; }

bool is_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
    if (!g_ready) return false;
    GdkDisplay* display = gdk_display_get_default();
    return display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
#else
    return false;
#endif
}

std::string web_engine_version() {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

void shed_web_memory() {
    if (!g_ready || !g_context) return;
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(g_context);
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
    post_to_main([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void post_to_main(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    // From another thread it is always queued: g_main_context_invoke would run it right there on
    // the calling thread whenever the main thread happened not to be iterating (before the loop
    // starts, between two loops), touching GTK off its thread and losing a quit_main_loop.
    if (g_ready && !on_main_thread()) {
        g_idle_add_full(G_PRIORITY_DEFAULT, run_once, task, nullptr);
        return;
    }
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, task, nullptr);
}

bool on_main_thread() { return g_ready && pthread_equal(pthread_self(), g_main_thread); }

void run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                       new std::function<void()>(std::move(fn)), nullptr);
}

void pump_main_loop(std::chrono::milliseconds duration, const std::function<bool()>& done) {
    // The timer wakes the blocking iteration at the end; it outlives this call when done() ends
    // the wait first, so its flag lives on the heap and the source is removed here.
    auto* expired = new bool(false);
    guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(duration.count()),
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        expired, nullptr);
    // The recheck only wakes the loop, so it comes after everything else that is due: a loop
    // turn runs only its most urgent due sources, and a condition that takes longer than the
    // recheck to look at (a window's pixels grabbed on a loaded machine) would otherwise find it
    // due on every turn and keep GTK from ever painting while the wait lasts.
    guint recheck = done ? g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(limits::kMainLoopRecheck.count()),
                                              [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr)
                         : 0;
    while (!*expired && !(done && done())) g_main_context_iteration(nullptr, TRUE);
    if (recheck) g_source_remove(recheck);
    if (!*expired) g_source_remove(timer);
    delete expired;
}

void on_quit_signals(std::function<void()> fn) {
    // GLib turns the signal into a main-loop source, so fn runs on the main thread, not in a
    // signal handler. The function lives for the process, as the sources do.
    auto* kept = new std::function<void()>(std::move(fn));
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(sig, [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        }, kept);
    }
}

}  // namespace tarnlex::platform
