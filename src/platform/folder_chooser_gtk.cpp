#include "platform/folder_chooser.h"

#include <filesystem>
#include <future>
#include <memory>

#include "platform/gtk_internal.h"
#include "platform/main_loop.h"

namespace tarnlex::platform {
namespace {

using Answer = std::promise<std::optional<std::string>>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder = name;
            g_free(name);
        }
    }
    g_object_unref(dialog);
    answer->set_value(std::move(folder));
}

// Shows a native chooser over the window `label`, set up on the main thread by `prepare`, and
// waits for its answer.
template <class Prepare>
Fallible<std::optional<std::string>> run_chooser(std::string_view label, const std::string& title, GtkFileChooserAction action,
                                                 Prepare prepare) {
    if (on_main_thread()) return std::unexpected(std::string("文件夹选择框不能在主线程上等待"));
    if (!display_ready()) return std::unexpected(std::string("没有图形界面，无法打开文件夹选择框"));
    auto answer = std::make_unique<Answer>();
    auto chosen = answer->get_future();
    post_to_main([label = std::string(label), title, action, prepare = std::move(prepare), raw = answer.release()] {
        GtkWindow* parent = nullptr;
        if (WebKitWebView* view = detail::view_of_label(label)) parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        prepare(GTK_FILE_CHOOSER(dialog));
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), raw);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return chosen.get();
}

}  // namespace

Fallible<std::optional<std::string>> choose_folder(std::string_view parent_label, const std::string& title,
                                                   const std::optional<std::string>& start) {
    return run_chooser(parent_label, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, [start](GtkFileChooser* chooser) {
        if (start && g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, start->c_str());
    });
}

Fallible<std::optional<std::string>> choose_save_path(std::string_view parent_label, const std::string& title,
                                                      const std::string& suggested) {
    return run_chooser(parent_label, title, GTK_FILE_CHOOSER_ACTION_SAVE, [suggested](GtkFileChooser* chooser) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        const std::filesystem::path path(suggested);
        if (path.has_parent_path() && g_file_test(path.parent_path().c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    });
}

}  // namespace tarnlex::platform
