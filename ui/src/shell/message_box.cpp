/*
 * Shows a modal GTK error dialog and blocks in a nested loop until it is closed.
 */
#include "shell/message_box.h"

#include <gtk/gtk.h>

namespace installer_ui::shell {

bool show_error_box(const std::string& title, const std::string& text) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // The text fills a "%s", so percent signs in it print as they are.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace installer_ui::shell
