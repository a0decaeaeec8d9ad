#include "platform/opener.h"

#include <gio/gio.h>

namespace tarnlex::platform {

Fallible<void> open_url(const std::string& uri) {
    GError* err = nullptr;
    bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
    if (ok) return {};
    std::string message = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected(message);
}

Fallible<void> open_folder(const std::filesystem::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string text = uri;
    g_free(uri);
    return open_url(text);
}

}  // namespace tarnlex::platform
