#include "platform/folder_chooser.h"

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

}  // namespace

Fallible<std::optional<std::string>> choose_folder(std::string_view parent_label, const std::string& title,
                                                   const std::optional<std::string>& start) {
    if (on_main_thread()) return std::unexpected(std::string("文件夹选择框不能在主线程上等待"));
    if (!display_ready()) return std::unexpected(std::string("没有图形界面，无法打开文件夹选择框"));
    auto answer = std::make_unique<Answer>();
    auto chosen = answer->get_future();
    post_to_main([label = std::string(parent_label), title, start, raw = answer.release()] {
        GtkWindow* parent = nullptr;
        if (WebKitWebView* view = detail::view_of_label(label)) parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        if (start && g_file_test(start->c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), raw);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return chosen.get();
}

}  // namespace tarnlex::platform
