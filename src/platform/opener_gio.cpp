/*
 * Hands paths and URLs to the desktop's default handlers. Paths become file URIs and end in
 * open_url, except that reveal_path first tries the file manager over the session bus and falls
 * back to opening the parent folder. GIO failures come back as their message text.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include "platform/limits.h"
#include "platform/session_bus.h"

namespace tarnlex::platform {
namespace {

// Takes ownership of err and frees it, so the caller must not touch it afterwards.
std::string gio_message(GError* err) {
    std::string message = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return message;
}

std::string uri_of(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

// org.freedesktop.FileManager1.ShowItems on the session bus; an error text when nobody serves it.
Fallible<void> show_item(const std::filesystem::path& path) {
    if (!session_bus_configured()) return std::unexpected(std::string("no session bus"));
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return std::unexpected(gio_message(err));
    const std::string uri = uri_of(path);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    // With NO_AUTO_START the bus launches no file manager for this call; if none is running the
    // call fails and reveal_path opens the folder instead.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                                              nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, limits::kDbusCallTimeoutMs,
                                              nullptr, &err);
    g_object_unref(bus);
    if (!r) return std::unexpected(gio_message(err));
    g_variant_unref(r);
    return {};
}

}  // namespace

Fallible<void> open_url(const std::string& uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    return std::unexpected(gio_message(err));
}

Fallible<void> open_path(const std::filesystem::path& path) { return open_url(uri_of(path)); }

Fallible<void> open_folder(const std::filesystem::path& folder) { return open_path(folder); }

Fallible<void> reveal_path(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload does not throw: a path that is missing or cannot be examined counts
    // as no folder and goes on to show_item.
    if (std::filesystem::is_directory(path, ec)) return open_path(path);
    if (show_item(path)) return {};
    // A bare name such as "notes.txt" has an empty parent, which stands for the current folder, so
    // "." is opened.
    return open_path(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

}  // namespace tarnlex::platform
