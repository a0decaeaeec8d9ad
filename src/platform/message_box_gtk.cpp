/*
 * Shows an error in a modal GTK dialog and blocks in a nested main loop until it is closed.
 */
#include "platform/message_box.h"

#include <string>

#include "platform/gtk_internal.h"
#include "platform/main_loop.h"

namespace tarnlex::platform {

void show_error_box(std::string_view title, std::string_view text) {
    if (!display_ready()) return;
    // GTK reads up to a zero byte, which a string_view need not have, hence the copy.
    std::string body(text);
    // The "%s" format keeps a percent sign in the text, as in "50% full", from being read as a
    // conversion.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                               "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace tarnlex::platform
