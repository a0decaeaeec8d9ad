/*
 * Hands a path to GIO's blocking trash call, releases the file handle on either outcome and passes
 * GIO's message on as the error.
 */
#include "platform/trash.h"

#include <gio/gio.h>

namespace tarnlex::platform {

Fallible<void> move_to_trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* err = nullptr;
    const bool ok = g_file_trash(file, nullptr, &err);
    g_object_unref(file);
    if (ok) return {};
    std::string message = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected(message);
}

}  // namespace tarnlex::platform
