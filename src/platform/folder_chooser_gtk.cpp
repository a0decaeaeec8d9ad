/*
 * Blocks a calling thread while a GTK native chooser runs on the main thread. The three public
 * functions differ in the chooser action and in a small setup callback; run_chooser posts the
 * dialog's creation to the main thread and sleeps on a future, and on_response fulfils the
 * matching promise. Results travel as a vector of paths, empty for a cancel, which first_of
 * narrows to a single optional path for the folder and save choosers.
 */
#include "platform/folder_chooser.h"

#include <filesystem>
#include <future>
#include <memory>

#include "core/say.h"
#include "platform/gtk_internal.h"
#include "platform/main_loop.h"

namespace tarnlex::platform {
namespace {

// Every path chosen; none when the chooser was cancelled.
using Answer = std::promise<std::vector<std::string>>;

// Takes back ownership of the promise that run_chooser released, so it must run once per dialog.
// Any response but ACCEPT leaves the vector empty, which callers read as a cancel.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    std::vector<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* at = names; at; at = at->next) chosen.emplace_back(static_cast<const char*>(at->data));
        g_slist_free_full(names, g_free);
    }
    // Drops the reference gtk_file_chooser_native_new gave run_chooser. The paths were copied out
    // before this, and set_value comes last because it wakes the waiting thread.
    g_object_unref(dialog);
    answer->set_value(std::move(chosen));
}

Fallible<std::optional<std::string>> first_of(Fallible<std::vector<std::string>> chosen) {
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (chosen->empty()) return std::nullopt;
    return std::move(chosen->front());
}

// Shows a native chooser over the window `label`, set up on the main thread by `prepare`, and
// waits for its answer.
template <class Prepare>
Fallible<std::vector<std::string>> run_chooser(std::string_view label, const std::string& title, GtkFileChooserAction action,
                                                 Prepare prepare) {
    // The posted work needs the main thread, so waiting there for the answer would deadlock.
    if (on_main_thread()) return std::unexpected(core::say("files.chooser_on_main_thread", "文件选择框不能在主线程上等待"));
    if (!display_ready()) return std::unexpected(core::say("files.no_display_chooser", "没有图形界面，无法打开文件选择框"));
    auto answer = std::make_unique<Answer>();
    auto chosen = answer->get_future();
    // The future is taken before release() gives up the pointer; from then on the promise travels
    // raw through this lambda and the signal data to on_response, which deletes it.
    post_to_main([label = std::string(label), title, action, prepare = std::move(prepare), raw = answer.release()] {
        GtkWindow* parent = nullptr;
        // With no window of that label the parent stays null and the chooser opens on its own.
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
    return first_of(run_chooser(parent_label, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, [start](GtkFileChooser* chooser) {
        if (start && g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, start->c_str());
    }));
}

Fallible<std::vector<std::string>> choose_open_files(std::string_view parent_label, const std::string& title, bool multiple) {
    return run_chooser(parent_label, title, GTK_FILE_CHOOSER_ACTION_OPEN,
                       [multiple](GtkFileChooser* chooser) { gtk_file_chooser_set_select_multiple(chooser, multiple); });
}

Fallible<std::optional<std::string>> choose_save_path(std::string_view parent_label, const std::string& title,
                                                      const std::string& suggested) {
    // "/home/a/notes.txt" opens /home/a with notes.txt filled in; a bare "notes.txt" has no parent
    // path and sets the name alone. A folder that doesn't exist is skipped, but the name is still
    // offered.
    return first_of(run_chooser(parent_label, title, GTK_FILE_CHOOSER_ACTION_SAVE, [suggested](GtkFileChooser* chooser) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        const std::filesystem::path path(suggested);
        if (path.has_parent_path() && g_file_test(path.parent_path().c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }));
}

}  // namespace tarnlex::platform
